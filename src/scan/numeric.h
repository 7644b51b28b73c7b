// Numeric cells, the one place each of their kernels lives: the whole-row word loads, the
// integral test, and the classification of a value as Int32, Int64, Float64, a SAS date,
// date-time or time, or Null, over the bit patterns and the missing test of sas7bdat/numbers.h.
// The byte order is a template parameter: callers decide it once per visit.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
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

// Where a number cell of 1 to 8 bytes is read as one 8-byte word of rows of at least `row_len`
// bytes, and how the word becomes the cell's bit pattern: (word << shift) & mask, with the word
// in the data set's byte order. The word is the row's first that holds the whole cell from its
// start, or the row's last; rows shorter than 8 bytes have none.
struct NumberLoad {
  std::uint64_t at = 0;  // the word's offset in the row
  std::uint64_t mask = ~std::uint64_t{0};
  std::uint8_t shift = 0;
};

[[nodiscard]] constexpr std::optional<NumberLoad> number_load(bool big_endian, std::uint64_t start,
                                                              std::uint32_t width,
                                                              std::uint64_t row_len) {
  if (width == 0 || width > 8 || row_len < 8 || start > row_len - width) return std::nullopt;
  const std::uint64_t at = std::min(start, row_len - 8);
  const auto before = static_cast<std::uint32_t>(start - at);  // bytes of the word before the cell
  // The shift puts the cell's most significant byte at the top of the word (the cell's last byte
  // in little-endian order, its first in big-endian order); the mask clears what lies below it.
  const auto shift = static_cast<std::uint8_t>(big_endian ? 8 * before : 8 * (8 - width - before));
  return NumberLoad{at, ~std::uint64_t{0} << (8 * (8 - width)), shift};
}

// The bit pattern of the cell that `load` describes, in a row of at least row_len bytes.
template <bool BigEndian>
[[nodiscard]] [[gnu::always_inline]] inline std::uint64_t loaded_number_bits(
    const std::uint8_t* row, const NumberLoad& load) {
  return (load_bits8<BigEndian>(row + load.at) << load.shift) & load.mask;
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

// A number classified by the kinds its column gives an integral value: `fits` (the ValueRef
// kind of an integral value within i32) and `wide` (beyond i32; Float64 keeps the stored bits).
// A value that is not integral is Float64 with the stored bits; a missing one is Null. The tag
// and word are selected, not branched on: whether a value is missing or integral follows the
// data, so branches on it would be mispredicted.
[[nodiscard]] [[gnu::always_inline]] inline ValueRef classify_by_kinds(std::uint64_t bits,
                                                                       std::uint8_t fits,
                                                                       std::uint8_t wide) {
  constexpr std::uint64_t kFloat = static_cast<std::uint8_t>(ValueRef::Kind::Float64);
  const TruncatedValue t = truncate_value(std::bit_cast<double>(bits));
  const bool missing = is_missing_bits(bits);  // NaN: never integral
  const std::uint64_t integral_tag = fits_i32(t.value) ? fits : wide;
  // All ones where the value is an integer of its column's kind, and where it is present; the
  // selections are masks, which the compiler keeps free of branches.
  const std::uint64_t as_integer =
      std::uint64_t{0} - static_cast<std::uint64_t>(t.integral && integral_tag != kFloat);
  const std::uint64_t present = static_cast<std::uint64_t>(missing) - 1;
  const std::uint64_t word =
      ((static_cast<std::uint64_t>(t.value) & as_integer) | (bits & ~as_integer)) & present;
  const std::uint64_t tag = (kFloat ^ ((integral_tag ^ kFloat) & as_integer)) & present;
  return detail::number_value(static_cast<std::uint8_t>(tag), word);
}

// The kinds classify_by_kinds takes for a plain number of a cell of `width` bytes (1 to 8): an
// integral value is Int32 in cells of at most 4 bytes when it fits i32, else Int64.
struct IntegralKinds {
  std::uint8_t fits;
  std::uint8_t wide;
};
[[nodiscard]] constexpr IntegralKinds number_kinds(std::uint32_t width) {
  constexpr auto kInt64 = static_cast<std::uint8_t>(ValueRef::Kind::Int64);
  return {width <= 4 ? static_cast<std::uint8_t>(ValueRef::Kind::Int32) : kInt64, kInt64};
}

// ... and for a Date, DateTime or Time column (Kind is that kind of ValueRef): a typed date when
// integral and within i32, a typed date-time or time when integral.
template <ValueRef::Kind Kind>
[[nodiscard]] constexpr IntegralKinds temporal_kinds() {
  static_assert(Kind == ValueRef::Kind::Date || Kind == ValueRef::Kind::DateTime ||
                Kind == ValueRef::Kind::Time);
  const auto kind = static_cast<std::uint8_t>(Kind);
  return {kind,
          Kind == ValueRef::Kind::Date ? static_cast<std::uint8_t>(ValueRef::Kind::Float64) : kind};
}

// A number read from a cell of `width` bytes (1 to 8), classified: missing gives Null, an
// integral value Int32 (cells of at most 4 bytes, value within i32) or Int64, anything else
// Float64 with the stored bits.
[[nodiscard]] [[gnu::always_inline]] inline ValueRef classify_number(std::uint64_t bits,
                                                                     std::uint32_t width) {
  const IntegralKinds k = number_kinds(width);
  return classify_by_kinds(bits, k.fits, k.wide);
}

// A number of a Date, DateTime or Time column (Kind is that kind of ValueRef), classified: a
// typed date when integral and within i32, a typed date-time or time when integral, else
// Float64 with the stored bits; missing gives Null.
template <ValueRef::Kind Kind>
[[nodiscard]] [[gnu::always_inline]] inline ValueRef classify_temporal(std::uint64_t bits) {
  constexpr IntegralKinds k = temporal_kinds<Kind>();
  return classify_by_kinds(bits, k.fits, k.wide);
}

// The kinds of two numbers classified together (classify_pair), one lane each, spread into the
// 64-bit words the vector code selects with: the tag of an integral value beyond i32 (`wide`),
// all ones where that tag is an integer's (`wide_integer`), and what changes in both when the
// value fits i32 (XORed in); `wide_float` is `wide` XOR the tag of Float64, which the vector
// code selects the tag from.
struct alignas(16) PairKinds {
  std::uint64_t wide[2];
  std::uint64_t wide_integer[2];
  std::uint64_t fits_change[2];
  std::uint64_t fits_integer_change[2];
  std::uint64_t wide_float[2];
};

[[nodiscard]] constexpr PairKinds pair_kinds(IntegralKinds a, IntegralKinds b) {
  constexpr std::uint8_t kFloat = static_cast<std::uint8_t>(ValueRef::Kind::Float64);
  auto integer = [](std::uint8_t tag) {
    return tag == kFloat ? std::uint64_t{0} : ~std::uint64_t{0};
  };
  return {{a.wide, b.wide},
          {integer(a.wide), integer(b.wide)},
          {std::uint64_t{a.fits} ^ a.wide, std::uint64_t{b.fits} ^ b.wide},
          {integer(a.fits) ^ integer(a.wide), integer(b.fits) ^ integer(b.wide)},
          {std::uint64_t{a.wide} ^ kFloat, std::uint64_t{b.wide} ^ kFloat}};
}

// The two numbers of classify_pair one by one.
[[gnu::noinline]] inline void classify_pair_apart(std::uint64_t bits0, std::uint64_t bits1,
                                                  const PairKinds& kinds, ValueRef* first,
                                                  ValueRef* second) {
  auto kinds_of = [&](int lane) {
    const auto wide = static_cast<std::uint8_t>(kinds.wide[lane]);
    return IntegralKinds{static_cast<std::uint8_t>(wide ^ kinds.fits_change[lane]), wide};
  };
  const IntegralKinds a = kinds_of(0);
  const IntegralKinds b = kinds_of(1);
  *first = classify_by_kinds(bits0, a.fits, a.wide);
  *second = classify_by_kinds(bits1, b.fits, b.wide);
}

#if defined(__SSE2__)
// The 8-byte words at row + at0 and row + at1 as the two lanes of a register, bytes as they
// stand.
[[gnu::always_inline]] inline __m128i load_word_lanes(const std::uint8_t* row, std::uint32_t at0,
                                                      std::uint32_t at1) {
  const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + at0));
  return _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(row + at1)));
}

// The lanes of `words` as two Float64 values kept as their bits, one 16-byte store each.
[[gnu::always_inline]] inline void store_float64_lanes(__m128i words, ValueRef* first,
                                                       ValueRef* second) {
  static_assert(detail::value_is_tag_then_word());
  const __m128i tag = _mm_set1_epi64x(static_cast<std::uint8_t>(ValueRef::Kind::Float64));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first), _mm_unpacklo_epi64(tag, words));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(second), _mm_unpackhi_epi64(tag, words));
}
#endif

#if defined(__SSE2__)
// Two numbers (the lanes of `bits`, in the data set's byte order already) classified as
// classify_pair classifies them. With SSE2 both lanes are classified at once, as a value below
// 2^51 in magnitude allows: adding 1.5 * 2^52 rounds it to an integer whose low bits are the
// integer itself, and the value is integral when subtracting gives it back. A pair holding a
// larger value or an infinity (rare: counts and amounts are far smaller) is classified lane by
// lane. `SameKinds` when both lanes' kinds give the same tag whether a value fits i32 or not (no
// fits_change) and that tag is an integer's (wide_integer all ones).
template <bool SameKinds>
[[gnu::always_inline]] inline void classify_pair_lanes(__m128i bits, const PairKinds& kinds,
                                                       ValueRef* first, ValueRef* second) {
  static_assert(detail::value_is_tag_then_word());
  const __m128d v = _mm_castsi128_pd(bits);
  const __m128d magic = _mm_set1_pd(6755399441055744.0);  // 1.5 * 2^52
  const __m128d magnitude = _mm_and_pd(v, _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF)));
  // Ordered: a missing value (NaN) is no large value, and takes the two-lane path.
  const __m128d large = _mm_cmple_pd(_mm_set1_pd(2251799813685248.0), magnitude);  // 2^51
  if (_mm_movemask_pd(large) != 0) [[unlikely]] {
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), bits);
    classify_pair_apart(lanes[0], lanes[1], kinds, first, second);
    return;
  }
  const __m128d missing = _mm_cmpunord_pd(v, v);
  const __m128d shifted = _mm_add_pd(v, magic);
  const __m128i integer = _mm_sub_epi64(_mm_castpd_si128(shifted), _mm_castpd_si128(magic));
  const __m128i integral = _mm_castpd_si128(_mm_cmpeq_pd(_mm_sub_pd(shifted, magic), v));
  auto load = [](const std::uint64_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  };
  // The tag of an integral value, XOR Float64's.
  __m128i integer_tag = load(kinds.wide_float);
  __m128i as_integer = integral;
  if constexpr (!SameKinds) {
    as_integer = _mm_and_si128(integral, load(kinds.wide_integer));
    // Whether the value fits i32 matters only where it is integral, and then the compare of
    // the value is the compare of the integer.
    const __m128i fits = _mm_castpd_si128(_mm_and_pd(_mm_cmpge_pd(v, _mm_set1_pd(-2147483648.0)),
                                                     _mm_cmple_pd(v, _mm_set1_pd(2147483647.0))));
    integer_tag = _mm_xor_si128(integer_tag, _mm_and_si128(fits, load(kinds.fits_change)));
    as_integer = _mm_xor_si128(
        as_integer, _mm_and_si128(_mm_and_si128(fits, integral), load(kinds.fits_integer_change)));
  }
  // Missing lanes are all zeros: Null.
  const __m128i absent = _mm_castpd_si128(missing);
  const __m128i word = _mm_andnot_si128(
      absent, _mm_xor_si128(bits, _mm_and_si128(as_integer, _mm_xor_si128(integer, bits))));
  const __m128i kFloat = _mm_set1_epi64x(static_cast<std::uint8_t>(ValueRef::Kind::Float64));
  const __m128i tag =
      _mm_andnot_si128(absent, _mm_xor_si128(kFloat, _mm_and_si128(as_integer, integer_tag)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first), _mm_unpacklo_epi64(tag, word));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(second), _mm_unpackhi_epi64(tag, word));
}
#endif

// Two numbers classified as classify_by_kinds classifies each, written to *first and *second
// (classify_pair_lanes with SSE2). `SameKinds` as there.
template <bool SameKinds = false>
[[gnu::always_inline]] inline void classify_pair(std::uint64_t bits0, std::uint64_t bits1,
                                                 const PairKinds& kinds, ValueRef* first,
                                                 ValueRef* second) {
#if defined(__SSE2__)
  classify_pair_lanes<SameKinds>(
      _mm_set_epi64x(static_cast<long long>(bits1), static_cast<long long>(bits0)), kinds, first,
      second);
#else
  classify_pair_apart(bits0, bits1, kinds, first, second);
#endif
}

// Two numbers of whole 8-byte cells at row + at0 and row + at1, classified (classify_pair).
template <bool BigEndian, bool SameKinds = false>
[[gnu::always_inline]] inline void classify_word_pair(const std::uint8_t* row, std::uint32_t at0,
                                                      std::uint32_t at1, const PairKinds& kinds,
                                                      ValueRef* first, ValueRef* second) {
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little && !BigEndian) {
    // The cells' bytes are the lanes as they stand.
    classify_pair_lanes<SameKinds>(load_word_lanes(row, at0, at1), kinds, first, second);
    return;
  }
#endif
  classify_pair<SameKinds>(load_bits8<BigEndian>(row + at0), load_bits8<BigEndian>(row + at1),
                           kinds, first, second);
}

// Two numbers kept as their stored bits (Float64), written to *first and *second as one 16-byte
// store each.
[[gnu::always_inline]] inline void float_bits_pair(std::uint64_t bits0, std::uint64_t bits1,
                                                   ValueRef* first, ValueRef* second) {
#if defined(__SSE2__)
  store_float64_lanes(_mm_set_epi64x(static_cast<long long>(bits1), static_cast<long long>(bits0)),
                      first, second);
#else
  *first = ValueRef::float64_bits(bits0);
  *second = ValueRef::float64_bits(bits1);
#endif
}

// Two numbers of whole 8-byte cells at row + at0 and row + at1, kept as their stored bits
// (float_bits_pair).
template <bool BigEndian>
[[gnu::always_inline]] inline void float_bits_word_pair(const std::uint8_t* row, std::uint32_t at0,
                                                        std::uint32_t at1, ValueRef* first,
                                                        ValueRef* second) {
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little && !BigEndian) {
    store_float64_lanes(load_word_lanes(row, at0, at1), first, second);
    return;
  }
#endif
  float_bits_pair(load_bits8<BigEndian>(row + at0), load_bits8<BigEndian>(row + at1), first,
                  second);
}

}  // namespace sas7bdat
