// The rows of a batch: each emitted row appended to the pending batch's column builders, a loop
// per family of the batch plan. Staged columns are copied by 8-byte loads; the other numbers,
// the bytes and the texts run the kernels of the cell-decoding path (cell_decode.h), the same
// the row decoder runs, into the column-builder sink below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "scan/batch_plan.h"
#include "scan/cell_decode.h"
#include "scan/column_storage.h"
#include "scan/string.h"

namespace sas7bdat {

// Where the staged row loop copies a cell: from `start` in the row to values[row in batch].
struct StagedOut {
  std::uint64_t start = 0;
  double* values = nullptr;
};

// The batch being filled.
struct PendingBatch {
  std::vector<ColumnBuilder> builders;  // one per planned column, in plan order
  std::optional<std::uint64_t> first_row;
  std::uint64_t rows_in_batch = 0;
  std::string scratch;  // texts rebuilt by the decoders before they are appended
  // Rows every staged builder's array has room for, and where each staged cell goes: the row
  // loop writes staged cells by row index instead of appending them. Set up at the first row
  // of every batch and when the arrays grow.
  std::size_t staged_room = 0;
  std::vector<StagedOut> staged_out;
};

// The column-builder sink of the cell-decoding path (cell_decode.h): cell i of a row is
// appended to builder i.
class ColumnAppender {
 public:
  static constexpr bool kInlineSingleByteText = true;
  ColumnAppender(ColumnBuilder* builders, std::string& scratch)
      : builders_(builders), scratch_(&scratch) {}

  [[gnu::always_inline]] void number(std::size_t i, ValueRef value, std::uint64_t bits) {
    push_number(builders_[i], value, bits);
  }
  [[gnu::always_inline]] void float_bits(std::size_t i, std::uint64_t bits) {
    push_float_bits(builders_[i], bits);
  }
  [[gnu::always_inline]] void null(std::size_t i) { push_missing(builders_[i]); }
  [[gnu::always_inline]] bool lend(std::size_t i, std::span<const std::uint8_t> text,
                                   std::uint32_t width) {
    return push_cell_text(builders_[i], text, width);
  }
  [[gnu::always_inline]] bool bytes(std::size_t i, std::span<const std::uint8_t> cell) {
    return push_cell_text(builders_[i], cell, static_cast<std::uint32_t>(cell.size()));
  }
  [[gnu::always_inline]] std::string& text_buffer() {
    scratch_->clear();
    return *scratch_;
  }
  [[gnu::always_inline]] bool take_text(std::size_t i, std::size_t from) {
    return push_text(builders_[i], as_bytes(std::string_view(*scratch_).substr(from)));
  }
  // The text is decoded straight into the column's data.
  template <typename Decode>
  [[gnu::always_inline]] MaskedText write_text(std::size_t i, std::size_t bound, Decode&& decode) {
    return decode(reinterpret_cast<char*>(builders_[i].arrays.data.room_for(bound)));
  }
  [[gnu::always_inline]] bool commit_text(std::size_t i, std::size_t length) {
    ColumnArrays& a = builders_[i].arrays;
    a.data.commit(length);
    return end_text(a);
  }

 private:
  ColumnBuilder* builders_;
  std::string* scratch_;
};

// Appends one row to the pending batch (its first row becomes the batch's first_row). Fails with
// kColumnSliceExceedsRow, before any builder is touched, when the row is shorter than the plan's
// max_end; with the string strategy's error at a text it refuses, and with
// kColumnarOffsetOverflow when a text or bytes column would pass 4294967295 bytes.
template <bool BigEndian>
[[nodiscard]] Result<void> append_batch_row(const BatchPlan& plan, PendingBatch& pending,
                                            std::uint64_t row_index,
                                            std::span<const std::uint8_t> row);
[[nodiscard]] Result<void> append_batch_row(const BatchPlan& plan, PendingBatch& pending,
                                            std::uint64_t row_index,
                                            std::span<const std::uint8_t> row);

// append_batch_row of `count` consecutive rows of `row_len` bytes each, the first at `first`
// with index first_index, column by column: each column's cells of all the rows in one loop.
// The rows must fit the pending batch. Fails as the rows one by one would (the first failing
// row's first failing cell in row order); the batch is left unusable then.
template <bool BigEndian>
[[nodiscard]] Result<void> append_batch_rows(const BatchPlan& plan, PendingBatch& pending,
                                             std::uint64_t first_index, const std::uint8_t* first,
                                             std::uint32_t row_len, std::uint64_t count);

}  // namespace sas7bdat
