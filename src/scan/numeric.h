// Numeric cells: the 64-bit pattern of a stored double (8 bytes, or its high-order 1 to 7 bytes
// with the rest zero) in either byte order, missing values (any NaN), the integral test, and the
// classification of a cell as Int32, Int64, Float64 or Null.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "error.h"
#include "scan/raw.h"
#include "values.h"

namespace sas7bdat {

// Numbers are stored as doubles, so no numeric cell can be wider than 8 bytes; a column that
// claims more is refused instead of being read past its cell.
inline constexpr const char* kNumericCellTooWide =
    "numeric column wider than 8 bytes cannot be decoded";
inline constexpr const char* kVisitRowsRawMode =
    "visit_rows does not support DecodeMode::Raw; use visit_raw_rows instead";

inline constexpr std::uint32_t kMaxNumericWidth = 8;

// The bit pattern of a numeric cell of 1 to 8 bytes: a narrower cell holds the most significant
// bytes (the last bytes of a little-endian cell, the first of a big-endian one).
template <bool BigEndian>
[[nodiscard]] inline std::uint64_t numeric_bits(const std::uint8_t* cell, std::size_t width) {
  std::uint64_t bits = 0;
  if (width == 8) {
    std::memcpy(&bits, cell, 8);
  } else {
    unsigned char buf[8] = {};
    // Little-endian storage puts the high-order bytes at the end of the 8-byte word.
    std::memcpy(BigEndian ? buf : buf + (8 - width), cell, width);
    std::memcpy(&bits, buf, 8);
  }
  if constexpr (BigEndian != (std::endian::native == std::endian::big)) {
    bits = std::byteswap(bits);
  }
  return bits;
}

// Any NaN (all exponent bits set, mantissa not zero); infinities are values.
[[nodiscard]] constexpr bool is_missing_bits(std::uint64_t bits) {
  return (bits & 0x7FFFFFFFFFFFFFFFULL) > 0x7FF0000000000000ULL;
}

// The value as a 64-bit integer when it is finite, lies in [-2^63, 2^63) and converts exactly.
[[nodiscard]] inline std::optional<std::int64_t> integral_value(double v) {
#if defined(__x86_64__)
  // The truncating conversion gives -2^63 for NaN, infinities and values out of range, so a
  // value that converts back to itself is integral and in range; -2^63 itself is integral.
  const std::int64_t i = _mm_cvttsd_si64(_mm_set_sd(v));
#else
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::nullopt;
  const auto i = static_cast<std::int64_t>(v);
#endif
  if (static_cast<double>(i) != v) return std::nullopt;
  return i;
}

// The value truncated to a 64-bit integer, and whether that is the value itself (what
// integral_value tells, without a branch).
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

// DecodeMode::Typed classification of a present or missing value read from a cell of `width`
// bytes (1 to 8): missing gives Null, an integral value Int32 (cells of at most 4 bytes, value
// within i32) or Int64, anything else Float64 with the stored bits.
// V is CellValue or ValueRef. The tag and word are selected, not branched on: whether a value
// is missing or integral follows the data, so branches on it would be mispredicted.
template <typename V = CellValue>
[[nodiscard]] [[gnu::always_inline]] inline V classify_typed_bits(std::uint64_t bits,
                                                                  std::uint32_t width) {
  const TruncatedValue t = truncate_value(std::bit_cast<double>(bits));
  const bool missing = is_missing_bits(bits);  // NaN: never integral
  const bool narrow = width <= 4 && fits_i32(t.value);
  // Float64 = 3, Int64 = 2, Int32 = 1, Null = 0.
  std::uint8_t tag = static_cast<std::uint8_t>(3 - (t.integral ? 1 + narrow : 0));
  std::uint64_t word = t.integral ? static_cast<std::uint64_t>(t.value) : bits;
  tag = missing ? 0 : tag;
  word = missing ? 0 : word;
  return detail::number_value<V>(tag, word);
}

// A number cell in the given mode: Raw is refused (kVisitRowsRawMode); width 0 gives Null;
// wider than 8 bytes is refused (kNumericCellTooWide); Typed classifies, TypedLossless gives
// Float64 with the stored bits, NaN included. Reads only the first `width` bytes of `cell`,
// which must hold at least that many.
[[nodiscard]] Result<CellValue> decode_typed_numeric(bool big_endian, DecodeMode mode,
                                                     std::span<const std::uint8_t> cell,
                                                     std::uint32_t width);

}  // namespace sas7bdat
