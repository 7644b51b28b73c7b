#include "layout.h"

#include <gtest/gtest.h>

namespace sas7bdat {
namespace {

TEST(ClassifyColumnFormat, FormatsDecideTheTypeOfNumericColumns) {
  struct Case {
    std::uint8_t type_code;
    std::optional<std::string_view> format;
    LogicalType type;
  };
  const Case cases[] = {
      {1, "DATE9", LogicalType::Date},
      {1, "DATE9.", LogicalType::Date},
      {1, "DATETIME20", LogicalType::DateTime},
      {1, "DTDATE", LogicalType::DateTime},  // starts with DT: wins over DATE
      {1, "TIME8", LogicalType::Time},
      {1, "HHMM", LogicalType::Time},
      {1, "MMDDYY10", LogicalType::Date},  // contains YY
      {1, "E8601DA", LogicalType::Date},
      {1, "B8601DT", LogicalType::DateTime},
      {1, "E8601TM", LogicalType::Time},
      {1, "NLDATM", LogicalType::Time},  // ends with TM
      {1, "BEST12", LogicalType::Float},
      {1, "..", LogicalType::Float},
      {1, "  date9 ", LogicalType::Date},  // trimmed and upper-cased
      {1, "..weekdate.", LogicalType::Date},
      {1, "MINGUO", LogicalType::Date},
      {1, "JULDA", LogicalType::Date},  // ends with DA
      {1, "TOD", LogicalType::Float},
      {1, "MDYAMPM", LogicalType::Float},
      {1, "DT", LogicalType::DateTime},
      {1, "D", LogicalType::Float},
      {1, "\xC2\xA0TM", LogicalType::Time},  // Unicode white space is trimmed
      {1, std::nullopt, LogicalType::Float},
      {1, "", LogicalType::Float},
      {2, "DATE9", LogicalType::String},
      {2, std::nullopt, LogicalType::String},
      {0, "DATE9", LogicalType::Bytes},
      {3, "DATE9", LogicalType::Bytes},
      {3, std::nullopt, LogicalType::Bytes},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_column_format(c.type_code, c.format), c.type)
        << int(c.type_code) << " " << c.format.value_or("(none)");
  }
}

TEST(CompressionName, Words) {
  EXPECT_EQ(compression_name(CompressionKind::Uncompressed), "uncompressed");
  EXPECT_EQ(compression_name(CompressionKind::Rle), "compressed");
  EXPECT_EQ(compression_name(CompressionKind::Rdc), "compressed-binary");
  EXPECT_EQ(compression_name(CompressionKind::Unknown), "compressed-unknown");
}

}  // namespace
}  // namespace sas7bdat
