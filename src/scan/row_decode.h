// Decoded rows: decode_row runs a row plan's steps over one row into the row's values (texts
// lent from the row, or kept in the reused per-row pool); RowDecoder (row_decoder.h) keeps these
// for a row visit (row_visit.h). A row of ASCII or valid UTF-8 texts and numbers allocates
// nothing.
#pragma once

#include <sas7bdat/request.h>
#include <sas7bdat/values.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "scan/cell_decode.h"
#include "scan/row_decoder.h"
#include "scan/row_plan.h"
#include "scan/row_visit.h"
#include "scan/string.h"

namespace sas7bdat {

// The row-values sink of the cell-decoding path (cell_decode.h): value i of the row is written
// at values[i]. Texts of single-byte encodings are written one after the other into the row's
// room (the pool's room(), reserved at direct_text_room bytes for the plan) and take their place in
// the values at once; other texts that had to be made go to the pool, committed for their cell, and
// take their place in the values when the row is complete (cells_to_values), since the pool's
// storage may move while it grows. A text written into the room is noted in the pool
// (note_high_text).
class RowValueWriter {
 public:
  RowValueWriter(ValueRef* values, OwnedStringPool& pool)
      : values_(values), pool_(&pool), room_(pool.room()) {}

  void number(std::size_t i, ValueRef value, std::uint64_t) { values_[i] = value; }
  void float_bits(std::size_t i, std::uint64_t bits) { values_[i] = ValueRef::float64_bits(bits); }
  void null(std::size_t i) { values_[i] = ValueRef::null(); }
  bool lend(std::size_t i, std::span<const std::uint8_t> text, std::uint32_t) {
    values_[i] = ValueRef::str(as_text(text));
    return true;
  }
  bool bytes(std::size_t i, std::span<const std::uint8_t> cell) {
    values_[i] = ValueRef::bytes(cell);
    return true;
  }
  std::string& text_buffer() { return pool_->buffer(); }
  // A value holds texts of up to ValueRef::kMaxViewSize bytes; a longer one cannot be handed
  // on and ends the row.
  bool take_text(std::size_t i, std::size_t from) {
    if (pool_->buffer().size() - from > ValueRef::kMaxViewSize) [[unlikely]]
      return false;
    pool_->commit(i);
    return true;
  }
  // The text is written at the room's next free byte; the room was sized for the bound of each
  // narrow text cell of the row, and only a committed text keeps its bytes there.
  template <typename Decode>
  MaskedText write_text(std::size_t, std::size_t, Decode&& decode) {
    return decode(room_);
  }
  // Where the next text written into the room begins.
  [[nodiscard]] char* room_at() const { return room_; }
  // Cell i's text is the `length` bytes at `text`; the room's first `used` bytes are now its
  // (0 when the text lies elsewhere).
  void place_text(std::size_t i, const char* text, std::size_t length, std::size_t used) {
    values_[i] = ValueRef::str(std::string_view(text, length));
    room_ += used;
  }
  bool commit_text(std::size_t i, std::size_t length) {
    static_assert(TextDecoder::masked_output_bound(kMaxScannedCell) <= ValueRef::kMaxViewSize);
    values_[i] = ValueRef::str(std::string_view(room_, length));
    room_ += length;
    pool_->note_high_text();
    return true;
  }

 private:
  ValueRef* values_;
  OwnedStringPool* pool_;
  char* room_;
};

// The bytes of room a row of the plan needs for the texts RowValueWriter writes straight into
// place: TextDecoder::masked_output_bound of the width of each text cell of at most
// kMaxScannedCell bytes, and kMaskedSlack more (widen_latin1_cell may write that far past a
// cell's bound).
[[nodiscard]] std::size_t direct_text_room(const RowPlan& plan);

// The visitors' view of a decoded row: each text of the pool put in its cell's place in
// `values`. The texts stay valid until the pool changes.
void cells_to_values(const OwnedStringPool& pool, std::span<ValueRef> values);

// Empties the pool and decodes every planned column of `row` into `values` (resized to the
// plan's column count; its storage is reused). Fails with kColumnSliceExceedsRow when the row is
// shorter than the plan's max_end, and with the string strategy's error at the first text it
// refuses; texts pooled before the failure stay in the pool.
[[nodiscard]] Result<void> decode_row(const RowPlan& plan, std::span<const std::uint8_t> row,
                                      OwnedStringPool& pool, std::vector<ValueRef>& values);

}  // namespace sas7bdat
