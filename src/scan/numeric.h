// Numeric cells, the one place each of their kernels lives: the whole-row word loads, the
// integral test, and the classification of a value as Int32, Int64, Float64, a SAS date,
// date-time or time, or Null, over the bit patterns and the missing test of sas7bdat/numbers.h.
// The byte order is a template parameter: callers decide it once per visit.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <sas7bdat/numbers.h>
#include <sas7bdat/values.h>

namespace sas7bdat {

// Numbers are stored as doubles, so no numeric cell can be wider than 8 bytes; a column that
// claims more is refused instead of being read past its cell.
inline constexpr const char* kNumericCellTooWide =
    "numeric column wider than 8 bytes cannot be decoded";

inline constexpr std::uint32_t kMaxNumericWidth = 8;

// Whether the 8 bytes that end with a cell (little-endian) or start with it (big-endian) lie
// within rows of at least `row_len` bytes, so that a narrow cell may be read as one word of the
// row with the other cells' bytes masked off. Fixed per column, so decided once per visit.
[[nodiscard]] constexpr bool numeric_word_load(bool big_endian, std::uint64_t start,
                                               std::uint32_t width, std::uint64_t row_len) {
  return big_endian ? start <= row_len && row_len - start >= 8 : start + width >= 8;
}

// numeric_bits of a cell of 1 to 8 bytes inside a row; with `word_load` (numeric_word_load of
// the cell) one word of the row is read and masked instead of the cell byte by byte.
template <bool BigEndian>
[[nodiscard]] [[gnu::always_inline]] inline std::uint64_t numeric_bits_in_row(
    const std::uint8_t* cell, std::uint32_t width, bool word_load) {
  if (!word_load) return numeric_bits<BigEndian>(cell, width);
  const std::uint64_t high = ~std::uint64_t{0} << (8 * (8 - width));
  return load_bits8<BigEndian>(BigEndian ? cell : cell + width - 8) & high;
}

// The value truncated to a 64-bit integer, and whether that is the value itself: the integral
// test (finite, within [-2^63, 2^63), and converting exactly), without a branch.
struct TruncatedValue {
  std::int64_t value;
  bool integral;
};
[[nodiscard]] [[gnu::always_inline]] inline TruncatedValue truncate_value(double v) {
#if defined(__x86_64__)
  // -2^63 for NaN, infinities and values out of range; those never convert back to themselves,
  // except -2^63 itself, which is integral.
  const std::int64_t i = _mm_cvttsd_si64(_mm_set_sd(v));
  return {i, static_cast<double>(i) == v};
#else
  const bool in_range = v >= -9223372036854775808.0 && v < 9223372036854775808.0;
  const std::int64_t i = in_range ? static_cast<std::int64_t>(v) : 0;
  return {i, in_range && static_cast<double>(i) == v};
#endif
}

[[nodiscard]] constexpr bool fits_i32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// A number read from a cell of `width` bytes (1 to 8), classified: missing gives Null, an
// integral value Int32 (cells of at most 4 bytes, value within i32) or Int64, anything else
// Float64 with the stored bits. The tag and word are selected, not branched on: whether a
// value is missing or integral follows the data, so branches on it would be mispredicted.
[[nodiscard]] [[gnu::always_inline]] inline ValueRef classify_number(std::uint64_t bits,
                                                                     std::uint32_t width) {
  const TruncatedValue t = truncate_value(std::bit_cast<double>(bits));
  const bool missing = is_missing_bits(bits);  // NaN: never integral
  const bool narrow = width <= 4 && fits_i32(t.value);
  // Float64 = 3, Int64 = 2, Int32 = 1, Null = 0.
  std::uint8_t tag = static_cast<std::uint8_t>(3 - (t.integral ? 1 + narrow : 0));
  std::uint64_t word = t.integral ? static_cast<std::uint64_t>(t.value) : bits;
  tag = missing ? 0 : tag;
  word = missing ? 0 : word;
  return detail::number_value(tag, word);
}

// A number of a Date, DateTime or Time column (Kind is that kind of ValueRef), classified: a
// typed date when integral and within i32, a typed date-time or time when integral, else
// Float64 with the stored bits; missing gives Null. Selected without branches, as
// classify_number is.
template <ValueRef::Kind Kind>
[[nodiscard]] [[gnu::always_inline]] inline ValueRef classify_temporal(std::uint64_t bits) {
  static_assert(Kind == ValueRef::Kind::Date || Kind == ValueRef::Kind::DateTime ||
                Kind == ValueRef::Kind::Time);
  const TruncatedValue t = truncate_value(std::bit_cast<double>(bits));
  const bool exact = t.integral && (Kind != ValueRef::Kind::Date || fits_i32(t.value));
  std::uint8_t tag = static_cast<std::uint8_t>(exact ? Kind : ValueRef::Kind::Float64);
  std::uint64_t word = exact ? static_cast<std::uint64_t>(t.value) : bits;
  const bool missing = is_missing_bits(bits);
  tag = missing ? static_cast<std::uint8_t>(ValueRef::Kind::Null) : tag;
  word = missing ? 0 : word;
  return detail::number_value(tag, word);
}

}  // namespace sas7bdat
