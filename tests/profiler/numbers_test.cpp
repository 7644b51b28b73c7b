/*
 * Checks the three double layouts and the integer and rounding helpers. json_double writes
 * integral values with .0, exponents as e+16, and NaN or infinities as null; csv_double matches it
 * but drops the + and writes NaN, inf and -inf; plain_double never uses an exponent and drops the
 * .0. Every layout must parse back with strtod to the same bits, and round6, megabytes and the
 * 128-bit append_unsigned and append_signed are checked on worked values.
 */
#include "format/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace profiler {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();

// Expected text of one value in each layout; a null plain means that value's plain form is checked
// in its own test.
struct LayoutCase {
  double value;
  const char* json;
  const char* csv;
  const char* plain;
};

// Every boundary of the three layouts, with the value's neighbours where they fall on the other
// side of it.
const LayoutCase kLayoutCases[] = {
    {0.0, "0.0", "0.0", "0"},
    {-0.0, "-0.0", "-0.0", "-0"},
    {1.0, "1.0", "1.0", "1"},
    {std::nextafter(1.0, 0.0), "0.9999999999999999", "0.9999999999999999", "0.9999999999999999"},
    {12.5, "12.5", "12.5", "12.5"},
    {123456.0, "123456.0", "123456.0", "123456"},
    {0.25, "0.25", "0.25", "0.25"},
    {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
    {2.0 / 3.0, "0.6666666666666666", "0.6666666666666666", "0.6666666666666666"},
    {0.000123, "0.000123", "0.000123", "0.000123"},
    {0.00001, "0.00001", "0.00001", "0.00001"},
    {std::nextafter(0.00001, 0.0), "9.999999999999999e-6", "9.999999999999999e-6",
     "0.000009999999999999999"},
    {0.000003, "3e-6", "3e-6", "0.000003"},
    {0.0000015, "1.5e-6", "1.5e-6", "0.0000015"},
    {0.0000099, "9.9e-6", "9.9e-6", "0.0000099"},
    {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
    {9007199254740992.0, "9007199254740992.0", "9007199254740992.0", "9007199254740992"},
    {std::nextafter(1e16, 0.0), "9999999999999998.0", "9999999999999998.0", "9999999999999998"},
    {1e16, "1e+16", "1e16", "10000000000000000"},
    {1.5e16, "1.5e+16", "1.5e16", "15000000000000000"},
    {1.2345e20, "1.2345e+20", "1.2345e20", "123450000000000000000"},
    {-2.5, "-2.5", "-2.5", "-2.5"},
    {-0.00001, "-0.00001", "-0.00001", "-0.00001"},
    {-0.000003, "-3e-6", "-3e-6", "-0.000003"},
    {-1e16, "-1e+16", "-1e16", "-10000000000000000"},
    {kMax, "1.7976931348623157e+308", "1.7976931348623157e308", nullptr},
    {kMinNormal, "2.2250738585072014e-308", "2.2250738585072014e-308", nullptr},
    {kMinSubnormal, "5e-324", "5e-324", nullptr},
    {-kMinSubnormal, "-5e-324", "-5e-324", nullptr},
    {kNaN, "null", "NaN", "NaN"},
    {kInf, "null", "inf", "inf"},
    {-kInf, "null", "-inf", "-inf"},
};

// The cases put the exponent switch below 1e-5 and at 1e16: 0.00001 stays plain while the double
// just under it is 9.999999999999999e-6, and 9999999999999998.0 stays plain while 1e16 is 1e+16.
// Digits are the shortest that read back, so 0.1 + 0.2 gives 0.30000000000000004, and -0.0 keeps
// its sign.
TEST(NumberLayouts, EveryBoundaryInEveryLayout) {
  for (const auto& c : kLayoutCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_double(c.value), c.json);
    EXPECT_EQ(csv_double(c.value), c.csv);
    if (c.plain != nullptr) {
      EXPECT_EQ(plain_double(c.value), c.plain);
    }
  }
}

TEST(NumberLayouts, PlainLayoutOfExtremeValuesHasNoExponent) {
  // 5e-324: "0.", 323 zeros, then 5.
  EXPECT_EQ(plain_double(kMinSubnormal), "0." + std::string(323, '0') + "5");
  // 1.7976931348623157e308: the 17 digits, then zeros up to 309 digits.
  EXPECT_EQ(plain_double(kMax), "17976931348623157" + std::string(309 - 17, '0'));
  // A negative value keeps its sign ahead of the 0., then 307 zeros and the 17 digits.
  EXPECT_EQ(plain_double(-kMinNormal), "-0." + std::string(307, '0') + "22250738585072014");
}

// Every layout reads back to the same bits, whatever the magnitude: random bit patterns (mostly
// huge or tiny) and random values around the plain range of the document layouts.
TEST(NumberLayouts, RandomDoublesReadBackExactly) {
  // A fixed seed makes every run try the same values.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-8, 18);
  for (int i = 0; i < 40000; ++i) {
    // Even rounds take raw bit patterns, which spread over all exponents; odd rounds scale a value
    // in [-10, 10) by 10^-8 to 10^18, around the points where the layouts switch form.
    const double v =
        i % 2 == 0 ? std::bit_cast<double>(rng()) : mantissa(rng) * std::pow(10.0, exponent(rng));
    // Raw bits can spell NaN or an infinity, which have no number text to read back.
    if (!std::isfinite(v)) continue;
    for (const std::string& s : {json_double(v), csv_double(v), plain_double(v)}) {
      const double back = std::strtod(s.c_str(), nullptr);
      // Comparing bits also tells -0.0 from 0.0.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << s;
    }
  }
}

// The append forms write after whatever out already holds.
TEST(NumberLayouts, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  append_json_double(out, 1e16);
  out += ',';
  append_csv_double(out, 1e16);
  out += ',';
  append_plain_double(out, 0.5);
  EXPECT_EQ(out, "x=1e+16,1e16,0.5");
}

// round6 rounds to six decimals with halves away from zero on both signs: 0.0000005 becomes
// 0.000001 while 0.00000025 becomes 0. NaN stays NaN, and infinity and 1e300 pass unchanged.
TEST(Round6, HalvesAwayFromZeroInDoubleArithmetic) {
  struct Case {
    double in;
    double out;
  };
  const Case cases[] = {
      {2.0 / 3.0, 0.666667},
      {-2.0 / 3.0, -0.666667},
      {0.0000005, 0.000001},
      {-0.0000005, -0.000001},
      {0.00000025, 0.0},
      {2.0000025, 2.000003},
      {0.1234565, 0.123457},
      {1.0000005, 1.000001},
      {3.0, 3.0},
      {0.0, 0.0},
      {1e300, 1e300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round6(c.in), c.out) << json_double(c.in);
  }
  EXPECT_TRUE(std::isnan(round6(kNaN)));
  EXPECT_EQ(round6(kInf), kInf);
  // The rounded 2/3 has 0.666667 as its shortest text, so it prints six decimals with no trailing
  // noise.
  EXPECT_EQ(json_double(round6(2.0 / 3.0)), "0.666667");
}

// megabytes divides by 10^6, not 2^20: 1048576 bytes give 1.048576 and 1 byte gives 1e-6. At
// UINT64_MAX the double near 1.8e13 holds no finer digits, so both layouts end at .55.
TEST(Megabytes, RoundedToSixDecimalsInEveryLayout) {
  struct Case {
    std::uint64_t bytes;
    const char* csv;
    const char* plain;
  };
  const Case cases[] = {
      {0, "0.0", "0"},
      {3, "3e-6", "0.000003"},
      {3000000, "3.0", "3"},
      {1048576, "1.048576", "1.048576"},
      {1, "1e-6", "0.000001"},
      {10, "0.00001", "0.00001"},
      {UINT64_MAX, "18446744073709.55", "18446744073709.55"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv_double(megabytes(c.bytes)), c.csv) << c.bytes;
    EXPECT_EQ(plain_double(megabytes(c.bytes)), c.plain) << c.bytes;
  }
}

// Cases sit on both sides of the 64-bit limits, e.g. UINT64_MAX + 1 and INT64_MIN - 1, and at both
// ends of the 128-bit range.
TEST(Integers, PlainDecimalUpTo128Bits) {
  const u128 u64_max = UINT64_MAX;
  const u128 u128_max = ~u128{0};
  const i128 i128_max = static_cast<i128>(u128_max >> 1);
  // Built as -max - 1 because the minimum's magnitude does not fit in i128.
  const i128 i128_min = -i128_max - 1;
  struct Case {
    bool is_signed;
    u128 u;
    i128 i;
    const char* text;
  };
  const Case cases[] = {
      {false, 0, 0, "0"},
      {false, 9, 0, "9"},
      {false, 10, 0, "10"},
      {false, u64_max, 0, "18446744073709551615"},
      {false, u64_max + 1, 0, "18446744073709551616"},
      {false, u128_max, 0, "340282366920938463463374607431768211455"},
      {true, 0, 0, "0"},
      {true, 0, -1, "-1"},
      {true, 0, INT64_MIN, "-9223372036854775808"},
      {true, 0, static_cast<i128>(INT64_MIN) - 1, "-9223372036854775809"},
      {true, 0, i128_max, "170141183460469231731687303715884105727"},
      {true, 0, i128_min, "-170141183460469231731687303715884105728"},
  };
  for (const auto& c : cases) {
    std::string out;
    if (c.is_signed) {
      append_signed(out, c.i);
    } else {
      append_unsigned(out, c.u);
    }
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace profiler
