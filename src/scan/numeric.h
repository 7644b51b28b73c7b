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

// The kinds of numbers classified together (classify_pair: two, classify_quad: four), one lane
// each, spread into the 64-bit words the vector code selects with: the tag of an integral value
// beyond i32 (`wide`), all ones where that tag is an integer's (`wide_integer`), and what changes
// in both when the value fits i32 (XORed in); `wide_float` is `wide` XOR the tag of Float64,
// which the vector code selects the tag from.
template <int Lanes>
struct alignas(8 * Lanes) LaneKinds {
  std::uint64_t wide[Lanes];
  std::uint64_t wide_integer[Lanes];
  std::uint64_t fits_change[Lanes];
  std::uint64_t fits_integer_change[Lanes];
  std::uint64_t wide_float[Lanes];

  // The IntegralKinds of one lane.
  [[nodiscard]] constexpr IntegralKinds lane(int k) const {
    const auto w = static_cast<std::uint8_t>(wide[k]);
    return IntegralKinds{static_cast<std::uint8_t>(w ^ fits_change[k]), w};
  }
};
using PairKinds = LaneKinds<2>;
using QuadKinds = LaneKinds<4>;

template <int Lanes>
[[nodiscard]] constexpr LaneKinds<Lanes> lane_kinds(const IntegralKinds (&k)[Lanes]) {
  constexpr std::uint8_t kFloat = static_cast<std::uint8_t>(ValueRef::Kind::Float64);
  auto integer = [](std::uint8_t tag) {
    return tag == kFloat ? std::uint64_t{0} : ~std::uint64_t{0};
  };
  LaneKinds<Lanes> out{};
  for (int i = 0; i < Lanes; ++i) {
    out.wide[i] = k[i].wide;
    out.wide_integer[i] = integer(k[i].wide);
    out.fits_change[i] = std::uint64_t{k[i].fits} ^ k[i].wide;
    out.fits_integer_change[i] = integer(k[i].fits) ^ integer(k[i].wide);
    out.wide_float[i] = std::uint64_t{k[i].wide} ^ kFloat;
  }
  return out;
}

[[nodiscard]] constexpr PairKinds pair_kinds(IntegralKinds a, IntegralKinds b) {
  const IntegralKinds k[2] = {a, b};
  return lane_kinds(k);
}

[[nodiscard]] constexpr QuadKinds quad_kinds(IntegralKinds a, IntegralKinds b, IntegralKinds c,
                                             IntegralKinds d) {
  const IntegralKinds k[4] = {a, b, c, d};
  return lane_kinds(k);
}

// The numbers of classify_pair or classify_quad one by one: lane k's bits to *out[k].
template <int Lanes>
[[gnu::always_inline]] inline void classify_lanes_apart(const std::uint64_t (&bits)[Lanes],
                                                        const LaneKinds<Lanes>& kinds,
                                                        ValueRef* const (&out)[Lanes]) {
  for (int k = 0; k < Lanes; ++k) {
    const IntegralKinds lane = kinds.lane(k);
    *out[k] = classify_by_kinds(bits[k], lane.fits, lane.wide);
  }
}

// The two numbers of classify_pair one by one.
[[gnu::noinline]] inline void classify_pair_apart(std::uint64_t bits0, std::uint64_t bits1,
                                                  const PairKinds& kinds, ValueRef* first,
                                                  ValueRef* second) {
  const std::uint64_t bits[2] = {bits0, bits1};
  ValueRef* const out[2] = {first, second};
  classify_lanes_apart(bits, kinds, out);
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

// Whether this processor runs the four-lane kernel below (classify_quad), decided once.
[[nodiscard]] inline bool quad_lanes_supported() {
#if defined(__x86_64__)
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
#else
  return false;
#endif
}

// The NumberLoads of four cells of a row, lane by lane: the words' offsets, and their shifts and
// masks as the words the vector code applies.
struct alignas(32) QuadLoad {
  std::uint64_t shift[4] = {};
  std::uint64_t mask[4] = {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0},
                           ~std::uint64_t{0}};
  std::uint32_t at[4] = {};
};

// The numbers of classify_quad one by one, for quads that hold large values.
template <bool BigEndian>
[[gnu::noinline]] void classify_quad_apart(const std::uint8_t* row, const QuadLoad& load,
                                           const QuadKinds& kinds, ValueRef* values,
                                           const std::uint32_t (&out)[4]) {
  std::uint64_t bits[4];
  ValueRef* lanes[4];
  for (int k = 0; k < 4; ++k) {
    const NumberLoad lane{load.at[k], load.mask[k], static_cast<std::uint8_t>(load.shift[k])};
    bits[k] = loaded_number_bits<BigEndian>(row, lane);
    lanes[k] = reinterpret_cast<ValueRef*>(reinterpret_cast<char*>(values) + out[k]);
  }
  classify_lanes_apart(bits, kinds, lanes);
}

#if defined(__x86_64__)
// Four numbers of a row (the cells of `load`, in the data set's byte order), classified as
// classify_pair
// classifies two: the same steps on four lanes, lane k written to the value `out[k]` bytes into
// `values`, for callers compiled for AVX2 that checked quad_lanes_supported. `SameKinds` as
// there, for all four lanes; without `Masked` every cell is a whole word (no shift, no mask).
// A lane of 2^51 or more in magnitude, or infinite, sets its lane of `large` and its value is
// left wrong: the caller classifies such quads again with classify_quad_apart. Checking once for
// many quads keeps a branch out of each. No vector crosses the function's edge by value, so
// callers without AVX2 keep their ABI.
template <bool BigEndian, bool SameKinds, bool Masked>
[[gnu::target("avx2"), gnu::always_inline]] inline void classify_quad(
    const std::uint8_t* row, const QuadLoad& load, const QuadKinds& kinds, ValueRef* values,
    const std::uint32_t (&out)[4], __m256d& large) {
  static_assert(detail::value_is_tag_then_word());
  const std::uint32_t(&at)[4] = load.at;
  __m256i bits = _mm256_inserti128_si256(_mm256_castsi128_si256(load_word_lanes(row, at[0], at[1])),
                                         load_word_lanes(row, at[2], at[3]), 1);
  if constexpr (BigEndian) {
    // Each word's bytes reversed, as load_bits8 reads it.
    bits = _mm256_shuffle_epi8(
        bits, _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                              12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
  }
  if constexpr (Masked) {
    bits = _mm256_and_si256(
        _mm256_sllv_epi64(bits, _mm256_load_si256(reinterpret_cast<const __m256i*>(load.shift))),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(load.mask)));
  }
  const __m256d v = _mm256_castsi256_pd(bits);
  const __m256d magic = _mm256_set1_pd(6755399441055744.0);  // 1.5 * 2^52
  const __m256d magnitude =
      _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF)));
  // Ordered: a missing value (NaN) is no large value.
  large = _mm256_or_pd(
      large, _mm256_cmp_pd(_mm256_set1_pd(2251799813685248.0), magnitude, _CMP_LE_OQ));  // 2^51
  const __m256d missing = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
  const __m256d shifted = _mm256_add_pd(v, magic);
  const __m256i integer =
      _mm256_sub_epi64(_mm256_castpd_si256(shifted), _mm256_castpd_si256(magic));
  const __m256i integral =
      _mm256_castpd_si256(_mm256_cmp_pd(_mm256_sub_pd(shifted, magic), v, _CMP_EQ_OQ));
  __m256i integer_tag = _mm256_load_si256(reinterpret_cast<const __m256i*>(kinds.wide_float));
  __m256i as_integer = integral;
  if constexpr (!SameKinds) {
    as_integer = _mm256_and_si256(
        integral, _mm256_load_si256(reinterpret_cast<const __m256i*>(kinds.wide_integer)));
    const __m256i fits = _mm256_castpd_si256(
        _mm256_and_pd(_mm256_cmp_pd(v, _mm256_set1_pd(-2147483648.0), _CMP_GE_OQ),
                      _mm256_cmp_pd(v, _mm256_set1_pd(2147483647.0), _CMP_LE_OQ)));
    integer_tag = _mm256_xor_si256(
        integer_tag,
        _mm256_and_si256(fits,
                         _mm256_load_si256(reinterpret_cast<const __m256i*>(kinds.fits_change))));
    as_integer = _mm256_xor_si256(
        as_integer,
        _mm256_and_si256(
            _mm256_and_si256(fits, integral),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(kinds.fits_integer_change))));
  }
  const __m256i absent = _mm256_castpd_si256(missing);
  const __m256i word = _mm256_andnot_si256(
      absent,
      _mm256_xor_si256(bits, _mm256_and_si256(as_integer, _mm256_xor_si256(integer, bits))));
  const __m256i kFloat = _mm256_set1_epi64x(static_cast<std::uint8_t>(ValueRef::Kind::Float64));
  const __m256i tag = _mm256_andnot_si256(
      absent, _mm256_xor_si256(kFloat, _mm256_and_si256(as_integer, integer_tag)));
  // Lanes 0 and 2, then 1 and 3, as {tag, word}.
  const __m256i even = _mm256_unpacklo_epi64(tag, word);
  const __m256i odd = _mm256_unpackhi_epi64(tag, word);
  char* const to = reinterpret_cast<char*>(values);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + out[0]), _mm256_castsi256_si128(even));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + out[1]), _mm256_castsi256_si128(odd));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + out[2]), _mm256_extracti128_si256(even, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + out[3]), _mm256_extracti128_si256(odd, 1));
}
#endif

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
