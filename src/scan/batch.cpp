#include "scan/batch.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>

#include "scan/numeric.h"
#include "utf8.h"

namespace sas7bdat {
namespace {

using Kind = ColumnBuilder::Kind;

// A builder's first reservation of any one array. A batch's rows are real rows of the file, but
// its declared widths and row counts are claims: a wide text column of mostly empty cells must
// not reserve width bytes per row up front. Arrays beyond this grow as rows arrive.
constexpr std::uint64_t kMaxReservedBytes = std::uint64_t{16} << 20;

constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();

template <typename T>
void reserve_rows(ColumnBuffer<T>& array, std::uint64_t rows) {
  const std::uint64_t cap = kMaxReservedBytes / sizeof(T);
  array.reserve(static_cast<std::size_t>(std::min(rows, cap)));
}

Kind kind_for_type(BatchColumnType type) {
  switch (type) {
    case BatchColumnType::I32:
      return Kind::I32;
    case BatchColumnType::I64:
      return Kind::I64;
    case BatchColumnType::F64:
      return Kind::F64;
    case BatchColumnType::Date:
      return Kind::Date;
    case BatchColumnType::DateTime:
      return Kind::DateTime;
    case BatchColumnType::Time:
      return Kind::Time;
    case BatchColumnType::Utf8:
      return Kind::Utf8;
    case BatchColumnType::RawBytes:
      return Kind::RawBytes;
  }
  return Kind::F64;
}

BatchColumnType type_for_kind(Kind kind) {
  switch (kind) {
    case Kind::I32:
      return BatchColumnType::I32;
    case Kind::I64:
      return BatchColumnType::I64;
    case Kind::F64:
    case Kind::Staged:
      return BatchColumnType::F64;
    case Kind::Date:
      return BatchColumnType::Date;
    case Kind::DateTime:
      return BatchColumnType::DateTime;
    case Kind::Time:
      return BatchColumnType::Time;
    case Kind::Utf8:
      return BatchColumnType::Utf8;
    case Kind::RawBytes:
      return BatchColumnType::RawBytes;
  }
  return BatchColumnType::F64;
}

// Makes `builder` an empty builder of the given shape, keeping whatever storage it has.
void reset_column_builder(ColumnBuilder& builder, BatchColumnType type, std::uint64_t capacity,
                          std::uint32_t width, NumericFastPath fast_path) {
  ColumnArrays& a = builder.arrays;
  a.clear();
  builder.has_missing = false;
  builder.fast_path = fast_path;
  if (fast_path != NumericFastPath::General) {
    builder.kind = Kind::Staged;
    reserve_rows(a.bits, capacity);
    return;
  }
  builder.kind = kind_for_type(type);
  switch (builder.kind) {
    case Kind::I32:
    case Kind::Date:
      reserve_rows(a.i32, capacity);
      break;
    case Kind::I64:
    case Kind::DateTime:
    case Kind::Time:
      reserve_rows(a.i64, capacity);
      break;
    case Kind::F64:
      reserve_rows(a.f64, capacity);
      break;
    case Kind::Utf8:
    case Kind::RawBytes: {
      reserve_rows(a.offsets,
                   capacity < std::numeric_limits<std::uint64_t>::max() ? capacity + 1 : capacity);
      std::uint64_t data_bytes = 0;
      if (__builtin_mul_overflow(capacity, std::uint64_t{width}, &data_bytes)) {
        data_bytes = std::numeric_limits<std::uint64_t>::max();
      }
      reserve_rows(a.data, data_bytes);
      a.offsets.push_back(0);
      break;
    }
    case Kind::Staged:
      break;
  }
}

template <typename T>
[[gnu::always_inline]] inline void push_fixed(ColumnArrays& a, ColumnBuffer<T>& values, T value) {
  values.push_back(value);
  if (a.has_validity) a.validity.push_back(1);
}

// The validity array comes into being with the first missing value: one 1 per earlier value.
template <typename T>
[[gnu::noinline]] void push_fixed_missing(ColumnArrays& a, ColumnBuffer<T>& values) {
  if (!a.has_validity) {
    a.validity.assign(values.size(), 1);
    a.has_validity = true;
  }
  values.push_back(T{});
  a.validity.push_back(0);
}

// The integral value of v within i32, if any.
inline std::optional<std::int32_t> integral_i32(double v) {
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) return std::nullopt;
  const auto i = static_cast<std::int32_t>(v);
  if (static_cast<double>(i) != v) return std::nullopt;
  return i;
}

[[gnu::noinline]] void widen_to_f64(ColumnBuilder& builder) {
  ColumnArrays& a = builder.arrays;
  a.f64.clear();
  switch (builder.kind) {
    case Kind::I32:
    case Kind::Date:
      a.f64.reserve(a.i32.capacity());
      for (const std::int32_t v : a.i32) a.f64.push_back(static_cast<double>(v));
      a.i32.clear();
      break;
    case Kind::I64:
    case Kind::DateTime:
    case Kind::Time:
      a.f64.reserve(a.i64.capacity());
      for (const std::int64_t v : a.i64) a.f64.push_back(static_cast<double>(v));
      a.i64.clear();
      break;
    default:
      return;
  }
  builder.kind = Kind::F64;
}

[[gnu::always_inline]] inline void append_missing(ColumnBuilder& builder) {
  ColumnArrays& a = builder.arrays;
  switch (builder.kind) {
    case Kind::I32:
    case Kind::Date:
      push_fixed_missing(a, a.i32);
      break;
    case Kind::I64:
    case Kind::DateTime:
    case Kind::Time:
      push_fixed_missing(a, a.i64);
      break;
    case Kind::F64:
      push_fixed_missing(a, a.f64);
      break;
    case Kind::Staged:
      a.bits.push_back(kStagedMissingBits);
      builder.has_missing = true;
      break;
    case Kind::Utf8:
    case Kind::RawBytes:
      if (!a.has_validity) {
        a.validity.assign(a.offsets.empty() ? 0 : a.offsets.size() - 1, 1);
        a.has_validity = true;
      }
      if (a.offsets.empty()) a.offsets.push_back(0);
      a.offsets.push_back(a.offsets.back());
      a.validity.push_back(0);
      break;
  }
}

[[gnu::always_inline]] inline bool append_integer_like(ColumnBuilder& builder, double value) {
  ColumnArrays& a = builder.arrays;
  switch (builder.kind) {
    case Kind::I32:
    case Kind::Date:
      if (const auto i = integral_i32(value)) {
        push_fixed(a, a.i32, *i);
        return true;
      }
      break;
    case Kind::I64:
    case Kind::DateTime:
    case Kind::Time:
      if (const auto i = integral_value(value)) {
        push_fixed(a, a.i64, *i);
        return true;
      }
      break;
    case Kind::F64:
      push_fixed(a, a.f64, value);
      return true;
    case Kind::Staged:
    case Kind::Utf8:
    case Kind::RawBytes:
      return false;
  }
  widen_to_f64(builder);
  push_fixed(a, a.f64, value);
  return true;
}

// Ends the text just written to a text or bytes column's data: its offset and validity.
[[gnu::always_inline]] inline Result<void> end_text(ColumnArrays& a) {
  if (a.data.size() > kMaxOffset) [[unlikely]] {
    return std::unexpected(ReaderError::unsupported(kColumnarOffsetOverflow));
  }
  if (a.offsets.empty()) a.offsets.push_back(0);
  a.offsets.push_back(static_cast<std::uint32_t>(a.data.size()));
  if (a.has_validity) a.validity.push_back(1);
  return {};
}

[[gnu::always_inline]] inline Result<void> append_bytes(ColumnBuilder& builder,
                                                        std::span<const std::uint8_t> bytes) {
  ColumnArrays& a = builder.arrays;
  a.data.append(bytes.data(), bytes.size());
  return end_text(a);
}

// Cells up to this wide are copied whole, a word at a time, and only their text counted.
constexpr std::uint32_t kWholeCellCopy = 64;

// Appends the first `text.size()` bytes of a text cell of `width` bytes, all of which may be read
// (`text` starts the cell). A narrow cell is copied whole in 16-byte (below 16 bytes, 8-byte)
// pieces, as many for every row of the column, with no call, and only its text is counted.
[[gnu::always_inline]] inline Result<void> append_cell_text(ColumnBuilder& builder,
                                                            std::span<const std::uint8_t> text,
                                                            std::uint32_t width) {
  if (width < 8 || width > kWholeCellCopy) return append_bytes(builder, text);
  ColumnArrays& a = builder.arrays;
  std::uint8_t* out = a.data.room_for(width);
  const std::uint8_t* cell = text.data();
  if (width >= 16) {
    for (std::uint32_t k = 0; k + 16 <= width; k += 16) std::memcpy(out + k, cell + k, 16);
    std::memcpy(out + width - 16, cell + width - 16, 16);
  } else {
    std::memcpy(out, cell, 8);
    std::memcpy(out + width - 8, cell + width - 8, 8);
  }
  a.data.commit(text.size());
  return end_text(a);
}

// Appends a trimmed text cell of a single-byte encoding that holds bytes of 0x80 or above (at
// the set bits of scan.high), decoded straight into the column's data, with decode_text_cell's
// text and error: under `strict` a byte the encoding does not map fails the cell, which leaves
// the builder as it was. `cell` may be read kMaskedSlack bytes past the text.
[[gnu::always_inline]] inline Result<void> append_masked_text(ColumnBuilder& builder,
                                                              const std::uint8_t* cell,
                                                              CellScan scan,
                                                              const TextDecoder& decoder,
                                                              bool strict, bool repair) {
  ColumnArrays& a = builder.arrays;
  const std::size_t n = scan.length;
  auto* out = reinterpret_cast<char*>(a.data.room_for(TextDecoder::masked_output_bound(n)));
  bool replaced = false;
  bool latin1_lead = false;
  const char* end =
      decoder.decode_single_byte_masked(cell, n, scan.high, out, replaced, latin1_lead);
  if (replaced && strict) [[unlikely]] {
    return std::unexpected(ReaderError::decode(kStrictStringDecodeFailed));
  }
  auto produced = static_cast<std::size_t>(end - out);
  // Bytes that decode to themselves are the text as they stand, never repaired.
  if (latin1_lead && repair && !(produced == n && std::memcmp(out, cell, n) == 0)) [[unlikely]] {
    produced = repair_mojibake_in_place(reinterpret_cast<std::uint8_t*>(out), produced);
  }
  a.data.commit(produced);
  return end_text(a);
}

// 1 for a present value, 0 for a NaN, without a branch: the masked pattern plus the mantissa
// mask reaches the sign bit exactly when it lies above the infinity pattern.
[[gnu::always_inline]] inline std::uint8_t present_bit(std::uint64_t bits) {
  return static_cast<std::uint8_t>(
      (((bits & 0x7FFFFFFFFFFFFFFFULL) + 0x000FFFFFFFFFFFFFULL) >> 63) ^ 1);
}

// Writes one validity byte per pattern; false (and `validity` emptied) when none is a NaN.
bool fill_nan_validity(std::span<const std::uint64_t> bits, ColumnBuffer<std::uint8_t>& validity) {
  validity.resize_for_overwrite(bits.size());
  std::uint8_t* valid = validity.data();
  std::uint8_t all = 1;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    valid[i] = present_bit(bits[i]);
    all &= valid[i];
  }
  if (all != 0) validity.clear();
  return all == 0;
}

// The finishing passes below each make one pass over a staged column: the values of the
// finished type and a validity byte per value; the validity is kept only when some value was
// missing.

// Doubles, 0.0 where a value is missing; true when one was.
bool staged_to_f64(std::span<const std::uint64_t> bits, ColumnBuffer<double>& out,
                   ColumnBuffer<std::uint8_t>& validity) {
  const std::size_t n = bits.size();
  out.resize_for_overwrite(n);
  validity.resize_for_overwrite(n);
  double* values = out.data();
  std::uint8_t* valid = validity.data();
  std::uint8_t all = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t p = present_bit(bits[i]);
    valid[i] = p;
    all &= p;
    values[i] = std::bit_cast<double>(bits[i] & (std::uint64_t{0} - p));
  }
  return all == 0;
}

// Integral values of type T within [lo, hi] (missing ones as 0), or none at the first present
// value that is not one. `missing` tells whether a value was missing.
template <typename T>
bool staged_to_integers(std::span<const std::uint64_t> bits, double lo, double hi_exclusive,
                        ColumnBuffer<T>& out, ColumnBuffer<std::uint8_t>& validity, bool& missing) {
  const std::size_t n = bits.size();
  out.resize_for_overwrite(n);
  validity.resize_for_overwrite(n);
  T* values = out.data();
  std::uint8_t* valid = validity.data();
  std::uint8_t all = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t p = present_bit(bits[i]);
    valid[i] = p;
    all &= p;
    if (p == 0) {
      values[i] = 0;
      continue;
    }
    const double v = std::bit_cast<double>(bits[i]);
    if (!(v >= lo && v < hi_exclusive)) return false;
    const T t = static_cast<T>(v);
    if (static_cast<double>(t) != v) return false;
    values[i] = t;
  }
  missing = all == 0;
  return true;
}

// Turns a staged builder's patterns into the arrays of its finished type: the integer form when
// the fast path asks for one and every present value allows it, else doubles.
BatchColumnType finish_staged(ColumnBuilder& builder) {
  ColumnArrays& a = builder.arrays;
  const std::span<const std::uint64_t> bits = a.bits;
  constexpr double kTwo63 = 9223372036854775808.0;
  bool missing = false;
  BatchColumnType type = BatchColumnType::F64;
  switch (builder.fast_path) {
    case NumericFastPath::Integer:
      if (staged_to_integers(bits, -kTwo63, kTwo63, a.i64, a.validity, missing)) {
        type = BatchColumnType::I64;
      }
      break;
    case NumericFastPath::Date:
      if (staged_to_integers(bits, -2147483648.0, 2147483648.0, a.i32, a.validity, missing)) {
        type = BatchColumnType::Date;
      }
      break;
    case NumericFastPath::DateTime:
      if (staged_to_integers(bits, -kTwo63, kTwo63, a.i64, a.validity, missing)) {
        type = BatchColumnType::DateTime;
      }
      break;
    case NumericFastPath::Time:
      if (staged_to_integers(bits, -kTwo63, kTwo63, a.i64, a.validity, missing)) {
        type = BatchColumnType::Time;
      }
      break;
    case NumericFastPath::PlainF64:
    case NumericFastPath::General:
      break;
  }
  // A failed narrowing leaves a partial array behind; only the finished type's array may hold
  // values.
  if (type != BatchColumnType::I64 && type != BatchColumnType::DateTime &&
      type != BatchColumnType::Time) {
    a.i64.clear();
  }
  if (type != BatchColumnType::Date) a.i32.clear();
  if (type == BatchColumnType::F64) missing = staged_to_f64(bits, a.f64, a.validity);
  a.has_validity = missing;
  if (!missing) a.validity.clear();
  a.bits.clear();
  return type;
}

ReaderError family_mismatch(std::string_view family) {
  return ReaderError::unsupported("compiled " + std::string(family) +
                                  " batch plan did not match column builder");
}

// Whether a direct-numeric column of `kind` may append to a builder of `builder` kind: the
// planned kind, or F64 after widening.
inline bool direct_numeric_fits(DecodeKind kind, Kind builder) {
  switch (kind) {
    case DecodeKind::Integer:
      return builder == Kind::I32 || builder == Kind::I64 || builder == Kind::F64;
    case DecodeKind::Date:
      return builder == Kind::Date || builder == Kind::F64;
    case DecodeKind::DateTime:
      return builder == Kind::DateTime || builder == Kind::F64;
    case DecodeKind::Time:
      return builder == Kind::Time || builder == Kind::F64;
    case DecodeKind::DateAsNumber:
    case DecodeKind::DateTimeAsNumber:
    case DecodeKind::TimeAsNumber:
    case DecodeKind::Float:
    case DecodeKind::LosslessFloat:
      return builder == Kind::F64;
    case DecodeKind::String:
    case DecodeKind::Bytes:
      break;
  }
  return false;
}

template <bool BigEndian>
[[nodiscard]] inline std::uint64_t load_f64_bits(const std::uint8_t* p) {
  std::uint64_t bits;
  std::memcpy(&bits, p, 8);
  if constexpr (BigEndian != (std::endian::native == std::endian::big)) {
    bits = std::byteswap(bits);
  }
  return bits;
}

// Points the staged row loop at each staged builder's array, after checking that every one is
// still a staged builder, and makes room for row `row`. Runs at the first row of a batch and
// whenever the arrays grow, so the row loop itself is nothing but 8-byte copies.
Result<void> prepare_staged(BatchVisitState& state, std::size_t row) {
  const std::vector<StagedSlot>& slots = state.plan.staged_slots;
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  for (const StagedSlot& slot : slots) {
    if (slot.index >= builders.size() || builders[slot.index].kind != Kind::Staged) {
      return std::unexpected(family_mismatch("staged numeric"));
    }
  }
  if (row >= state.staged_room) {
    state.staged_room = std::max<std::size_t>(row + 1, 2 * state.staged_room);
  }
  state.staged_out.resize(slots.size());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    ColumnBuffer<std::uint64_t>& bits = builders[slots[k].index].arrays.bits;
    if (bits.size() < state.staged_room) bits.resize_for_overwrite(state.staged_room);
    state.staged_out[k] = {slots[k].start, bits.data()};
  }
  return {};
}

// Width-8 numbers: one 8-byte copy per cell into the row's slot of each staged column;
// missing values and the typed form are found when the batch is finished.
template <bool BigEndian>
[[gnu::always_inline]] inline Result<void> append_staged(BatchVisitState& state,
                                                         const std::uint8_t* row) {
  const std::size_t r = static_cast<std::size_t>(state.pending.rows_in_batch);
  if (r == 0 || r >= state.staged_room) [[unlikely]] {
    if (auto prepared = prepare_staged(state, r); !prepared) return prepared;
  }
  for (const StagedOut& out : state.staged_out) {
    out.values[r] = load_f64_bits<BigEndian>(row + out.start);
  }
  return {};
}

// The pattern of a numeric cell of 1 to 8 bytes at `start` of a row of `row_len` bytes: a
// narrower cell holds the high-order bytes. When the 8 bytes around the cell lie within the row
// they are read as one word and the bytes of other cells masked off.
template <bool BigEndian>
[[gnu::always_inline]] inline std::uint64_t cell_bits(const std::uint8_t* row, std::uint64_t start,
                                                      std::uint32_t width, std::size_t row_len) {
  const std::uint8_t* cell = row + start;
  if (width == 8) return load_f64_bits<BigEndian>(cell);
  const std::uint64_t high = ~std::uint64_t{0} << (8 * (8 - width));
  if constexpr (BigEndian) {
    if (start + 8 <= row_len) return load_f64_bits<true>(cell) & high;
  } else {
    if (start + width >= 8) return load_f64_bits<false>(cell + width - 8) & high;
  }
  std::uint64_t bits = 0;
  for (std::uint32_t i = 0; i < width; ++i) {
    bits = (bits << 8) | cell[BigEndian ? i : width - 1 - i];
  }
  return bits << (8 * (8 - width));
}

template <bool BigEndian>
Result<void> append_direct_numeric(BatchVisitState& state, const std::uint8_t* row,
                                   std::size_t row_len) {
  const std::vector<PlannedColumn>& columns = state.plan.row_plan.columns;
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  for (const std::uint32_t index : state.plan.direct_numeric) {
    const PlannedColumn& c = columns[index];
    ColumnBuilder& b = builders[index];
    if (!direct_numeric_fits(c.decode_kind, b.kind)) [[unlikely]] {
      return std::unexpected(family_mismatch("direct numeric"));
    }
    if (c.width > kMaxNumericWidth) [[unlikely]] {
      return std::unexpected(ReaderError::unsupported(kNumericCellTooWide));
    }
    std::uint64_t bits = kStagedMissingBits;
    if (c.width != 0) bits = cell_bits<BigEndian>(row, c.start, c.width, row_len);
    if (is_missing_bits(bits)) {
      append_missing(b);
      continue;
    }
    const double v = std::bit_cast<double>(bits);
    switch (c.decode_kind) {
      case DecodeKind::Integer:
      case DecodeKind::Date:
      case DecodeKind::DateTime:
      case DecodeKind::Time:
        append_integer_like(b, v);
        break;
      default:  // kinds delivered as floats, whose builder is F64
        push_fixed(b.arrays, b.arrays.f64, v);
        break;
    }
  }
  return {};
}

Result<void> append_raw_bytes(BatchVisitState& state, const std::uint8_t* row) {
  const std::vector<PlannedColumn>& columns = state.plan.row_plan.columns;
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  for (const std::uint32_t index : state.plan.raw_bytes) {
    const PlannedColumn& c = columns[index];
    ColumnBuilder& b = builders[index];
    if (b.kind != Kind::RawBytes || c.decode_kind != DecodeKind::Bytes) {
      return std::unexpected(family_mismatch("raw-bytes"));
    }
    if (auto r = append_cell_text(b, {row + c.start, c.width}, c.width); !r) return r;
  }
  return {};
}

// Appends the text that decode_text_cell delivered: the cell itself, or the rebuilt scratch.
Result<void> push_decoded_text(BatchVisitState& state, ColumnBuilder& b,
                               std::span<const std::uint8_t> cell, StringStrategy strategy) {
  std::string& scratch = state.scratch;
  scratch.clear();
  const RowPlan& plan = state.plan.row_plan;
  auto outcome =
      decode_text_cell(strategy, plan.encoding, plan.skip_mojibake_repair, cell, scratch);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome == TextOutcome::Borrowed) return append_bytes(b, cell);
  return append_bytes(b, as_bytes(scratch));
}

// One-byte texts of compressed data sets: a trimmed space or NUL is empty (as in rows), every
// other ASCII byte is itself, and a byte of 0x80 or above is decoded like any other cell.
Result<void> append_single_byte(BatchVisitState& state, const std::uint8_t* row) {
  const RowPlan& plan = state.plan.row_plan;
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  for (const std::uint32_t index : state.plan.single_byte_utf8) {
    const PlannedColumn& c = plan.columns[index];
    ColumnBuilder& b = builders[index];
    if (b.kind != Kind::Utf8 || c.decode_kind != DecodeKind::String || c.width != 1) {
      return std::unexpected(family_mismatch("single-byte utf8"));
    }
    const std::uint8_t* cell = row + c.start;
    Result<void> r;
    if (plan.trim_strings && (*cell == 0x20 || *cell == 0x00)) {
      r = append_bytes(b, {});
    } else if (*cell < 0x80) {
      r = append_bytes(b, {cell, 1});
    } else {
      r = push_decoded_text(state, b, {cell, 1}, plan.string_strategy);
    }
    if (!r) return r;
  }
  return {};
}

Result<void> append_borrowed_utf8(BatchVisitState& state, const std::uint8_t* row) {
  const RowPlan& plan = state.plan.row_plan;
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  for (const std::uint32_t index : state.plan.borrowed_utf8) {
    const PlannedColumn& c = plan.columns[index];
    ColumnBuilder& b = builders[index];
    if (b.kind != Kind::Utf8 || c.decode_kind != DecodeKind::String) {
      return std::unexpected(family_mismatch("borrowed utf8"));
    }
    if (plan.trim_strings && c.width <= kMaxScannedCell) {
      // One scan trims the cell and finds whether it is ASCII; only other texts are validated.
      const CellScan scan =
          scan_text_cell(row + c.start, c.width, cell_reach(c.start, c.width, plan.max_end));
      const std::span<const std::uint8_t> text(row + c.start, scan.length);
      if (scan.high != 0) [[unlikely]] {
        if (plan.string_strategy != StringStrategy::StrictUtf8) {
          return std::unexpected(ReaderError::unsupported(kBorrowedNeedsStrictUtf8));
        }
        if (!is_valid_utf8_cell(text)) {
          return std::unexpected(ReaderError::decode(kInvalidUtf8InStringCell));
        }
      }
      if (auto r = append_cell_text(b, text, c.width); !r) return r;
      continue;
    }
    // The padding is ASCII: the whole cell is valid UTF-8 exactly when its text is.
    const std::span<const std::uint8_t> cell(row + c.start, c.width);
    const bool valid = is_valid_utf8_cell(cell);
    const std::span<const std::uint8_t> text = plan.trim_strings ? trim_trailing_pad(cell) : cell;
    if ((!valid || plan.string_strategy != StringStrategy::StrictUtf8) && !is_ascii(text)) {
      if (plan.string_strategy != StringStrategy::StrictUtf8) {
        return std::unexpected(ReaderError::unsupported(kBorrowedNeedsStrictUtf8));
      }
      return std::unexpected(ReaderError::decode(kInvalidUtf8InStringCell));
    }
    if (auto r = append_cell_text(b, text, c.width); !r) return r;
  }
  return {};
}

Result<void> append_owned_utf8(BatchVisitState& state, const std::uint8_t* row) {
  StringStrategy strategy = StringStrategy::LossyUtf8;
  switch (state.plan.owned_kernel) {
    case OwnedKernel::LossyUtf8:
      strategy = StringStrategy::LossyUtf8;
      break;
    case OwnedKernel::StrictEncoding:
      strategy = StringStrategy::StrictEncoding;
      break;
    case OwnedKernel::LossyEncoding:
      strategy = StringStrategy::LossyEncoding;
      break;
    case OwnedKernel::None:
      if (state.plan.owned_utf8.empty()) return {};
      return std::unexpected(family_mismatch("owned utf8"));
  }
  const bool utf8_kernel = strategy == StringStrategy::LossyUtf8;
  const RowPlan& plan = state.plan.row_plan;
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  // Trimmed cells of up to kMaxScannedCell bytes: one scan finds each cell's length and its
  // bytes of 0x80 and above. ASCII texts are copied; UTF-8 is validated only when not ASCII;
  // texts of a single-byte encoding are decoded into the column's data.
  const bool single_byte = !utf8_kernel && state.plan.single_byte_encoding;
  const bool strict = strategy == StringStrategy::StrictEncoding;
  const bool repair = !plan.skip_mojibake_repair;
  for (const std::uint32_t index : state.plan.owned_utf8) {
    const PlannedColumn& c = plan.columns[index];
    ColumnBuilder& b = builders[index];
    if (b.kind != Kind::Utf8 || c.decode_kind != DecodeKind::String) {
      return std::unexpected(family_mismatch("owned utf8"));
    }
    if (plan.trim_strings && c.width <= kMaxScannedCell) {
      const std::uint8_t* cell = row + c.start;
      const CellScan scan =
          scan_text_cell(cell, c.width, cell_reach(c.start, c.width, plan.max_end));
      const std::span<const std::uint8_t> text(cell, scan.length);
      // (Each outcome is tested where it is made: a Result declared ahead would be cleared
      // whole every cell.)
      if (scan.high == 0 || (utf8_kernel && is_valid_utf8_cell(text))) {
        if (auto r = append_cell_text(b, text, c.width); !r) [[unlikely]] {
          return r;
        }
      } else if (single_byte) {
        MaskedTextCopy copy;
        const std::uint8_t* from =
            masked_text_source(cell, scan.length, plan.max_end - c.start, copy);
        if (auto r = append_masked_text(b, from, scan, plan.encoding, strict, repair); !r)
            [[unlikely]] {
          return r;
        }
      } else if (auto r = push_decoded_text(state, b, text, strategy); !r) {
        return r;
      }
      continue;
    }
    // The padding is ASCII, so the whole cell tells whether its text can be taken as it is
    // (valid UTF-8 for the UTF-8 kernel, ASCII for the others), in as many steps every row.
    const std::span<const std::uint8_t> cell(row + c.start, c.width);
    std::span<const std::uint8_t> text = cell;
    bool as_is;
    if (utf8_kernel) {
      if (plan.trim_strings) text = trim_trailing_pad(cell);
      as_is = is_valid_utf8_cell(text);
    } else if (plan.trim_strings) {
      // The words read to trim the cell tell whether it is ASCII too.
      const TrimmedString trimmed = trim_fixed_string(cell);
      text = trimmed.bytes;
      as_is = trimmed.is_ascii;
    } else {
      as_is = is_ascii(text);
    }
    if (as_is) {
      if (auto r = append_cell_text(b, text, c.width); !r) return r;
    } else if (auto r = push_decoded_text(state, b, text, strategy); !r) {
      return r;
    }
  }
  return {};
}

ReaderError cannot_take(const ColumnBuilder& b, const CellValue& value) {
  return ReaderError::decode("columnar decode expected " + std::string(builder_name(b.kind)) +
                             " cell but saw " + debug_string(value));
}

// Pushes a decoded cell into a builder of any kind, by the kind's rules.
Result<void> push_cell(ColumnBuilder& b, const CellValue& value, const OwnedStringPool& pool) {
  using CK = CellValue::Kind;
  const CK k = value.kind();
  if (k == CK::Null && b.kind != Kind::Staged) {
    append_missing(b);
    return {};
  }
  switch (b.kind) {
    case Kind::I32:
    case Kind::I64:
    case Kind::F64:
      if (k == CK::Int32) {
        append_integer_like(b, value.as_int32());
        return {};
      }
      if (k == CK::Int64) {
        // Every i64 fits an I64 builder exactly; I32 widens when it does not fit.
        if (b.kind == Kind::I64) {
          push_fixed(b.arrays, b.arrays.i64, value.as_int64());
        } else if (b.kind == Kind::I32 && fits_i32(value.as_int64())) {
          push_fixed(b.arrays, b.arrays.i32, static_cast<std::int32_t>(value.as_int64()));
        } else {
          widen_to_f64(b);
          push_fixed(b.arrays, b.arrays.f64, static_cast<double>(value.as_int64()));
        }
        return {};
      }
      if (k == CK::Float64) {
        if (b.kind == Kind::F64) {
          push_fixed(b.arrays, b.arrays.f64, value.as_float64());
        } else {
          append_integer_like(b, value.as_float64());
        }
        return {};
      }
      break;
    case Kind::Date:
    case Kind::DateTime:
    case Kind::Time:
      if (k == CK::Int32 || k == CK::Int64 || k == CK::Float64) {
        widen_to_f64(b);
        const double v = k == CK::Int32   ? static_cast<double>(value.as_int32())
                         : k == CK::Int64 ? static_cast<double>(value.as_int64())
                                          : value.as_float64();
        push_fixed(b.arrays, b.arrays.f64, v);
        return {};
      }
      if (b.kind == Kind::Date && k == CK::Date) {
        push_fixed(b.arrays, b.arrays.i32, value.as_date().days_since_sas_epoch);
        return {};
      }
      if (b.kind == Kind::DateTime && k == CK::DateTime) {
        push_fixed(b.arrays, b.arrays.i64, value.as_date_time().seconds_since_sas_epoch);
        return {};
      }
      if (b.kind == Kind::Time && k == CK::Time) {
        push_fixed(b.arrays, b.arrays.i64, value.as_time().seconds_since_midnight);
        return {};
      }
      break;
    case Kind::Utf8:
      if (k == CK::StrBorrowed) return append_bytes(b, as_bytes(value.as_str_borrowed()));
      if (k == CK::StrOwned) {
        if (value.as_str_owned() >= pool.size()) {
          return std::unexpected(ReaderError::unsupported(kOwnedStringIndexOutOfRange));
        }
        return append_bytes(b, as_bytes(pool[static_cast<std::size_t>(value.as_str_owned())]));
      }
      break;
    case Kind::RawBytes:
      if (k == CK::Bytes) return append_bytes(b, value.as_bytes());
      break;
    case Kind::Staged:
      break;
  }
  return std::unexpected(cannot_take(b, value));
}

Result<void> append_decoded_cells(BatchVisitState& state, std::span<const std::uint8_t> row) {
  const RowPlan& plan = state.plan.row_plan;
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  for (const std::uint32_t index : state.plan.decoded_cell) {
    auto cell = decode_cell(plan, row, plan.columns[index], state.pool);
    if (!cell) return std::unexpected(std::move(cell.error()));
    if (auto r = push_cell(builders[index], *cell, state.pool); !r) return r;
  }
  return {};
}

}  // namespace

std::string_view batch_column_type_name(BatchColumnType type) {
  switch (type) {
    case BatchColumnType::I32:
      return "i32";
    case BatchColumnType::I64:
      return "i64";
    case BatchColumnType::F64:
      return "f64";
    case BatchColumnType::Date:
      return "date";
    case BatchColumnType::DateTime:
      return "datetime";
    case BatchColumnType::Time:
      return "time";
    case BatchColumnType::Utf8:
      return "utf8";
    case BatchColumnType::RawBytes:
      return "raw-bytes";
  }
  return "f64";
}

std::string_view builder_name(ColumnBuilder::Kind kind) {
  if (kind == Kind::Staged) return "staged-numeric";
  return batch_column_type_name(type_for_kind(kind));
}

void ColumnArrays::clear() {
  i32.clear();
  i64.clear();
  f64.clear();
  bits.clear();
  offsets.clear();
  data.clear();
  validity.clear();
  has_validity = false;
}

std::size_t ColumnBuilder::size() const {
  switch (kind) {
    case Kind::I32:
    case Kind::Date:
      return arrays.i32.size();
    case Kind::I64:
    case Kind::DateTime:
    case Kind::Time:
      return arrays.i64.size();
    case Kind::F64:
      return arrays.f64.size();
    case Kind::Staged:
      return arrays.bits.size();
    case Kind::Utf8:
    case Kind::RawBytes:
      return arrays.offsets.empty() ? 0 : arrays.offsets.size() - 1;
  }
  return 0;
}

ColumnBuilder new_column_builder(BatchColumnType type, std::uint64_t capacity, std::uint32_t width,
                                 NumericFastPath fast_path) {
  ColumnBuilder builder;
  reset_column_builder(builder, type, capacity, width, fast_path);
  return builder;
}

bool push_staged_f64(ColumnBuilder& builder, bool present, double value) {
  if (builder.kind == Kind::F64) {
    if (present) {
      push_fixed(builder.arrays, builder.arrays.f64, value);
    } else {
      push_fixed_missing(builder.arrays, builder.arrays.f64);
    }
    return true;
  }
  if (builder.kind == Kind::Staged && builder.fast_path == NumericFastPath::PlainF64) {
    const std::uint64_t bits = present ? std::bit_cast<std::uint64_t>(value) : kStagedMissingBits;
    builder.arrays.bits.push_back(bits);
    builder.has_missing |= is_missing_bits(bits);
    return true;
  }
  return false;
}

void widen_builder_to_f64(ColumnBuilder& builder) { widen_to_f64(builder); }

void push_missing(ColumnBuilder& builder) { append_missing(builder); }

bool push_integer_like(ColumnBuilder& builder, double value) {
  return append_integer_like(builder, value);
}

Result<void> push_bytes(ColumnBuilder& builder, std::span<const std::uint8_t> bytes) {
  return append_bytes(builder, bytes);
}

std::optional<ColumnBuffer<std::uint8_t>> build_nan_validity(
    std::span<const std::uint64_t> values) {
  ColumnBuffer<std::uint8_t> validity;
  if (!fill_nan_validity(values, validity)) return std::nullopt;
  return validity;
}

void finish_batch(std::span<const FinishedColumn> columns, std::vector<BatchColumn>& views) {
  views.clear();
  views.reserve(columns.size());
  for (const FinishedColumn& f : columns) {
    const ColumnArrays& a = f.arrays;
    BatchColumn v;
    v.type = f.type;
    switch (f.type) {
      case BatchColumnType::I32:
      case BatchColumnType::Date:
        v.i32 = a.i32;
        v.num_rows = a.i32.size();
        break;
      case BatchColumnType::I64:
      case BatchColumnType::DateTime:
      case BatchColumnType::Time:
        v.i64 = a.i64;
        v.num_rows = a.i64.size();
        break;
      case BatchColumnType::F64:
        v.f64 = a.f64;
        v.num_rows = a.f64.size();
        break;
      case BatchColumnType::Utf8:
      case BatchColumnType::RawBytes:
        v.offsets = a.offsets;
        v.data = a.data;
        v.num_rows = a.offsets.empty() ? 0 : a.offsets.size() - 1;
        break;
    }
    if (a.has_validity) v.validity = std::span<const std::uint8_t>(a.validity);
    views.push_back(v);
  }
}

std::vector<BatchColumn> finish_batch(std::span<const FinishedColumn> columns) {
  std::vector<BatchColumn> views;
  finish_batch(columns, views);
  return views;
}

BatchColumnType batch_column_type_for(const PlannedColumn& column) {
  switch (column.decode_kind) {
    case DecodeKind::String:
      return BatchColumnType::Utf8;
    case DecodeKind::Bytes:
      return BatchColumnType::RawBytes;
    case DecodeKind::Date:
      return BatchColumnType::Date;
    case DecodeKind::DateTime:
      return BatchColumnType::DateTime;
    case DecodeKind::Time:
      return BatchColumnType::Time;
    case DecodeKind::Integer:
      return column.width >= 5 ? BatchColumnType::I64 : BatchColumnType::I32;
    case DecodeKind::DateAsNumber:
    case DecodeKind::DateTimeAsNumber:
    case DecodeKind::TimeAsNumber:
    case DecodeKind::Float:
    case DecodeKind::LosslessFloat:
      return BatchColumnType::F64;
  }
  return BatchColumnType::RawBytes;
}

Result<void> assign_batch_families(BatchPlan& plan, CompressionKind compression) {
  const std::vector<PlannedColumn>& columns = plan.row_plan.columns;
  plan.column_types.clear();
  for (auto* family :
       {&plan.staged_numeric, &plan.direct_numeric, &plan.raw_bytes, &plan.single_byte_utf8,
        &plan.borrowed_utf8, &plan.owned_utf8, &plan.decoded_cell}) {
    family->clear();
  }
  plan.needs_owned_pool = false;
  for (std::uint32_t i = 0; i < columns.size(); ++i) {
    const PlannedColumn& c = columns[i];
    const BatchColumnType type = batch_column_type_for(c);
    plan.column_types.push_back(type);
    const bool text_type = type == BatchColumnType::Utf8 || type == BatchColumnType::RawBytes;
    if (c.fast_path != NumericFastPath::General && is_numeric_kind(c.decode_kind) && c.width == 8) {
      plan.staged_numeric.push_back(i);
    } else if (is_numeric_kind(c.decode_kind)) {
      (text_type ? plan.decoded_cell : plan.direct_numeric).push_back(i);
    } else if (c.decode_kind == DecodeKind::Bytes) {
      (type == BatchColumnType::RawBytes ? plan.raw_bytes : plan.decoded_cell).push_back(i);
    } else if (type == BatchColumnType::Utf8 && c.width == 1 &&
               compression != CompressionKind::Uncompressed) {
      plan.single_byte_utf8.push_back(i);
    } else if (type != BatchColumnType::Utf8) {
      plan.decoded_cell.push_back(i);
      plan.needs_owned_pool = true;
    } else if (plan.row_plan.string_strategy == StringStrategy::StrictUtf8) {
      plan.borrowed_utf8.push_back(i);
    } else {
      plan.owned_utf8.push_back(i);
    }
  }
  plan.owned_kernel = OwnedKernel::None;
  if (!plan.owned_utf8.empty()) {
    switch (plan.row_plan.string_strategy) {
      case StringStrategy::StrictUtf8:
        return std::unexpected(ReaderError::unsupported(kStrictUtf8OwnedFamily));
      case StringStrategy::LossyUtf8:
        plan.owned_kernel = OwnedKernel::LossyUtf8;
        break;
      case StringStrategy::StrictEncoding:
        plan.owned_kernel = OwnedKernel::StrictEncoding;
        break;
      case StringStrategy::LossyEncoding:
        plan.owned_kernel = OwnedKernel::LossyEncoding;
        break;
    }
  }
  plan.staged_slots.clear();
  for (const std::uint32_t i : plan.staged_numeric)
    plan.staged_slots.push_back({columns[i].start, i});
  plan.has_single_byte = !plan.single_byte_utf8.empty();
  plan.single_byte_encoding = plan.row_plan.encoding.is_single_byte();
  plan.all_staged = !columns.empty() && plan.staged_numeric.size() == columns.size();
  return {};
}

Result<BatchPlan> compile_batch_plan(const ScanRequest& request) {
  if (request.decode_mode == DecodeMode::Raw) {
    return std::unexpected(ReaderError::unsupported(kVisitBatchesRawMode));
  }
  const DatasetLayout& layout = *request.dataset.layout;
  BatchPlan plan;
  plan.batch_size = batch_row_count(request.batch_size, layout);

  // The rows the visit can emit: the declared row count cut to the window and the limit, and
  // never more than the page plan holds, so that a file's claims cannot size the builders.
  std::uint64_t rows = request.dataset.metadata->row_count;
  if (request.row_range) {
    const std::uint64_t end = std::min(request.row_range->second, rows);
    const std::uint64_t start = std::min(request.row_range->first, end);
    rows = end - start;
  }
  if (request.limit) rows = std::min(rows, *request.limit);
  plan.capacity = std::min(plan.batch_size, std::max<std::uint64_t>(1, rows));
  plan.capacity =
      std::min(plan.capacity, std::max<std::uint64_t>(1, request.dataset.plan->planned_rows));

  plan.row_plan = compile_row_plan(request);
  if (auto checked = check_row_plan(plan.row_plan); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto assigned = assign_batch_families(plan, layout.compression); !assigned) {
    return std::unexpected(std::move(assigned.error()));
  }
  return plan;
}

BatchVisitState new_batch_visit_state(BatchPlan plan) {
  BatchVisitState state;
  state.plan = std::move(plan);
  install_fresh_builders(state);
  return state;
}

void install_fresh_builders(BatchVisitState& state, FinishedBatch&& done) {
  const BatchPlan& plan = state.plan;
  const std::vector<PlannedColumn>& columns = plan.row_plan.columns;
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  builders.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i < done.columns.size()) builders[i].arrays = std::move(done.columns[i].arrays);
    reset_column_builder(builders[i], plan.column_types[i], plan.capacity, columns[i].width,
                         columns[i].fast_path);
  }
  // Staged arrays are written by row index: sized for the batch up front (within the
  // reservation cap), grown by the row loop if ever more rows arrive.
  state.staged_room = static_cast<std::size_t>(
      std::min<std::uint64_t>(plan.capacity, kMaxReservedBytes / sizeof(std::uint64_t)));
  done.columns.clear();
  state.spare_columns = std::move(done.columns);
  state.pending.first_row.reset();
  state.pending.rows_in_batch = 0;
  state.pool.clear();
  state.scratch.clear();
}

void install_fresh_builders(BatchVisitState& state) {
  install_fresh_builders(state, FinishedBatch{});
}

FinishedBatch finish_staged_numeric_columns(BatchVisitState& state) {
  FinishedBatch batch;
  batch.first_row = state.pending.first_row.value_or(0);
  batch.num_rows = state.pending.rows_in_batch;
  batch.columns = std::move(state.spare_columns);
  batch.columns.clear();
  batch.columns.reserve(state.pending.builders.size());
  for (ColumnBuilder& b : state.pending.builders) {
    // Staged arrays of a visit hold room for more rows than were appended.
    if (b.kind == Kind::Staged && b.arrays.bits.size() > batch.num_rows) {
      b.arrays.bits.resize_for_overwrite(static_cast<std::size_t>(batch.num_rows));
    }
    FinishedColumn& f = batch.columns.emplace_back();
    f.type = b.kind == Kind::Staged ? finish_staged(b) : type_for_kind(b.kind);
    f.arrays = std::move(b.arrays);
  }
  state.pending.builders.clear();
  state.pending.first_row.reset();
  state.pending.rows_in_batch = 0;
  return batch;
}

template <bool BigEndian>
Result<void> append_batch_row(BatchVisitState& state, std::uint64_t row_index,
                              std::span<const std::uint8_t> row) {
  PendingBatch& pending = state.pending;
  if (!pending.first_row) pending.first_row = row_index;
  const BatchPlan& plan = state.plan;
  if (row.size() < plan.row_plan.max_end) {
    return std::unexpected(ReaderError::unsupported(kColumnSliceExceedsRow));
  }
  const std::uint8_t* bytes = row.data();
  if (plan.all_staged) {
    if (auto r = append_staged<BigEndian>(state, bytes); !r) return r;
  } else {
    // Families without columns are skipped without a call.
    if (plan.needs_owned_pool) state.pool.clear();
    if (!plan.staged_slots.empty()) {
      if (auto r = append_staged<BigEndian>(state, bytes); !r) return r;
    }
    if (!plan.direct_numeric.empty()) {
      if (auto r = append_direct_numeric<BigEndian>(state, bytes, row.size()); !r) return r;
    }
    if (!plan.raw_bytes.empty()) {
      if (auto r = append_raw_bytes(state, bytes); !r) return r;
    }
    if (plan.has_single_byte) {
      if (auto r = append_single_byte(state, bytes); !r) return r;
    }
    if (!plan.borrowed_utf8.empty()) {
      if (auto r = append_borrowed_utf8(state, bytes); !r) return r;
    }
    if (!plan.owned_utf8.empty()) {
      if (auto r = append_owned_utf8(state, bytes); !r) return r;
    }
    if (!plan.decoded_cell.empty()) {
      if (auto r = append_decoded_cells(state, row); !r) return r;
    }
  }
  saturating_add(pending.rows_in_batch, 1);
  return {};
}

template Result<void> append_batch_row<false>(BatchVisitState&, std::uint64_t,
                                              std::span<const std::uint8_t>);
template Result<void> append_batch_row<true>(BatchVisitState&, std::uint64_t,
                                             std::span<const std::uint8_t>);

Result<void> append_batch_row(BatchVisitState& state, std::uint64_t row_index,
                              std::span<const std::uint8_t> row) {
  return state.plan.row_plan.big_endian ? append_batch_row<true>(state, row_index, row)
                                        : append_batch_row<false>(state, row_index, row);
}

}  // namespace sas7bdat
