/*
 * Checks how build_structure_profile turns data-set metadata, a column layout and sample stats
 * into a profile: facts copied across, per-type column counts, width sums, trimmed temporal format
 * counts and an ordered tag list. Tests start from base_metadata, change one input, and read
 * either the whole profile or one tag by position through tags_of. The free functions behind the
 * tags (encoding_tag, size_class, width_class, content_class, tier_tag, sorted_counts) are checked
 * directly against the same cases.
 */
#include "structure_profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace profiler {
namespace {

using sas7bdat::ColumnInfo;
using sas7bdat::CompressionKind;
using sas7bdat::DatasetLayout;
using sas7bdat::DatasetMetadata;
using sas7bdat::LogicalType;

// Every column is named "c", so columns differ only in type, width and format.
ColumnInfo column(LogicalType type, std::uint32_t width = 8,
                  std::optional<std::string> format = std::nullopt) {
  ColumnInfo c;
  c.name = "c";
  c.logical_type = type;
  c.width = width;
  c.format = std::move(format);
  return c;
}

DatasetLayout layout_of(std::vector<ColumnInfo> columns) {
  DatasetLayout layout;
  layout.columns = std::move(columns);
  return layout;
}

std::vector<ColumnInfo> columns_of(std::size_t count, LogicalType type) {
  return std::vector<ColumnInfo>(count, column(type));
}

// Small, narrow, uncompressed UTF-8 data set with rows: the tags every test starts from.
DatasetMetadata base_metadata() {
  DatasetMetadata m;
  m.table_name = "T";
  m.encoding = "UTF-8";
  m.page_count = 1;
  m.page_size = 4096;
  m.row_count = 10;
  m.row_len = 16;
  m.compression = CompressionKind::Uncompressed;
  return m;
}

// Tags come in a fixed order: compression, encoding, size, width, content, then
// "categorical-heavy" when it applies, then the row word and the tier, so the tier sits at index 6
// or 7.
std::vector<std::string> tags_of(const DatasetMetadata& m, const std::vector<ColumnInfo>& cols,
                                 const SampleStats& sample = {}) {
  return build_structure_profile(m, layout_of(cols), sample).tags;
}

TEST(StructureProfile, CopiesFactsAndCountsColumns) {
  DatasetMetadata m = base_metadata();
  m.compression = CompressionKind::Rdc;
  m.row_count = 12345;
  m.page_count = 7;
  m.row_len = 100;
  SampleStats sample;
  sample.rows_sampled = 3;
  sample.string_cells = 9;
  sample.total_trimmed_string_len = 90;
  std::vector<ColumnInfo> cols = {
      column(LogicalType::String, 20),  column(LogicalType::Integer, 8),
      column(LogicalType::Float, 8),    column(LogicalType::Date, 4),
      column(LogicalType::DateTime, 8), column(LogicalType::Time, 6),
      column(LogicalType::Bytes, 40),   column(LogicalType::String, 3),
  };
  // 7 pages of 4096 bytes is 28672 bytes, which is tiny; row_len 100 is over 64 and so medium;
  // 12345 rows reach benchmark-standard. 63 equals the string and byte widths 20 + 3 + 40 and 34
  // the other five 8 + 8 + 4 + 8 + 6. Two string columns against one integer and one float do not
  // make it categorical-heavy.
  const StructureProfile p = build_structure_profile(m, layout_of(cols), sample);

  EXPECT_EQ(p.table_name, "T");
  EXPECT_EQ(p.encoding, "UTF-8");
  EXPECT_EQ(p.compression, "compressed-binary");
  EXPECT_EQ(p.row_count, 12345u);
  EXPECT_EQ(p.column_count, 8u);
  EXPECT_EQ(p.row_len, 100u);
  EXPECT_EQ(p.page_size, 4096u);
  EXPECT_EQ(p.page_count, 7u);
  EXPECT_EQ(p.logical_types, (LogicalTypeCounts{2, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(p.widths, (WidthStats{63, 40, 34, 8}));
  EXPECT_EQ(p.sample, sample);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"compressed-binary", "utf8", "tiny", "medium",
                                              "mixed", "correctness", "benchmark-standard"}));
}

TEST(StructureProfile, DataSetWithoutColumns) {
  DatasetMetadata m = base_metadata();
  m.row_count = 0;
  m.row_len = 64;
  m.encoding.reset();
  m.table_name.reset();
  // With no columns the content word is "empty", and with zero rows the row word is "empty" as
  // well; the missing name and encoding stay absent.
  const StructureProfile p = build_structure_profile(m, layout_of({}), SampleStats{});
  EXPECT_EQ(p.table_name, std::nullopt);
  EXPECT_EQ(p.encoding, std::nullopt);
  EXPECT_EQ(p.column_count, 0u);
  EXPECT_EQ(p.logical_types, LogicalTypeCounts{});
  EXPECT_EQ(p.widths, WidthStats{});
  EXPECT_EQ(p.temporal_formats, TemporalFormats{});
  EXPECT_EQ(p.tags, (std::vector<std::string>{"uncompressed", "encoding-unknown", "tiny", "narrow",
                                              "empty", "empty", "correctness-only"}));
  // row_len 64 is the last narrow value; one more byte makes it medium.
  m.row_len = 65;
  EXPECT_EQ(tags_of(m, {})[3], "medium");
}

TEST(StructureProfile, TemporalFormatsAreTrimmedCountedAndOrdered) {
  std::vector<ColumnInfo> cols;
  for (int i = 0; i < 2; ++i) cols.push_back(column(LogicalType::Date, 8, "DATE"));
  for (int i = 0; i < 2; ++i) cols.push_back(column(LogicalType::Date, 8, "MMDDYY"));
  for (int i = 0; i < 5; ++i) cols.push_back(column(LogicalType::Date, 8, "YYMMDD"));
  // Leading and trailing whitespace is trimmed, Unicode spaces included, so this and the next
  // column join the DATE count: 2 + 1 + 1 = 4.
  cols.push_back(column(LogicalType::Date, 8, "  DATE\t"));
  cols.push_back(column(LogicalType::Date, 8,
                        "\xE2\x80\x83"
                        "DATE\xC2\xA0"));                  // em space, nbsp
  cols.push_back(column(LogicalType::Date, 8, "   "));     // blank: not counted
  cols.push_back(column(LogicalType::Date, 8));            // none: not counted
  cols.push_back(column(LogicalType::Date, 8, "date"));    // case is kept
  cols.push_back(column(LogicalType::String, 8, "DATE"));  // not temporal
  cols.push_back(column(LogicalType::Float, 8, "DATE"));
  cols.push_back(column(LogicalType::DateTime, 8, "DATETIME"));
  cols.push_back(column(LogicalType::DateTime, 8, " E8601DT "));
  cols.push_back(column(LogicalType::Time, 8, "TIME"));
  cols.push_back(column(LogicalType::Time, 8, "TIME"));
  cols.push_back(column(LogicalType::Time, 8, ""));

  // 12 counts the Date columns with a non-blank format, whatever the format: 2 + 2 + 5, the two
  // trimmed DATE columns and "date". Each list runs by count, then by bytes when counts tie.
  const TemporalFormats f =
      build_structure_profile(base_metadata(), layout_of(cols), {}).temporal_formats;
  EXPECT_EQ(f.date_format_columns, 12u);
  EXPECT_EQ(f.date_formats,
            (std::vector<NameCount>{{"YYMMDD", 5}, {"DATE", 4}, {"MMDDYY", 2}, {"date", 1}}));
  EXPECT_EQ(f.datetime_format_columns, 2u);
  EXPECT_EQ(f.datetime_formats, (std::vector<NameCount>{{"DATETIME", 1}, {"E8601DT", 1}}));
  EXPECT_EQ(f.time_format_columns, 2u);
  EXPECT_EQ(f.time_formats, (std::vector<NameCount>{{"TIME", 2}}));
}

TEST(SortedCounts, OrdersByCountThenBytes) {
  EXPECT_TRUE(sorted_counts({}).empty());
  // A zero count is kept rather than dropped.
  EXPECT_EQ(sorted_counts({{"only", 0}}), (std::vector<NameCount>{{"only", 0}}));
  // Equal counts in byte order: upper case before lower, a prefix first, bytes >= 0x80 last.
  CountMap counts = {{"b", 2}, {"a", 1}, {"\xC3\xA9", 2}, {"B", 2}, {"bb", 2}, {"z", 9}};
  // z leads on count 9; the count-2 tie runs B (0x42), b, bb, then the name starting with byte
  // 0xC3; a comes last on count 1.
  EXPECT_EQ(
      sorted_counts(std::move(counts)),
      (std::vector<NameCount>{{"z", 9}, {"B", 2}, {"b", 2}, {"bb", 2}, {"\xC3\xA9", 2}, {"a", 1}}));
}

TEST(StructureTags, EncodingWords) {
  struct Case {
    std::optional<std::string> name;
    const char* tag;
    const char* word;
  };
  // Only the exact spelling "UTF-8" is utf8. Other case, no dash, a leading space and an empty
  // name are all legacy; only an absent name is unknown.
  const Case cases[] = {
      {"UTF-8", "utf8", "utf8"},
      {"utf-8", "legacy-encoding", "legacy"},
      {"UTF8", "legacy-encoding", "legacy"},
      {" UTF-8", "legacy-encoding", "legacy"},
      {"WINDOWS-1252", "legacy-encoding", "legacy"},
      {"", "legacy-encoding", "legacy"},
      {std::nullopt, "encoding-unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    EXPECT_EQ(encoding_tag(c.name), c.tag);
    EXPECT_EQ(encoding_class(c.name), c.word);
    DatasetMetadata m = base_metadata();
    m.encoding = c.name;
    EXPECT_EQ(tags_of(m, {})[1], c.tag);
  }
}

TEST(StructureTags, SizeClassBoundaries) {
  struct Case {
    std::uint32_t page_size;
    std::uint64_t page_count;
    const char* word;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The class follows page_size x page_count bytes: below 2^20 tiny, below 2^24 small, below 2^28
  // medium, below 2^30 large, else huge. 4096 x 256 is exactly 2^20 and 65536 x 16384 exactly
  // 2^30. A product past 64 bits still reads huge, while page size 0 gives 0 bytes and tiny even
  // at kMax pages.
  const Case cases[] = {
      {0, 0, "tiny"},
      {1, 1048575, "tiny"},
      {1, 1048576, "small"},
      {4096, 256, "small"},
      {1, 16777215, "small"},
      {1, 16777216, "medium"},
      {1, 268435455, "medium"},
      {1, 268435456, "large"},
      {1, 1073741823, "large"},
      {1, 1073741824, "huge"},
      {65536, 16384, "huge"},
      {1, kMax, "huge"},
      {2, kMax / 2, "huge"},
      {2, kMax / 2 + 1, "huge"},  // product beyond 64 bits
      {0xFFFFFFFFu, kMax, "huge"},
      {0, kMax, "tiny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page_size) + " x " + std::to_string(c.page_count));
    EXPECT_EQ(size_class(c.page_size, c.page_count), c.word);
    DatasetMetadata m = base_metadata();
    m.page_size = c.page_size;
    m.page_count = c.page_count;
    EXPECT_EQ(tags_of(m, {})[2], c.word);
  }
}

TEST(StructureTags, WidthClassBoundaries) {
  struct Case {
    std::uint64_t columns;
    std::uint32_t row_len;
    const char* word;
  };
  // Each bound covers both inputs: narrow needs at most 16 columns and a row_len of at most 64,
  // medium at most 64 and 256, wide at most 1024 and 4096. Going over either one moves the file up
  // a class.
  const Case cases[] = {
      {0, 0, "narrow"},
      {16, 64, "narrow"},
      {17, 64, "medium"},
      {16, 65, "medium"},
      {64, 256, "medium"},
      {65, 0, "wide"},
      {0, 257, "wide"},
      {64, 257, "wide"},
      {1024, 4096, "wide"},
      {1025, 0, "ultra-wide"},
      {0, 4097, "ultra-wide"},
      {1025, 64, "ultra-wide"},
      {0, 0xFFFFFFFFu, "ultra-wide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, row_len " + std::to_string(c.row_len));
    EXPECT_EQ(width_class(c.columns, c.row_len), c.word);
    DatasetMetadata m = base_metadata();
    m.row_len = c.row_len;
    EXPECT_EQ(tags_of(m, columns_of(c.columns, LogicalType::Float))[3], c.word);
  }
}

TEST(StructureTags, ContentClassAndCategorical) {
  struct Case {
    std::uint64_t string, bytes, integer, floats, temporal;
    SampleStats sample;
    const char* content;
    bool categorical;
  };
  const SampleStats none{};
  SampleStats avg4{};
  avg4.string_cells = 4;
  avg4.total_trimmed_string_len = 16;
  SampleStats avg401{};
  avg401.string_cells = 100;
  avg401.total_trimmed_string_len = 401;
  // The cases give string-heavy when 7 of 10 columns are string or bytes and mixed at 6 of 10;
  // integer, float and temporal columns all count toward numeric-heavy. Categorical-heavy needs
  // String columns (Bytes excluded) to outnumber integer and float columns together: 6S 4I
  // qualifies, 6S 3I 3F does not. It also needs a sampled average trimmed length of at most 4: 16
  // over 4 cells passes, 401 over 100 fails, and no cells does not block it.
  const Case cases[] = {
      {7, 0, 3, 0, 0, none, "string-heavy", true},
      {4, 3, 0, 3, 0, none, "string-heavy", true},
      {0, 7, 3, 0, 0, none, "string-heavy", false},  // Bytes never make a file categorical
      {6, 0, 4, 0, 0, none, "mixed", true},
      {3, 0, 0, 0, 7, none, "numeric-heavy", true},  // temporal columns do not outweigh strings
      {0, 0, 3, 2, 2, none, "numeric-heavy", false},
      {6, 0, 3, 3, 0, none, "mixed", false},
      {6, 6, 0, 0, 0, none, "string-heavy", true},
      {6, 0, 0, 0, 6, none, "mixed", true},
      {3, 0, 1, 1, 0, none, "mixed", true},
      {3, 0, 1, 1, 0, avg4, "mixed", true},
      {3, 0, 1, 1, 0, avg401, "mixed", false},
      {2, 0, 1, 1, 0, none, "mixed", false},
      {0, 3, 0, 0, 0, none, "string-heavy", false},
      {1, 0, 0, 0, 0, avg401, "string-heavy", false},
  };
  for (const Case& c : cases) {
    std::vector<ColumnInfo> cols = columns_of(c.string, LogicalType::String);
    auto add = [&](std::uint64_t n, LogicalType t) {
      for (std::uint64_t i = 0; i < n; ++i) cols.push_back(column(t));
    };
    add(c.bytes, LogicalType::Bytes);
    add(c.integer, LogicalType::Integer);
    add(c.floats, LogicalType::Float);
    // Temporal columns cycle Date, DateTime, Time, so all three kinds show up once there are three
    // or more.
    for (std::uint64_t i = 0; i < c.temporal; ++i) {
      const LogicalType t[] = {LogicalType::Date, LogicalType::DateTime, LogicalType::Time};
      cols.push_back(column(t[i % 3]));
    }
    SCOPED_TRACE(::testing::Message()
                 << c.string << "S " << c.bytes << "B " << c.integer << "I " << c.floats << "F "
                 << c.temporal << "T, cells " << c.sample.string_cells);
    const StructureProfile p = build_structure_profile(base_metadata(), layout_of(cols), c.sample);
    // Index 5 holds categorical-heavy when present, which moves the row word and the tier one
    // place on, hence 8 tags instead of 7.
    EXPECT_EQ(p.tags[4], c.content);
    EXPECT_EQ(content_class(p.logical_types, p.column_count), c.content);
    EXPECT_EQ(p.tags[5] == "categorical-heavy", c.categorical);
    EXPECT_EQ(p.tags.size(), c.categorical ? 8u : 7u);
  }
}

TEST(StructureTags, RowsAndTier) {
  struct Case {
    std::uint64_t pages, rows, columns;
    const char* rows_tag;
    const char* tier;
  };
  // The tier is benchmark-macro from 4096 pages or 1024 columns, benchmark-standard from 64 pages,
  // 10000 rows or 16 columns, and correctness-only below all three; one less on a bound drops a
  // tier. Rows alone pick "empty" or "correctness".
  const Case cases[] = {
      {63, 9999, 15, "correctness", "correctness-only"},
      {64, 9999, 15, "correctness", "benchmark-standard"},
      {63, 10000, 15, "correctness", "benchmark-standard"},
      {63, 9999, 16, "correctness", "benchmark-standard"},
      {4095, 0, 1023, "empty", "benchmark-standard"},
      {4096, 0, 0, "empty", "benchmark-macro"},
      {0, 0, 1024, "empty", "benchmark-macro"},
      {0, 0, 0, "empty", "correctness-only"},
      {1, 1, 0, "correctness", "correctness-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.pages << " pages, " << c.rows << " rows, " << c.columns << " columns");
    DatasetMetadata m = base_metadata();
    m.page_count = c.pages;
    m.page_size = 1;
    m.row_count = c.rows;
    // Integer columns never make a file categorical-heavy, so the list stays at 7 tags with the
    // row word at index 5.
    const std::vector<std::string> tags = tags_of(m, columns_of(c.columns, LogicalType::Integer));
    ASSERT_EQ(tags.size(), 7u);
    EXPECT_EQ(tags[5], c.rows_tag);
    EXPECT_EQ(tags[6], c.tier);
    EXPECT_EQ(tier_tag(c.pages, c.rows, c.columns), c.tier);
  }
}

TEST(StructureTags, CompressionWordLeadsTags) {
  struct Case {
    CompressionKind kind;
    const char* word;
  };
  // Rle is "compressed" and Rdc "compressed-binary"; the same word fills the profile's compression
  // field and leads the tags.
  const Case cases[] = {{CompressionKind::Uncompressed, "uncompressed"},
                        {CompressionKind::Rle, "compressed"},
                        {CompressionKind::Rdc, "compressed-binary"},
                        {CompressionKind::Unknown, "compressed-unknown"}};
  for (const Case& c : cases) {
    DatasetMetadata m = base_metadata();
    m.compression = c.kind;
    const StructureProfile p = build_structure_profile(m, layout_of({}), {});
    EXPECT_EQ(p.compression, c.word);
    EXPECT_EQ(p.tags.front(), c.word);
  }
}

}  // namespace
}  // namespace profiler
