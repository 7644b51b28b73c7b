// The rows of a batch: each emitted row appended to the pending batch's column builders, a loop
// per family of the batch plan. Staged columns are copied by word loads; the other numbers,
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

// Where the staged row loop copies a cell: the pattern `load` reads from the row to
// values[row in batch]. For a column that finishes "f64", `valid` is its validity, and `missing`
// tells whether the batch held a missing value: a NaN is cleared to 0.0 and marked as it is
// copied. A column whose last batch held none (`eager` false) writes no validity byte until the
// batch meets its first missing value (until then all are present): a run that holds it is
// copied again, marked, after the rows before it are marked present.
struct StagedOut {
  NumberLoad load;
  double* values = nullptr;
  std::uint8_t* valid = nullptr;
  bool missing = false;
  bool eager = false;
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
  std::vector<StagedOut> staged_out;  // in the order of the plan's staged columns
  bool staged_marking = false;        // the batch's "f64" staged columns are marked as copied
};

// The column-builder sink of the cell-decoding path (cell_decode.h): cell i of a row is
// appended to builder i.
class ColumnAppender {
 public:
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

// The sink of one text column's cells over a run of rows: the column's data and offsets are
// written through cursors the sink holds, so that a lent or single-byte decoded text costs its
// copy and its offset, with no reload of the builder between cells (a store of text bytes could
// alias it). The builder's sizes lag behind until sync(). A copy of the sink (the out-of-loop
// decoders take one) works on the builder itself, synced first; the sink it was copied from
// takes up the builder's state again in after_cell() (a reserved one is spent then). For a column
// without validity; cell i is the one column whatever i says. `Pieces`, when not negative, is the
// column's width / 16 for a width of 8 to kWholeCellCopy, so that its whole-cell copies are
// unrolled.
//
// A `Reserved` sink is made for `cells` more cells of `cell_room` bytes each (at least the cell
// width): it makes room for all of them at once, so a lent text (never longer than its cell) is
// written with no test of the room, the offsets' room or the 4294967295-byte bound. A cell that
// may break the reservation (a decoded text longer than cell_room, a detached copy's append)
// marks it spent(); the caller then makes a new sink for the cells left.
template <int Pieces = -1, bool Reserved = false>
class TextRunAppender {
 public:
  // A reserved sink is made for `cells` more cells of `cell_room` bytes.
  TextRunAppender(ColumnBuilder& builder, std::string& scratch, std::size_t cells = 0,
                  std::size_t cell_room = 0)
      : builder_(&builder), scratch_(&scratch), cell_room_(cell_room) {
    reload();
    if constexpr (Reserved) {
      if (room_ - size_ < cells * cell_room || offsets_room_ - count_ < cells) {
        grow(*builder_, size_, count_, cells * cell_room, cells);
        reload();
      }
    }
  }
  // Whether `cells` more cells of `cell_room` bytes stay within the 4294967295-byte bound of a
  // column's data (else a reserved sink cannot be made for them).
  [[nodiscard]] static bool reservable(const ColumnBuilder& builder, std::size_t cells,
                                       std::size_t cell_room) {
    const std::size_t size = builder.arrays.data.size();
    const std::size_t bound = std::numeric_limits<std::uint32_t>::max();
    return size <= bound && (cell_room == 0 || cells <= (bound - size) / cell_room);
  }
  [[nodiscard]] bool spent() const { return spent_; }
  // A reserved sink's cursors, for a loop that appends texts without the sink: a text of at most
  // cell_room bytes is written at data + size, size is advanced past it and noted at
  // offsets[count++], for no more cells than the sink holds room for. put_cursors hands them
  // back before the sink is used again (they stay valid until it is).
  struct Cursors {
    std::uint8_t* data;
    std::size_t size;
    std::uint32_t* offsets;
    std::size_t count;
  };
  [[nodiscard]] Cursors cursors() const requires Reserved {
    return {data_, size_, offsets_, count_};
  }
  void put_cursors(const Cursors& c) requires Reserved {
    size_ = c.size;
    count_ = c.count;
  }
  // Whether a copy appended to the builder (a reserved sink is not synced then).
  [[nodiscard]] bool copied() const { return copied_; }
  TextRunAppender(const TextRunAppender& other)
      : builder_(other.builder_),
        scratch_(other.scratch_),
        data_(other.data_),
        size_(other.size_),
        room_(other.room_),
        offsets_(other.offsets_),
        count_(other.count_),
        offsets_room_(other.offsets_room_),
        synced_count_(other.synced_count_),
        cell_room_(other.cell_room_),
        detached_(true) {
    // The copy appends to the builder itself: a reserved sink it was copied from is spent, and
    // the builder, brought up to it here, is not synced by it again.
    if constexpr (Reserved) {
      sync_sizes(*builder_, size_, count_);
      other.spent_ = true;
      other.copied_ = true;
    }
  }
  TextRunAppender& operator=(const TextRunAppender&) = delete;

  [[gnu::always_inline]] bool lend(std::size_t, std::span<const std::uint8_t> text,
                                   std::uint32_t width) {
    if (detached_) {
      sync();
      return push_cell_text(*builder_, text, width);
    }
    if constexpr (Pieces >= 0) {
      if (!Reserved && room_ - size_ < width) [[unlikely]] {
        grow_data(width);
      }
      copy_cell_pieces<Pieces>(data_ + size_, text.data(), width);
    } else if (width >= 8 && width <= kWholeCellCopy) {
      if (!Reserved && room_ - size_ < width) [[unlikely]] {
        grow_data(width);
      }
      copy_narrow_cell(data_ + size_, text.data(), width);
    } else if (!text.empty()) {
      if (!Reserved && room_ - size_ < text.size()) [[unlikely]] {
        grow_data(text.size());
      }
      std::memcpy(data_ + size_, text.data(), text.size());
    }
    size_ += text.size();
    if constexpr (Reserved) {
      offsets_[count_++] = static_cast<std::uint32_t>(size_);
      return true;
    } else {
      return end_cell();
    }
  }
  [[gnu::always_inline]] bool bytes(std::size_t i, std::span<const std::uint8_t> cell) {
    return lend(i, cell, static_cast<std::uint32_t>(cell.size()));
  }
  [[gnu::always_inline]] std::string& text_buffer() {
    scratch_->clear();
    return *scratch_;
  }
  [[gnu::always_inline]] bool take_text(std::size_t, std::size_t from) {
    sync();
    return push_text(*builder_, as_bytes(std::string_view(*scratch_).substr(from)));
  }
  template <typename Decode>
  [[gnu::always_inline]] MaskedText write_text(std::size_t, std::size_t bound, Decode&& decode) {
    return decode(room(bound));
  }
  // Room for `bound` bytes past the column's data, where the next text is written before its
  // commit_text (a reserved sink that has to grow for it is spent).
  [[gnu::always_inline]] char* room(std::size_t bound) {
    if (detached_) {
      sync();
      return reinterpret_cast<char*>(builder_->arrays.data.room_for(bound));
    }
    if (room_ - size_ < bound) [[unlikely]] {
      grow_data(bound);
      if constexpr (Reserved) spent_ = true;
    }
    return reinterpret_cast<char*>(data_ + size_);
  }
  [[gnu::always_inline]] bool commit_text(std::size_t, std::size_t length) {
    if (detached_) {
      ColumnArrays& a = builder_->arrays;
      a.data.commit(length);
      return end_text(a);
    }
    size_ += length;
    if constexpr (Reserved) {
      if (length <= cell_room_) [[likely]] {
        offsets_[count_++] = static_cast<std::uint32_t>(size_);
        return true;
      }
      spent_ = true;
    }
    return end_cell();
  }

  // After each cell: a copy may have appended to the builder itself (a reserved sink knows it
  // was copied).
  [[gnu::always_inline]] void after_cell() {
    if constexpr (!Reserved) {
      if (builder_->arrays.offsets.size() != synced_count_) [[unlikely]] {
        reload();
      }
    }
  }
  // Brings the builder's sizes up to the cursors.
  [[gnu::always_inline]] void sync() {
    sync_sizes(*builder_, size_, count_);
    synced_count_ = count_;
  }

 private:
  [[gnu::always_inline]] bool end_cell() {
    if (size_ > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
      return false;
    }
    if (count_ == offsets_room_) [[unlikely]] {
      grow_offsets();
    }
    offsets_[count_++] = static_cast<std::uint32_t>(size_);
    return true;
  }
  [[gnu::always_inline]] void reload() {
    ColumnArrays& a = builder_->arrays;
    data_ = a.data.data();
    size_ = a.data.size();
    room_ = a.data.capacity();
    offsets_ = a.offsets.data();
    count_ = a.offsets.size();
    offsets_room_ = a.offsets.capacity();
    synced_count_ = count_;
  }
  // Growing goes through functions that never see the sink, so that its cursors can live in
  // registers.
  static void sync_sizes(ColumnBuilder& builder, std::size_t size, std::size_t count) {
    builder.arrays.data.resize_for_overwrite(size);
    builder.arrays.offsets.resize_for_overwrite(count);
  }
  [[gnu::noinline]] static void grow(ColumnBuilder& builder, std::size_t size, std::size_t count,
                                     std::size_t data_bytes, std::size_t offsets) {
    sync_sizes(builder, size, count);
    (void)builder.arrays.data.room_for(data_bytes);
    (void)builder.arrays.offsets.room_for(offsets);
  }
  void grow_data(std::size_t n) {
    grow(*builder_, size_, count_, n, 0);
    reload();
  }
  void grow_offsets() {
    grow(*builder_, size_, count_, 0, 1);
    reload();
  }

  ColumnBuilder* builder_;
  std::string* scratch_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
  std::uint32_t* offsets_ = nullptr;
  std::size_t count_ = 0;
  std::size_t offsets_room_ = 0;
  std::size_t synced_count_ = 0;
  std::size_t cell_room_ = 0;  // the room a reserved sink holds for each cell
  bool detached_ = false;
  mutable bool spent_ = false;
  mutable bool copied_ = false;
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
