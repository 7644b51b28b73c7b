// Staged numbers: a batch copies the 8-byte numbers of a column (the Staged decode kind), and the
// narrow numbers of an "f64" column, as their stored patterns and decides their typed form and
// missing values once per batch, when the batch is finished, in one tight pass per column instead
// of per value.
#pragma once

#include <sas7bdat/batch.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "scan/column_storage.h"
#include "scan/numeric.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sas7bdat {

// 1 for a present value, 0 for a NaN, without a branch: the masked pattern plus the mantissa
// mask reaches the sign bit exactly when it lies above the infinity pattern.
[[gnu::always_inline]] inline std::uint8_t present_bit(std::uint64_t bits) {
  return static_cast<std::uint8_t>(
      (((bits & 0x7FFFFFFFFFFFFFFFULL) + 0x000FFFFFFFFFFFFFULL) >> 63) ^ 1);
}

#if defined(__SSE2__)
// The four validity bytes of four values whose NaNs are the set bits of the index, as one
// little-endian word.
inline constexpr auto kValidQuad = [] {
  std::array<std::uint32_t, 16> bytes{};
  for (std::uint32_t m = 0; m < 16; ++m) {
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::uint32_t valid = (m >> k & 1) == 0 ? 1 : 0;
      bytes[m] |= valid << (8 * k);
    }
  }
  return bytes;
}();
#endif

// Copies the patterns of `n` number cells of an "f64" column, cell k read by `load` from the row
// at first + k * stride, into values[0, n) with each NaN cleared to 0.0, and writes their validity
// bytes (1 present, 0 missing) into valid[0, n). Answers whether a value was missing. `Whole`
// when the load reads an 8-byte cell as it is.
template <bool BigEndian, bool Whole>
[[nodiscard]] bool copy_marking_missing(const std::uint8_t* first, std::size_t stride,
                                        const NumberLoad& load, std::size_t n, double* values,
                                        std::uint8_t* valid) {
  const std::uint8_t* word = first + load.at;
  const unsigned shift = load.shift;
  const std::uint64_t mask = load.mask;
  auto bits = [&](const std::uint8_t* at) {
    const std::uint64_t w = load_bits8<BigEndian>(at);
    if constexpr (Whole) {
      return w;
    } else {
      return (w << shift) & mask;
    }
  };
  std::size_t k = 0;
  std::uint8_t absent = 0;
#if defined(__SSE2__)
  // Four values a step: a NaN's lane is cleared and its validity byte set to 0, the four bytes
  // stored as one word.
  int nan_lanes = 0;
  auto pair = [&](const std::uint8_t* at) {
    return _mm_castsi128_pd(_mm_set_epi64x(static_cast<long long>(bits(at + stride)),
                                           static_cast<long long>(bits(at))));
  };
  for (; k + 4 <= n; k += 4) {
    const __m128d a = pair(word);
    const __m128d b = pair(word + 2 * stride);
    word += 4 * stride;
    const __m128d nan_a = _mm_cmpunord_pd(a, a);
    const __m128d nan_b = _mm_cmpunord_pd(b, b);
    _mm_storeu_pd(values + k, _mm_andnot_pd(nan_a, a));
    _mm_storeu_pd(values + k + 2, _mm_andnot_pd(nan_b, b));
    const int m = _mm_movemask_pd(nan_a) | (_mm_movemask_pd(nan_b) << 2);
    nan_lanes |= m;
    std::memcpy(valid + k, &kValidQuad[m], 4);
  }
  absent = nan_lanes != 0 ? 1 : 0;
#endif
  for (; k < n; ++k) {
    const std::uint64_t b = bits(word);
    word += stride;
    const std::uint8_t p = present_bit(b);
    valid[k] = p;
    absent |= p ^ 1;
    values[k] = std::bit_cast<double>(b & (std::uint64_t{0} - p));
  }
  return absent != 0;
}

// Turns a staged builder's numbers (arrays.f64, one stored pattern per row) into the arrays of its
// finished type, which it returns: the builder's type ("i64", "date", "datetime" or "time") when
// every present value is integral (and for "date" within i32), else "f64". A NaN pattern is a
// missing value (0 or 0.0, validity 0); a column without one has no validity. The decision is per
// column and batch: one fractional or infinite value keeps that column "f64" for that batch.
[[nodiscard]] BatchColumnType finish_staged_column(ColumnBuilder& builder);

// Finishes a marked builder (ColumnBuilder::marked) as "f64" over the rows its f64 array holds:
// its validity is cut to them, or dropped when no value was missing.
[[nodiscard]] BatchColumnType finish_marked_column(ColumnBuilder& builder);

}  // namespace sas7bdat
