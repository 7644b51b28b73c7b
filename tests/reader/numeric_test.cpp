#include "scan/numeric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace sas7bdat {
namespace {

// The stored form of a double: its `width` most significant bytes in the data set's order.
std::vector<std::uint8_t> stored(std::uint64_t bits, std::uint32_t width, bool big_endian) {
  std::vector<std::uint8_t> be(8);
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  std::vector<std::uint8_t> cell(be.begin(), be.begin() + width);
  if (!big_endian) std::reverse(cell.begin(), cell.end());
  return cell;
}

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

constexpr std::uint64_t kSasMissing = 0xFFFFFE0000000000ULL;  // "." as SAS writes it
constexpr std::uint64_t kQuietNan = 0x7FF8000000000000ULL;
constexpr std::uint64_t kSasMissingZ = 0xFFFFE50000000000ULL;  // ".Z"

TEST(NumericBits, NarrowCellsHoldTheHighOrderBytesInEitherOrder) {
  const std::uint8_t le[] = {0x00, 0x00, 0x40};
  const std::uint8_t be[] = {0x40, 0x00, 0x00};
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
  EXPECT_TRUE(is_missing_bits(0x7FF0000000000001ULL));
  EXPECT_FALSE(is_missing_bits(bits_of(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(is_missing_bits(bits_of(-std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(is_missing_bits(bits_of(0.0)));
}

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
  for (const Case& c : cases) EXPECT_EQ(integral_value(c.v), c.expected) << c.v;
}

TEST(DecodeTypedNumeric, ClassifiesByWidthModeAndValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::uint64_t bits;
    std::uint32_t width;
    DecodeMode mode;
    CellValue expected;
  };
  const Case cases[] = {
      {"2.0 in 3 bytes", bits_of(2.0), 3, DecodeMode::Typed, CellValue::int32(2)},
      {"2.0 in 8 bytes", bits_of(2.0), 8, DecodeMode::Typed, CellValue::int64(2)},
      {"2.0 in 4 bytes", bits_of(2.0), 4, DecodeMode::Typed, CellValue::int32(2)},
      {"2.0 in 5 bytes", bits_of(2.0), 5, DecodeMode::Typed, CellValue::int64(2)},
      {"i32 min in 4", bits_of(-2147483648.0), 4, DecodeMode::Typed, CellValue::int32(INT32_MIN)},
      {"2^31 in 4", bits_of(2147483648.0), 4, DecodeMode::Typed, CellValue::int64(2147483648)},
      {"2^63", bits_of(9223372036854775808.0), 8, DecodeMode::Typed,
       CellValue::float64(9223372036854775808.0)},
      {"-2^63", bits_of(-9223372036854775808.0), 8, DecodeMode::Typed,
       CellValue::int64(std::numeric_limits<std::int64_t>::min())},
      {"fraction", bits_of(0.1), 8, DecodeMode::Typed, CellValue::float64(0.1)},
      {"+inf", bits_of(inf), 8, DecodeMode::Typed, CellValue::float64(inf)},
      {"-inf in 2", bits_of(-inf), 2, DecodeMode::Typed, CellValue::float64(-inf)},
      {"SAS missing", kSasMissing, 8, DecodeMode::Typed, CellValue::null()},
      {"missing .Z in 3", kSasMissingZ, 3, DecodeMode::Typed, CellValue::null()},
      {"quiet NaN", kQuietNan, 8, DecodeMode::Typed, CellValue::null()},
      {"width 0", 0, 0, DecodeMode::Typed, CellValue::null()},
      {"lossless width 0", 0, 0, DecodeMode::TypedLossless, CellValue::null()},
      {"lossless integer", bits_of(2.0), 8, DecodeMode::TypedLossless, CellValue::float64(2.0)},
      {"lossless keeps NaN bits", kSasMissing, 8, DecodeMode::TypedLossless,
       CellValue::float64_bits(kSasMissing)},
      {"lossless narrow", bits_of(1.0), 2, DecodeMode::TypedLossless, CellValue::float64(1.0)},
  };
  for (const Case& c : cases) {
    for (bool big_endian : {false, true}) {
      const auto cell = stored(c.bits, c.width, big_endian);
      auto got = decode_typed_numeric(big_endian, c.mode, cell, c.width);
      ASSERT_TRUE(got) << c.what << ": " << got.error().display();
      EXPECT_EQ(*got, c.expected) << c.what << (big_endian ? " (big-endian)" : " (little-endian)");
    }
  }
}

TEST(DecodeTypedNumeric, RefusesRawModeAndCellsWiderThanADouble) {
  const std::vector<std::uint8_t> bytes(9, 0x40);
  const std::string raw_text =
      "unsupported: visit_rows does not support DecodeMode::Raw; use visit_raw_rows instead";
  const std::string wide_text = "unsupported: numeric column wider than 8 bytes cannot be decoded";
  struct Case {
    DecodeMode mode;
    std::size_t cell_len;
    std::uint32_t width;
    const std::string& text;
  };
  const Case cases[] = {
      {DecodeMode::Raw, 8, 8, raw_text},
      {DecodeMode::Typed, 9, 9, wide_text},
      {DecodeMode::TypedLossless, 9, 9, wide_text},
      // A width that the cell bytes cannot hold is refused rather than read past them.
      {DecodeMode::Typed, 5, 8, wide_text},
  };
  for (const Case& c : cases) {
    auto got = decode_typed_numeric(false, c.mode, std::span(bytes).first(c.cell_len), c.width);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ReaderError::Kind::Unsupported);
    EXPECT_EQ(got.error().display(), c.text);
  }
}

}  // namespace
}  // namespace sas7bdat
