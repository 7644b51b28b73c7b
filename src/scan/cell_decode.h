// The one cell-decoding path: each planned column's compiled step (row_plan.h) runs its kernel
// (the numeric bits and classification of scan/numeric.h, the text ladder below, or the bytes)
// and writes the result into a sink. Two sinks exist: the row of values a row visitor gets
// (row_decode.h) and the column builders of a batch (batch_rows.h). The byte order is a template
// parameter and the sink a template argument, so a row's loop has one dense switch per cell and
// no indirect call, allocation or exception. A sink is a small value of pointers, passed by value
// so that the loop keeps it in registers (stores of values could otherwise alias it).
//
// Texts of single-byte encodings are decoded inside the row's loop, straight into the sink. A
// sink offers, for cell i (the column's plan position, which is also the column's index):
//   number(i, value, bits)   a classified number (ValueRef of a number kind) and its stored bits
//   float_bits(i, bits)      a number kept as its stored bits
//   null(i)                  a number cell of width 0
//   lend(i, text, width)     the text is the cell's own bytes (`width` bytes from text.data() may
//                            be read); false when the sink cannot take it
//   bytes(i, cell)           the cell's bytes as they stand; false as lend
//   text_buffer()            a string that decode_text_cell may append a text to
//   take_text(i, from)       the text appended to text_buffer() from `from` on; false as lend
//   write_text(i, bound, d)  room for `bound` bytes handed to d(char*), which gives a MaskedText
//   commit_text(i, length)   the Appended text that write_text's d wrote; false as lend
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <span>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scan/numeric.h"
#include "scan/row_plan.h"
#include "scan/string.h"
#include "utf8.h"

namespace sas7bdat {

inline constexpr const char* kColumnSliceExceedsRow = "column slice exceeds row bounds";
inline constexpr const char* kColumnarOffsetOverflow =
    "columnar variable buffer exceeds u32 offset range";

// Why a row's cells stopped: a strict string strategy refused a text (refused_text_error), or a
// batch's text column would pass 4294967295 bytes.
enum class CellFailure : std::uint8_t { None, Refused, OffsetOverflow };

namespace detail {

// Whether the plan's strategy lends any valid UTF-8 as it is (StrictUtf8, LossyUtf8).
[[nodiscard]] constexpr bool lends_utf8(const RowPlan& plan) {
  return plan.string_strategy == StringStrategy::StrictUtf8 ||
         plan.string_strategy == StringStrategy::LossyUtf8;
}

[[gnu::always_inline]] inline CellFailure failed_if(bool failed) {
  return failed ? CellFailure::OffsetOverflow : CellFailure::None;
}

// A text the lending tests did not take, decoded by the strategy into the sink's text buffer.
// Off the row's loop, so it names its cell by the column's plan position, which keeps the loop's
// registers free.
template <typename Sink>
[[gnu::noinline]] CellFailure decode_other_text(const RowPlan& plan, const PlannedColumn& c,
                                                std::span<const std::uint8_t> text, Sink sink) {
  const std::size_t i = c.index;
  std::string& out = sink.text_buffer();
  const std::size_t from = out.size();
  switch (
      decode_text_cell(plan.string_strategy, plan.encoding, plan.skip_mojibake_repair, text, out)) {
    case TextOutcome::Refused:
      return CellFailure::Refused;
    case TextOutcome::Borrowed:
      return failed_if(!sink.lend(i, text, c.width));
    case TextOutcome::Appended:
      break;
  }
  return failed_if(!sink.take_text(i, from));
}

// A trimmed text of a single-byte encoding with bytes of 0x80 or above (scan.high), decoded
// straight into the sink.
template <typename Sink>
[[gnu::always_inline]] inline CellFailure decode_single_byte_text(const RowPlan& plan,
                                                                  const PlannedColumn& c,
                                                                  const std::uint8_t* cell,
                                                                  CellScan scan, Sink& sink) {
  const std::size_t i = c.index;
  MaskedTextCopy copy;
  const std::uint8_t* source = masked_text_source(cell, scan.length, plan.max_end - c.start, copy);
  const bool strict = plan.string_strategy == StringStrategy::StrictEncoding;
  const MaskedText text =
      sink.write_text(i, TextDecoder::masked_output_bound(scan.length), [&](char* out) {
        return decode_masked_text(plan.encoding, source, scan, out, strict,
                                  !plan.skip_mojibake_repair);
      });
  switch (text.outcome) {
    case TextOutcome::Refused:
      return CellFailure::Refused;
    case TextOutcome::Borrowed:
      return failed_if(!sink.lend(i, {cell, scan.length}, c.width));
    case TextOutcome::Appended:
      break;
  }
  return failed_if(!sink.commit_text(i, text.length));
}

// Whether the plan's texts are trimmed, its ASCII cells lent, and, unless it lends UTF-8, its
// texts of a single-byte encoding: what most plans hold.
[[nodiscard]] constexpr bool usual_text_plan(const RowPlan& plan) {
  return plan.trim_strings && plan.ascii_is_text && (lends_utf8(plan) || plan.single_byte_text);
}

// Whether the plan's texts are the windows-1252 widener's (widen_latin1_cell): a usual plan of an
// encoding that TextDecoder::widens_latin1.
[[nodiscard]] inline bool widens_latin1_texts(const RowPlan& plan) {
  return usual_text_plan(plan) && !lends_utf8(plan) && plan.encoding.widens_latin1();
}

#if defined(__SSE2__)
// A text cell of 16 bytes or more seen for lending as UTF-8 (scan_utf8_cell): its length without
// the trailing 0x00 and 0x20 bytes, and whether the whole cell is ASCII and two-byte sequences
// only (C2..DF, then 80..BF), in which case its text is valid UTF-8 as it stands. The padding is
// ASCII, so this holds for the text exactly when it holds for the cell. Any width is seen in
// 16-byte pieces (the last may overlap the one before), each compared as a whole, with the
// faults gathered in a register and looked at once per cell.
struct Utf8CellScan {
  std::size_t length = 0;
  bool two_byte_only = false;
};

// The bytes C2..DF of `v` (the two-byte leads): after subtracting 0x42 they are 0x80..0x9D,
// the only bytes below 0x9E as signed bytes.
[[gnu::always_inline]] inline __m128i utf8_two_byte_leads(__m128i v) {
  return _mm_cmplt_epi8(_mm_sub_epi8(v, _mm_set1_epi8(0x42)),
                        _mm_set1_epi8(static_cast<char>(0x9E)));
}

[[gnu::always_inline]] inline __m128i load_piece(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bit k set where byte k of the piece `v` is neither 0x00 nor 0x20.
[[gnu::always_inline]] inline std::uint32_t piece_text(__m128i v) {
  const __m128i pad = _mm_set1_epi8(0x20);
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, pad), pad))) ^
         0xFFFFu;
}

// The faults of a piece `v`: its bytes of 0x80 or above that are neither a lead nor a
// continuation, and its continuations that do not follow a lead or leads not followed by one
// (from `leads_before`, the leads of the bytes one before), as the sign bits of the bytes.
[[gnu::always_inline]] inline __m128i piece_utf8_faults(__m128i v, __m128i leads,
                                                        __m128i leads_before) {
  const __m128i cont = _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xC0)));
  return _mm_or_si128(_mm_andnot_si128(_mm_or_si128(leads, cont), v),
                      _mm_xor_si128(cont, leads_before));
}

// Every piece of the cell is looked at, whatever its text: how far a text reaches follows the
// data, so a loop or a branch on it would be mispredicted. The pieces give the faults and the
// last piece that holds text; the text's end is found in that piece alone.
[[gnu::always_inline]] inline Utf8CellScan scan_utf8_cell(const std::uint8_t* cell,
                                                          std::uint32_t width) {
  const std::uint32_t last = width - 16;
  __m128i v = load_piece(cell);
  __m128i leads = utf8_two_byte_leads(v);
  // One past the last piece that holds text, or 0 when none does.
  std::uint32_t after = piece_text(v) != 0 ? 16 : 0;
  // The cell's first byte follows no lead.
  __m128i faults = piece_utf8_faults(v, leads, _mm_slli_si128(leads, 1));
  for (std::uint32_t j = 16; j < last; j += 16) {
    v = load_piece(cell + j);
    after = piece_text(v) != 0 ? j + 16 : after;
    faults = _mm_or_si128(faults, piece_utf8_faults(v, utf8_two_byte_leads(v),
                                                    utf8_two_byte_leads(load_piece(cell + j - 1))));
  }
  if (width > 16) {
    v = load_piece(cell + last);
    leads = utf8_two_byte_leads(v);
    after = piece_text(v) != 0 ? width : after;
    faults = _mm_or_si128(
        faults, piece_utf8_faults(v, leads, utf8_two_byte_leads(load_piece(cell + last - 1))));
  }
  // A lead as the cell's last byte has no continuation.
  faults = _mm_or_si128(faults, _mm_srli_si128(leads, 15));
  // Without text the piece at the cell's start has none either, and the end is 0.
  const std::uint32_t at = std::max(after, std::uint32_t{16}) - 16;
  const std::uint32_t text = piece_text(load_piece(cell + at));
  const std::size_t end = (at + 32 - static_cast<std::uint32_t>(std::countl_zero(text | 1))) &
                          (std::uint32_t{0} - static_cast<std::uint32_t>(text != 0));
  return {end, _mm_movemask_epi8(faults) == 0};
}
#endif

// A text cell: trimmed when the plan says so; lent when its bytes are the text (for the UTF-8
// strategies any valid UTF-8, ASCII included, for the encoding strategies ASCII only, and only
// where the encoding decodes ASCII to itself); else decoded. Narrow trimmed cells are seen in one
// scan that finds their length and their bytes of 0x80 and above, and trimmed cells of 16 bytes or
// more lent as UTF-8 by scan_utf8_cell at any width; the padding is ASCII, so a whole cell is
// ASCII (or valid UTF-8) exactly when its trimmed text is.
// `Utf8` fixes whether the plan lends UTF-8 (lends_utf8) for callers that decided it once for
// many cells; -1 reads it from the plan. `Usual` is for callers that checked usual_text_plan:
// the plan's text settings are then known here and not read again for each cell.
template <int Utf8 = -1, bool Usual = false, typename Sink>
[[gnu::always_inline]] inline CellFailure decode_text(const RowPlan& plan, const PlannedColumn& c,
                                                      std::size_t i, const std::uint8_t* cell,
                                                      Sink& sink) {
  const bool utf8 = Utf8 < 0 ? lends_utf8(plan) : Utf8 == 1;
  std::span<const std::uint8_t> text(cell, c.width);
#if defined(__SSE2__)
  if ((Usual || plan.trim_strings) && c.width >= 16 && utf8) {
    const Utf8CellScan scan = scan_utf8_cell(cell, c.width);
    text = text.first(scan.length);
    if (scan.two_byte_only || is_valid_utf8_cell(text)) [[likely]] {
      return failed_if(!sink.lend(i, text, c.width));
    }
    return decode_other_text(plan, c, text, sink);
  }
#endif
  if ((Usual || plan.trim_strings) && c.width <= kMaxScannedCell && utf8) {
    // ASCII and two-byte sequences are seen by the scan itself; longer ones are validated.
    const CellScan scan = scan_text_cell<true>(cell, c.width, c.text_reach);
    text = text.first(scan.length);
    if (scan.utf8_faults == 0 || is_valid_utf8_cell(text)) [[likely]] {
      return failed_if(!sink.lend(i, text, c.width));
    }
    return decode_other_text(plan, c, text, sink);
  }
  if ((Usual || plan.trim_strings) && c.width <= kMaxScannedCell) {
    const CellScan scan = scan_text_cell(cell, c.width, c.text_reach);
    text = text.first(scan.length);
    if (scan.high == 0 && (Usual || plan.ascii_is_text)) [[likely]] {
      return failed_if(!sink.lend(i, text, c.width));
    }
    if (Usual || plan.single_byte_text) return decode_single_byte_text(plan, c, cell, scan, sink);
    return decode_other_text(plan, c, text, sink);
  }
  bool lendable;
  if (utf8) {
    if (Usual || plan.trim_strings) text = trim_trailing_pad(text);
    lendable = is_valid_utf8_cell(text);
  } else if (Usual || plan.trim_strings) {
    // The words read to trim the cell tell whether it is ASCII too.
    const TrimmedString trimmed = trim_fixed_string(text);
    text = trimmed.bytes;
    lendable = trimmed.is_ascii && (Usual || plan.ascii_is_text);
  } else {
    lendable = (Usual || plan.ascii_is_text) && is_ascii(text);
  }
  if (lendable) [[likely]] {
    return failed_if(!sink.lend(i, text, c.width));
  }
  return decode_other_text(plan, c, text, sink);
}

// decode_text off the caller's loop, for loops over cells of any kind: the row and batch loops
// give text cells loops of their own, so a text reaches such a loop rarely if ever, and its
// scan kept inline would only crowd the registers of the other kinds' steps.
template <typename Sink>
[[gnu::noinline]] CellFailure decode_text_apart(const RowPlan& plan, const PlannedColumn& c,
                                                std::size_t i, const std::uint8_t* cell,
                                                Sink& sink) {
  return decode_text(plan, c, i, cell, sink);
}

}  // namespace detail

// One cell of a row whose bytes hold every planned column (the caller checked max_end), by its
// column's compiled step, into the sink as cell i. Staged columns are not decoded here: a batch
// copies them by its own loop.
template <bool BigEndian, typename Sink>
[[gnu::always_inline]] inline CellFailure decode_cell(const RowPlan& plan, const PlannedColumn& c,
                                                      std::size_t i, const std::uint8_t* row,
                                                      Sink& sink) {
  const std::uint8_t* cell = row + c.start;
  const std::uint32_t width = c.width;
  switch (c.decode_kind) {
    case DecodeKind::Number8: {
      const std::uint64_t bits = load_bits8<BigEndian>(cell);
      sink.number(i, classify_number(bits, 8), bits);
      break;
    }
    case DecodeKind::Number: {
      const std::uint64_t bits = numeric_bits_in_row<BigEndian>(cell, width, c.word_load);
      sink.number(i, classify_number(bits, width), bits);
      break;
    }
    case DecodeKind::Date: {
      const std::uint64_t bits = numeric_bits_in_row<BigEndian>(cell, width, c.word_load);
      sink.number(i, classify_temporal<ValueRef::Kind::Date>(bits), bits);
      break;
    }
    case DecodeKind::DateTime: {
      const std::uint64_t bits = numeric_bits_in_row<BigEndian>(cell, width, c.word_load);
      sink.number(i, classify_temporal<ValueRef::Kind::DateTime>(bits), bits);
      break;
    }
    case DecodeKind::Time: {
      const std::uint64_t bits = numeric_bits_in_row<BigEndian>(cell, width, c.word_load);
      sink.number(i, classify_temporal<ValueRef::Kind::Time>(bits), bits);
      break;
    }
    case DecodeKind::FloatBits8:
      sink.float_bits(i, load_bits8<BigEndian>(cell));
      break;
    case DecodeKind::FloatBits:
      sink.float_bits(i, numeric_bits_in_row<BigEndian>(cell, width, c.word_load));
      break;
    case DecodeKind::Null:
      sink.null(i);
      break;
    case DecodeKind::Text:
      return detail::decode_text_apart(plan, c, i, cell, sink);
    case DecodeKind::Bytes:
      return detail::failed_if(!sink.bytes(i, {cell, width}));
    case DecodeKind::Staged:
      assert(false && "staged columns are copied by the batch loop");
      break;
  }
  return CellFailure::None;
}

// Every cell of one row of the given planned columns, in their order, each into the sink as
// cell c.index; the first failure ends the row. Inlined into the caller's row step, so that a
// row costs one call at most.
template <bool BigEndian, typename Sink>
[[nodiscard]] [[gnu::always_inline]] inline CellFailure decode_cells(
    const RowPlan& plan, std::span<const PlannedColumn> columns, const std::uint8_t* row,
    Sink sink) {
  for (const PlannedColumn& c : columns) {
    const CellFailure failure = decode_cell<BigEndian>(plan, c, c.index, row, sink);
    if (failure != CellFailure::None) [[unlikely]] {
      return failure;
    }
  }
  return CellFailure::None;
}

// The error of a failed row: the strategy's refusal, or kColumnarOffsetOverflow.
[[nodiscard]] ReaderError cell_failure_error(CellFailure failure, const RowPlan& plan);

}  // namespace sas7bdat
