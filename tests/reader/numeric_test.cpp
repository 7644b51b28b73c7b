/*
 * Tests the decoding of numeric cells. A cell keeps the 1 to 8 most significant bytes of a double
 * in either byte order, and the code under test assembles them into a 64-bit pattern, tells
 * missing values from numbers, truncates to integers and picks a typed value by cell width or
 * temporal kind. The helper `stored` produces the bytes a cell would hold, so each value is taken
 * through numeric_bits before it is classified. Word-load tests require that reading a whole
 * 8-byte word of the row gives exactly the pattern a byte-by-byte read gives. The pair test
 * requires the two-lane classify_pair to give each lane what classify_by_kinds gives it alone.
 */
#include "scan/numeric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace sas7bdat {
namespace {

// The stored form of a double: its `width` most significant bytes in the data set's order.
std::vector<std::uint8_t> stored(std::uint64_t bits, std::uint32_t width, bool big_endian) {
  std::vector<std::uint8_t> be(8);
  // Byte i takes bits 63-8i down to 56-8i, so be[0] holds the sign and the top of the exponent and
  // a cut to `width` bytes keeps the most significant ones.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  std::vector<std::uint8_t> cell(be.begin(), be.begin() + width);
  // In little-endian order the kept high-order bytes come last: 2.0 (0x4000000000000000) at width
  // 3 becomes {0x00, 0x00, 0x40}, the array the first test spells out.
  if (!big_endian) std::reverse(cell.begin(), cell.end());
  return cell;
}

// std::bit_cast gives the IEEE-754 pattern without type punning through pointers.
std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

constexpr std::uint64_t kSasMissing = 0xFFFFFE0000000000ULL;  // "." as SAS writes it
// All exponent bits and the top mantissa bit set: the usual quiet NaN.
constexpr std::uint64_t kQuietNan = 0x7FF8000000000000ULL;
constexpr std::uint64_t kSasMissingZ = 0xFFFFE50000000000ULL;  // ".Z"

TEST(NumericBits, NarrowCellsHoldTheHighOrderBytesInEitherOrder) {
  const std::uint8_t le[] = {0x00, 0x00, 0x40};
  const std::uint8_t be[] = {0x40, 0x00, 0x00};
  // The five bytes the cell lacks read as zero, so three stored bytes of 2.0 rebuild the full
  // pattern of 2.0.
  EXPECT_EQ(numeric_bits<false>(le, 3), 0x4000000000000000ULL);
  EXPECT_EQ(numeric_bits<true>(be, 3), 0x4000000000000000ULL);
  const auto full_le = stored(bits_of(-1.25), 8, false);
  const auto full_be = stored(bits_of(-1.25), 8, true);
  EXPECT_EQ(numeric_bits<false>(full_le.data(), 8), bits_of(-1.25));
  EXPECT_EQ(numeric_bits<true>(full_be.data(), 8), bits_of(-1.25));
}

TEST(NumericBits, MissingIsAnyNanButNotInfinity) {
  EXPECT_TRUE(is_missing_bits(kQuietNan));
  EXPECT_TRUE(is_missing_bits(kSasMissing));
  EXPECT_TRUE(is_missing_bits(kSasMissingZ));
  // A single low mantissa bit under an all-ones exponent, a signalling NaN, also counts as
  // missing; the infinities differ only by having no mantissa bits.
  EXPECT_TRUE(is_missing_bits(0x7FF0000000000001ULL));
  EXPECT_FALSE(is_missing_bits(bits_of(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(is_missing_bits(bits_of(-std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(is_missing_bits(bits_of(0.0)));
}

TEST(NumericBits, WordLoadsOfNarrowCellsMaskOffTheNeighbours) {
  // A 3-byte cell holding 2.0 between bytes of other cells, read as one word of the row.
  const std::uint8_t le[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00, 0x00, 0x40, 0x11};
  // The neighbour bytes sit where an 8-byte word covering the cell would reach: before the cell in
  // little-endian order, after it in big-endian order, so getting exactly 2.0 shows they are
  // masked away.
  const std::uint8_t be[] = {0x11, 0x40, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  EXPECT_TRUE(numeric_word_load(false, 5, 3, sizeof le));
  // The last argument chooses the word load; the pattern must equal what numeric_bits gives on the
  // cell's three bytes alone.
  EXPECT_EQ(numeric_bits_in_row<false>(le + 5, 3, true), 0x4000000000000000ULL);
  EXPECT_TRUE(numeric_word_load(true, 1, 3, sizeof be));
  EXPECT_EQ(numeric_bits_in_row<true>(be + 1, 3, true), 0x4000000000000000ULL);
  // Near the row's start (little-endian) or end (big-endian) the cell is read byte by byte.
  EXPECT_FALSE(numeric_word_load(false, 0, 3, 9));
  EXPECT_FALSE(numeric_word_load(true, 6, 3, 9));
  // With the word load turned off the same big-endian cell gives the same pattern.
  EXPECT_EQ(numeric_bits_in_row<true>(be + 1, 3, false), 0x4000000000000000ULL);
}

// Every cell position of rows of 1 to 12 bytes: one word of the row gives exactly the cell's
// pattern whatever the neighbouring bytes hold; rows shorter than 8 bytes have no such word.
TEST(NumericBits, NumberLoadsGiveTheCellsPatternWhereverTheRowHoldsAWord) {
  for (const bool big_endian : {false, true}) {
    for (std::uint32_t row_len = 1; row_len <= 12; ++row_len) {
      for (std::uint32_t width = 1; width <= std::min(row_len, 8u); ++width) {
        for (std::uint32_t start = 0; start + width <= row_len; ++start) {
          SCOPED_TRACE((big_endian ? "BE" : "LE") + std::string(" row ") + std::to_string(row_len) +
                       " start " + std::to_string(start) + " width " + std::to_string(width));
          std::vector<std::uint8_t> row(row_len);
          // Distinct, nonzero fill bytes (0xA1 upward) make any byte from outside the cell change
          // the result.
          for (std::uint32_t k = 0; k < row_len; ++k) row[k] = static_cast<std::uint8_t>(0xA1 + k);
          // number_load is expected to give a plan exactly when the row has at least 8 bytes, and
          // its word must lie inside the row.
          const auto load = number_load(big_endian, start, width, row_len);
          ASSERT_EQ(load.has_value(), row_len >= 8);
          if (!load) continue;
          ASSERT_LE(load->at + 8, row_len);
          const std::uint64_t want = big_endian ? numeric_bits<true>(row.data() + start, width)
                                                : numeric_bits<false>(row.data() + start, width);
          // loaded_number_bits gets only the row's base and the plan, so the plan alone has to
          // locate and mask the cell.
          EXPECT_EQ(big_endian ? loaded_number_bits<true>(row.data(), *load)
                               : loaded_number_bits<false>(row.data(), *load),
                    want);
        }
      }
    }
  }
  // Width 0 and widths above 8 get no plan even in rows long enough for a word.
  EXPECT_FALSE(number_load(false, 0, 0, 8));
  EXPECT_FALSE(number_load(false, 0, 9, 16));
  EXPECT_FALSE(number_load(true, 6, 3, 8));  // the cell passes the row's end
}

// Integral means a whole number inside int64's range: 2^63 is one past INT64_MAX and is refused,
// while -2^63 equals INT64_MIN exactly; negative zero gives 0.
TEST(NumericBits, IntegralTestAtTheEdges) {
  struct Case {
    double v;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.5, std::nullopt},
      {9223372036854775808.0, std::nullopt},  // 2^63
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
      {1e300, std::nullopt},
  };
  for (const Case& c : cases) {
    const TruncatedValue t = truncate_value(c.v);
    EXPECT_EQ(t.integral, c.expected.has_value()) << c.v;
    if (c.expected) {
      EXPECT_EQ(t.value, *c.expected) << c.v;
    }
  }
}

// Expected results: widths up to 4 give int32 when the whole value fits int32 and int64 otherwise
// (2^31 in 4 bytes), widths from 5 give int64, fractions, infinities and 2^63 stay float64, and
// every NaN pattern is null.
TEST(ClassifyNumber, ClassifiesByWidthAndValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::uint64_t bits;
    std::uint32_t width;
    ValueRef expected;
  };
  const Case cases[] = {
      {"2.0 in 3 bytes", bits_of(2.0), 3, ValueRef::int32(2)},
      {"2.0 in 8 bytes", bits_of(2.0), 8, ValueRef::int64(2)},
      {"2.0 in 4 bytes", bits_of(2.0), 4, ValueRef::int32(2)},
      {"2.0 in 5 bytes", bits_of(2.0), 5, ValueRef::int64(2)},
      {"i32 min in 4", bits_of(-2147483648.0), 4, ValueRef::int32(INT32_MIN)},
      {"2^31 in 4", bits_of(2147483648.0), 4, ValueRef::int64(2147483648)},
      {"2^63", bits_of(9223372036854775808.0), 8, ValueRef::float64(9223372036854775808.0)},
      {"-2^63", bits_of(-9223372036854775808.0), 8,
       ValueRef::int64(std::numeric_limits<std::int64_t>::min())},
      {"fraction", bits_of(0.1), 8, ValueRef::float64(0.1)},
      {"+inf", bits_of(inf), 8, ValueRef::float64(inf)},
      {"-inf in 2", bits_of(-inf), 2, ValueRef::float64(-inf)},
      {"SAS missing", kSasMissing, 8, ValueRef::null()},
      {"missing .Z in 3", kSasMissingZ, 3, ValueRef::null()},
      {"quiet NaN", kQuietNan, 8, ValueRef::null()},
  };
  for (const Case& c : cases) {
    // The same value read from its stored bytes in either byte order.
    for (bool big_endian : {false, true}) {
      // Cutting to `width` bytes loses nothing in any case here, since each narrow case has zero
      // low-order bytes.
      const auto cell = stored(c.bits, c.width, big_endian);
      const std::uint64_t bits = big_endian ? numeric_bits<true>(cell.data(), c.width)
                                            : numeric_bits<false>(cell.data(), c.width);
      EXPECT_EQ(classify_number(bits, c.width), c.expected)
          << c.what << (big_endian ? " (big-endian)" : " (little-endian)");
    }
  }
}

// Dates are typed only when whole and within int32 (1e10 stays float64), date-times and times take
// whole values up to int64's range, anything else numeric stays float64, and NaN is null.
TEST(ClassifyTemporal, TypedWhenIntegralAndDatesWithinI32) {
  const double inf = std::numeric_limits<double>::infinity();
  using K = ValueRef::Kind;
  struct Case {
    K kind;
    std::uint64_t bits;
    ValueRef expected;
  };
  const Case cases[] = {
      {K::Date, bits_of(21915.0), ValueRef::date({21915})},
      {K::Date, bits_of(2147483647.0), ValueRef::date({INT32_MAX})},
      {K::Date, bits_of(1e10), ValueRef::float64(1e10)},
      {K::Date, bits_of(1.5), ValueRef::float64(1.5)},
      {K::Date, kSasMissing, ValueRef::null()},
      {K::DateTime, bits_of(1e10), ValueRef::date_time({10000000000})},
      {K::DateTime, bits_of(-inf), ValueRef::float64(-inf)},
      {K::Time, bits_of(3600.0), ValueRef::time({3600})},
      {K::Time, bits_of(9223372036854775808.0), ValueRef::float64(9223372036854775808.0)},
      {K::Time, kQuietNan, ValueRef::null()},
  };
  for (const Case& c : cases) {
    // Read as data, as cells are: a constant could be folded by other rules than the machine's.
    volatile std::uint64_t stored_bits = c.bits;
    const std::uint64_t bits = stored_bits;
    const ValueRef got = c.kind == K::Date       ? classify_temporal<K::Date>(bits)
                         : c.kind == K::DateTime ? classify_temporal<K::DateTime>(bits)
                                                 : classify_temporal<K::Time>(bits);
    EXPECT_EQ(got, c.expected) << debug_string(c.expected);
  }
}

TEST(ClassifyPair, GivesEachLaneWhatClassifyingItAloneGives) {
  // Both sides of every bound of the two-lane path (2^31, 2^51, 2^52, 2^63), every kind of
  // value, each lane against each other lane and kinds.
  const double inf = std::numeric_limits<double>::infinity();
  // 2^51 and 2^52+1 sit at the bounds the test names; 9007199254740993.0 is 2^53+1, which the
  // literal rounds to 2^53, and 4.9e-324 is the smallest subnormal.
  const std::uint64_t values[] = {
      bits_of(0.0),
      bits_of(-0.0),
      bits_of(1.0),
      bits_of(-1.0),
      bits_of(0.5),
      bits_of(-2.5),
      bits_of(2147483647.0),
      bits_of(2147483648.0),
      bits_of(-2147483648.0),
      bits_of(-2147483649.0),
      bits_of(2251799813685247.0),
      bits_of(2251799813685248.0),
      bits_of(-2251799813685248.0),
      bits_of(4503599627370497.0),
      bits_of(9007199254740993.0),
      bits_of(-9223372036854775808.0),
      bits_of(9223372036854775808.0),
      bits_of(1e300),
      bits_of(4.9e-324),
      bits_of(inf),
      bits_of(-inf),
      kSasMissing,
      kSasMissingZ,
      kQuietNan,
      bits_of(1e10),
      bits_of(1893456000.5),
  };
  using K = ValueRef::Kind;
  // Kinds whose integer tag cannot depend on the value: the tag for values that fit equals the
  // wide tag, and neither is Float64.
  auto same_kinds = [](IntegralKinds k) {
    return k.fits == k.wide && k.wide != static_cast<std::uint8_t>(K::Float64);
  };
  // Two number widths and the three temporal kinds; every ordered pair of them, a kind with itself
  // included, gets its own pair_kinds plan.
  const IntegralKinds kinds[] = {number_kinds(8), number_kinds(4), temporal_kinds<K::Date>(),
                                 temporal_kinds<K::DateTime>(), temporal_kinds<K::Time>()};
  for (const IntegralKinds& ka : kinds) {
    for (const IntegralKinds& kb : kinds) {
      const PairKinds pair = pair_kinds(ka, kb);
      for (const std::uint64_t a : values) {
        for (const std::uint64_t b : values) {
          const ValueRef want_first = classify_by_kinds(a, ka.fits, ka.wide);
          const ValueRef want_second = classify_by_kinds(b, kb.fits, kb.wide);
          // The shortcut for kinds that give one integer tag whatever the value (SameKinds)
          // too, where both lanes' kinds allow it.
          for (const bool same : {false, true}) {
            if (same && !(same_kinds(ka) && same_kinds(kb))) continue;
            // Both lanes start as strings, so a lane that classify_pair leaves unwritten fails the
            // comparison.
            ValueRef first = ValueRef::str("x");
            ValueRef second = ValueRef::str("y");
            if (same) {
              // The template flag takes the SameKinds shortcut, tried only where both lanes' kinds
              // pass same_kinds.
              classify_pair<true>(a, b, pair, &first, &second);
            } else {
              classify_pair(a, b, pair, &first, &second);
            }
            // ASSERT ends the test at the first mismatch, so one wrong lane does not repeat over
            // the 26 by 26 values of each kind pair.
            ASSERT_EQ(first, want_first)
                << debug_string(want_first) << " got " << debug_string(first);
            ASSERT_EQ(second, want_second)
                << debug_string(want_second) << " got " << debug_string(second);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace sas7bdat
