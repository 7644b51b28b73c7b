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

// Four values, two in `a` and two in `b`, stored at values[0, 4) with each NaN cleared to 0.0,
// and their four validity bytes at valid[0, 4) as one word; gives the NaN lanes as bits.
[[gnu::always_inline]] inline int store_marked_quad(__m128d a, __m128d b, double* values,
                                                    std::uint8_t* valid) {
  const __m128d nan_a = _mm_cmpunord_pd(a, a);
  const __m128d nan_b = _mm_cmpunord_pd(b, b);
  _mm_storeu_pd(values, _mm_andnot_pd(nan_a, a));
  _mm_storeu_pd(values + 2, _mm_andnot_pd(nan_b, b));
  const int m = _mm_movemask_pd(nan_a) | (_mm_movemask_pd(nan_b) << 2);
  std::memcpy(valid, &kValidQuad[static_cast<std::uint32_t>(m)], 4);
  return m;
}
#endif

// One value's pattern stored at *value with a NaN cleared to 0.0, and its validity byte at
// *valid; gives that byte.
[[gnu::always_inline]] inline std::uint8_t store_marked(std::uint64_t bits, double* value,
                                                        std::uint8_t* valid) {
  const std::uint8_t p = present_bit(bits);
  *valid = p;
  *value = std::bit_cast<double>(bits & (std::uint64_t{0} - p));
  return p;
}

// The pattern a staged load reads from the word at `word` (its cell's load.at already added):
// the load's shift and mask applied, or, when `Whole`, an 8-byte cell as it is.
template <bool BigEndian, bool Whole>
[[gnu::always_inline]] inline std::uint64_t staged_pattern(const std::uint8_t* word, unsigned shift,
                                                           std::uint64_t mask) {
  const std::uint64_t w = load_bits8<BigEndian>(word);
  if constexpr (Whole) {
    return w;
  } else {
    return (w << shift) & mask;
  }
}

// The stored patterns of one staged column across rows `stride` bytes apart, read as
// staged_pattern reads them.
template <bool BigEndian, bool Whole>
struct StagedCells {
  std::size_t stride;
  unsigned shift;
  std::uint64_t mask;
  StagedCells(std::size_t row_stride, const NumberLoad& load)
      : stride(row_stride), shift(load.shift), mask(load.mask) {}
  [[gnu::always_inline]] std::uint64_t bits(const std::uint8_t* at) const {
    return staged_pattern<BigEndian, Whole>(at, shift, mask);
  }
#if defined(__SSE2__)
  // The patterns at `at` and one row on, as two doubles.
  [[gnu::always_inline]] __m128d pair(const std::uint8_t* at) const {
    return _mm_castsi128_pd(_mm_set_epi64x(static_cast<long long>(bits(at + stride)),
                                           static_cast<long long>(bits(at))));
  }
#endif
};

// The patterns of `n` cells of one staged column, cell k read by `load` from the row at
// first + k * stride, into values[0, n), four a step. `Whole` when the load reads an 8-byte cell
// as it is.
template <bool BigEndian, bool Whole>
void copy_patterns(const std::uint8_t* first, std::size_t stride, const NumberLoad& load,
                   std::size_t n, double* values) {
  const StagedCells<BigEndian, Whole> cells(stride, load);
  const std::uint8_t* word = first + load.at;
  auto pattern = [&](const std::uint8_t* at) { return std::bit_cast<double>(cells.bits(at)); };
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    values[k] = pattern(word);
    values[k + 1] = pattern(word + stride);
    values[k + 2] = pattern(word + 2 * stride);
    values[k + 3] = pattern(word + 3 * stride);
    word += 4 * stride;
  }
  for (; k < n; ++k) {
    values[k] = pattern(word);
    word += stride;
  }
}

// copy_patterns that also answers whether a copied value is a NaN (left as it is).
template <bool BigEndian, bool Whole>
[[nodiscard]] bool copy_patterns_finding_missing(const std::uint8_t* first, std::size_t stride,
                                                 const NumberLoad& load, std::size_t n,
                                                 double* values) {
  const StagedCells<BigEndian, Whole> cells(stride, load);
  const std::uint8_t* word = first + load.at;
  std::size_t k = 0;
  std::uint8_t absent = 0;
#if defined(__SSE2__)
  __m128d nan = _mm_setzero_pd();
  for (; k + 4 <= n; k += 4) {
    const __m128d a = cells.pair(word);
    const __m128d b = cells.pair(word + 2 * stride);
    word += 4 * stride;
    nan = _mm_or_pd(nan, _mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)));
    _mm_storeu_pd(values + k, a);
    _mm_storeu_pd(values + k + 2, b);
  }
  absent = _mm_movemask_pd(nan) != 0 ? 1 : 0;
#endif
  for (; k < n; ++k) {
    const std::uint64_t b = cells.bits(word);
    absent |= present_bit(b) ^ 1;
    values[k] = std::bit_cast<double>(b);
    word += stride;
  }
  return absent != 0;
}

// copy_patterns for the cells of an "f64" column, each NaN cleared to 0.0 and the validity
// bytes (1 present, 0 missing) written into valid[0, n). Answers whether a value was missing.
template <bool BigEndian, bool Whole>
[[nodiscard]] bool copy_marking_missing(const std::uint8_t* first, std::size_t stride,
                                        const NumberLoad& load, std::size_t n, double* values,
                                        std::uint8_t* valid) {
  const StagedCells<BigEndian, Whole> cells(stride, load);
  const std::uint8_t* word = first + load.at;
  std::size_t k = 0;
  std::uint8_t absent = 0;
#if defined(__SSE2__)
  int nan_lanes = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128d a = cells.pair(word);
    const __m128d b = cells.pair(word + 2 * stride);
    word += 4 * stride;
    nan_lanes |= store_marked_quad(a, b, values + k, valid + k);
  }
  absent = nan_lanes != 0 ? 1 : 0;
#endif
  for (; k < n; ++k) {
    absent |= store_marked(cells.bits(word), values + k, valid + k) ^ 1;
    word += stride;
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
