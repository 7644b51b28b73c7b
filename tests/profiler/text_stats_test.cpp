/*
 * Tests string-column text statistics in three layers: the row visitor that counts each text cell,
 * the report that groups per-column stats by width and ranks columns, and sampling that reads the
 * first rows of a real data set file. The visitor updates a vector of StringColumnStats in place,
 * make_text_stats_report folds that vector into width buckets and two top lists, and
 * write_text_stats_report prints the result as JSON. Sampling tests build small data set images,
 * write them to scratch files and open them, so their counts follow the recipe's rows, pages and
 * encoding.
 */
#include "text_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dataset.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

using sas7bdat::ValueRef;

// Builds stats where every sampled cell is ASCII and the longest length equals the total, so tests
// that need other ASCII counts or names set them afterwards.
StringColumnStats column(std::uint64_t index, std::uint64_t non_empty, std::uint64_t empty,
                         std::uint64_t total_len = 0, std::uint32_t width = 8) {
  StringColumnStats s;
  s.name = "C" + std::to_string(index);
  s.index = index;
  s.width = width;
  s.sampled = non_empty + empty;
  s.empty = empty;
  s.non_empty = non_empty;
  s.ascii = s.sampled;
  s.total_trimmed_len = total_len;
  s.max_trimmed_len = total_len;
  return s;
}

// Column indexes in list order, so a ranking compares as a plain vector.
std::vector<std::uint64_t> indices_of(const std::vector<StringColumnRow>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rows) out.push_back(r.index);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Counting delivered texts.

TEST(TextStatsVisitor, CountsLengthsEmptinessAndAscii) {
  struct Case {
    std::string text;
    std::uint64_t empty, non_empty, ascii, len;
  };
  // Lengths are bytes, not characters, and leading blanks count; an empty text still counts as
  // ASCII, and 0x7F is the highest byte that does.
  const Case cases[] = {
      {"", 1, 0, 1, 0},
      {"abc", 0, 1, 1, 3},
      {"  a", 0, 1, 1, 3},            // leading blanks count
      {"\xC3\xA9", 0, 1, 0, 2},       // U+00E9 is two UTF-8 bytes
      {"x\xE3\x81\x82", 0, 1, 0, 4},  // U+3042 is three
      {std::string(9, 'a') + "\x7F", 0, 1, 1, 10},
      {std::string(9, 'a') + "\x80", 0, 1, 0, 10},
  };
  for (const auto& c : cases) {
    std::vector<StringColumnStats> stats(1);
    const std::vector<ValueRef> row = {ValueRef::str(c.text)};
    EXPECT_EQ(text_stats_row_visitor(stats, row), sas7bdat::VisitFlow::Continue);
    const StringColumnStats& s = stats[0];
    EXPECT_EQ(s.sampled, 1u) << c.text;
    EXPECT_EQ(s.empty, c.empty) << c.text;
    EXPECT_EQ(s.non_empty, c.non_empty) << c.text;
    EXPECT_EQ(s.ascii, c.ascii) << c.text;
    EXPECT_EQ(s.total_trimmed_len, c.len) << c.text;
    EXPECT_EQ(s.max_trimmed_len, c.len) << c.text;
  }
}

// Values pair with stats by position: a row shorter than the stats leaves later columns untouched,
// and values past the last stats entry are ignored.
TEST(TextStatsVisitor, PairsByPositionAndSkipsValuesThatAreNotTexts) {
  std::vector<StringColumnStats> stats(3);
  const std::vector<ValueRef> rows[] = {
      {ValueRef::str("abcd"), ValueRef::null(), ValueRef::str("")},
      {ValueRef::str("ab"), ValueRef::float64(1.0)},  // shorter than the list
      {ValueRef::str(""), ValueRef::str("x"), ValueRef::str("y"), ValueRef::str("extra")},
  };
  for (const auto& row : rows) text_stats_row_visitor(stats, row);

  // Column 0 saw "abcd", "ab" and "": 3 cells, 6 bytes in all, longest 4, one empty.
  EXPECT_EQ(stats[0].sampled, 3u);
  EXPECT_EQ(stats[0].total_trimmed_len, 6u);
  EXPECT_EQ(stats[0].max_trimmed_len, 4u);
  EXPECT_EQ(stats[0].empty, 1u);
  EXPECT_EQ(stats[1].sampled, 1u);  // a null and a number are not counted
  EXPECT_EQ(stats[1].non_empty, 1u);
  // Column 2 saw "" and "y"; the float in the second row was skipped and the third row's "extra"
  // had no column.
  EXPECT_EQ(stats[2].sampled, 2u);
  EXPECT_EQ(stats[2].empty, 1u);
  EXPECT_EQ(stats[2].total_trimmed_len, 1u);
}

// ---------------------------------------------------------------------------------------------
// The report step.

TEST(TextStatsReport, BucketsComeOutInAscendingWidthWithTheirSums) {
  std::vector<StringColumnStats> stats = {column(0, 3, 1, 30, 200), column(1, 2, 2, 4, 8),
                                          column(2, 4, 0, 8, 16), column(3, 1, 3, 9, 8)};
  stats[3].ascii = 2;
  // Widths 200, 8, 16 and 8 give three buckets sorted by width.
  const TextStatsReport r = make_text_stats_report("f", stats, 4, 20);
  ASSERT_EQ(r.width_buckets.size(), 3u);
  // Columns 1 and 3 share width 8: 4 + 4 sampled cells, 2 + 3 empty, ASCII 4 + 2, lengths 4 + 9;
  // the average divides by all 8 sampled cells, empty ones included, and the maximum is the larger
  // column maximum.
  EXPECT_EQ(r.width_buckets[0], (WidthBucketRow{.width = 8,
                                                .columns = 2,
                                                .sampled_cells = 8,
                                                .empty_cells = 5,
                                                .non_empty_cells = 3,
                                                .empty_ratio = 5.0 / 8.0,
                                                .ascii_ratio = 6.0 / 8.0,
                                                .avg_trimmed_len = 13.0 / 8.0,
                                                .max_trimmed_len = 9}));
  EXPECT_EQ(r.width_buckets[1].width, 16u);
  EXPECT_EQ(r.width_buckets[2].width, 200u);
  // Column 0 alone: 30 bytes over 4 sampled cells.
  EXPECT_EQ(r.width_buckets[2].avg_trimmed_len, 7.5);
  EXPECT_EQ(r.total_string_columns, 4u);
  // Sixteen is 4 columns of 4 sampled cells; sample_rows is the value passed in, not a count.
  EXPECT_EQ(r.total_string_cells, 16u);
  EXPECT_EQ(r.sample_rows, 4u);
}

TEST(TextStatsReport, RanksBothOrdersWithTiesAndCutsToTop) {
  struct Case {
    const char* what;
    std::vector<StringColumnStats> stats;
    std::uint64_t top;
    std::vector<std::uint64_t> by_non_empty;
    std::vector<std::uint64_t> by_empty;
  };
  const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  // By non-empty count the order is descending count, then larger total length, then lower index.
  // By empty count, ties go by index alone: in the second case, column 3's length of 99 does not
  // put it ahead of column 1.
  const Case cases[] = {
      {"non-empty ties broken by length, then index",
       {column(4, 5, 0, 10), column(1, 5, 0, 10), column(2, 5, 0, 11), column(0, 6, 0, 1)},
       all,
       {0, 2, 1, 4},
       {0, 1, 2, 4}},
      {"empty ties broken by index only",
       {column(3, 9, 2, 99), column(1, 0, 2, 0), column(2, 1, 5, 1)},
       all,
       {3, 2, 1},
       {2, 1, 3}},
      {"top 0 gives empty lists", {column(0, 1, 1), column(1, 2, 2)}, 0, {}, {}},
      {"top cuts each order separately",
       {column(0, 1, 9), column(1, 9, 1), column(2, 5, 5)},
       2,
       {1, 2},
       {0, 2}},
      {"top above the column count keeps every column",
       {column(0, 1, 0), column(1, 2, 0)},
       3,
       {1, 0},
       {0, 1}},
      {"no string columns", {}, 20, {}, {}},
  };
  // Each case also checks that total_string_columns counts every column given, however many the
  // top lists keep.
  for (const auto& c : cases) {
    const TextStatsReport r = make_text_stats_report("f", c.stats, 10, c.top);
    EXPECT_EQ(indices_of(r.top_columns_by_non_empty), c.by_non_empty) << c.what;
    EXPECT_EQ(indices_of(r.top_columns_by_empty), c.by_empty) << c.what;
    EXPECT_EQ(r.total_string_columns, c.stats.size()) << c.what;
  }
}

TEST(TextStatsReport, SortsAreStableAndInPlace) {
  std::vector<StringColumnStats> stats = {column(2, 1, 1, 5), column(0, 1, 3, 5),
                                          column(1, 2, 1, 0)};
  // Columns 0 and 2 tie at one non-empty cell and 5 bytes, so index puts 0 before 2, behind column
  // 1's two cells.
  sort_top_by_non_empty(stats);
  EXPECT_EQ(stats[0].index, 1u);
  EXPECT_EQ(stats[1].index, 0u);
  EXPECT_EQ(stats[2].index, 2u);
  // Starting from 1, 0, 2: column 0 has 3 empty cells; columns 1 and 2 tie at one, and index puts
  // 1 first.
  sort_top_by_empty(stats);
  EXPECT_EQ(stats[0].index, 0u);
  EXPECT_EQ(stats[1].index, 1u);
  EXPECT_EQ(stats[2].index, 2u);
}

TEST(TextStatsReport, WritesTheDocumentWithUnroundedRatios) {
  StringColumnStats a = column(5, 2, 1, 7, 12);
  a.name = "quote\"tab\t";
  a.ascii = 2;
  // 2048 empty cells make the width 3 bucket's empty and ASCII ratios exactly 1.0.
  StringColumnStats b = column(2, 0, 2048, 0, 3);  // every sampled cell empty
  StringColumnStats c = column(0, 0, 0, 0, 12);    // nothing sampled
  // Column c shares width 12 with a, so that bucket counts 2 columns but only a's 3 cells: 1/3
  // empty, 2/3 ASCII, 7/3 bytes on average.
  const std::vector<StringColumnStats> stats = {c, b, a};
  // Top 1 keeps column a for non-empty and column b for empty.
  const std::string doc =
      write_text_stats_report(make_text_stats_report("dir/x.sas7bdat", stats, 2048, 1));
  // Ratios use shortest round-trip digits, so 7/3 ends in 5; whole ratios print with .0, and the
  // name's quote and tab are written as JSON escapes.
  const std::string expected = R"({
  "fixture": "dir/x.sas7bdat",
  "sample_rows": 2048,
  "total_string_columns": 3,
  "total_string_cells": 2051,
  "width_buckets": [
    {
      "width": 3,
      "columns": 1,
      "sampled_cells": 2048,
      "empty_cells": 2048,
      "non_empty_cells": 0,
      "empty_ratio": 1.0,
      "ascii_ratio": 1.0,
      "avg_trimmed_len": 0.0,
      "max_trimmed_len": 0
    },
    {
      "width": 12,
      "columns": 2,
      "sampled_cells": 3,
      "empty_cells": 1,
      "non_empty_cells": 2,
      "empty_ratio": 0.3333333333333333,
      "ascii_ratio": 0.6666666666666666,
      "avg_trimmed_len": 2.3333333333333335,
      "max_trimmed_len": 7
    }
  ],
  "top_columns_by_non_empty": [
    {
      "index": 5,
      "name": "quote\"tab\t",
      "width": 12,
      "sampled_cells": 3,
      "empty_cells": 1,
      "non_empty_cells": 2,
      "empty_ratio": 0.3333333333333333,
      "ascii_ratio": 0.6666666666666666,
      "avg_trimmed_len": 2.3333333333333335,
      "max_trimmed_len": 7
    }
  ],
  "top_columns_by_empty": [
    {
      "index": 2,
      "name": "C2",
      "width": 3,
      "sampled_cells": 2048,
      "empty_cells": 2048,
      "non_empty_cells": 0,
      "empty_ratio": 1.0,
      "ascii_ratio": 1.0,
      "avg_trimmed_len": 0.0,
      "max_trimmed_len": 0
    }
  ]
})";
  EXPECT_EQ(doc, expected);
}

TEST(TextStatsReport, NothingSampledWritesZeroRatiosAndEveryWidth) {
  const std::vector<StringColumnStats> stats = {column(0, 0, 0, 0, 8), column(1, 0, 0, 0, 8),
                                                column(2, 0, 0, 0, 1)};
  // With nothing sampled, the buckets still list each width with its column count, and every ratio
  // and average stays zero instead of dividing by zero.
  const TextStatsReport r = make_text_stats_report("f", stats, 0, 0);
  ASSERT_EQ(r.width_buckets.size(), 2u);
  EXPECT_EQ(r.width_buckets[0], (WidthBucketRow{.width = 1, .columns = 1}));
  EXPECT_EQ(r.width_buckets[1], (WidthBucketRow{.width = 8, .columns = 2}));
  EXPECT_EQ(r.total_string_cells, 0u);

  // Empty lists print inline as [].
  const std::string doc = write_text_stats_report(make_text_stats_report("f", {}, 0, 5));
  EXPECT_EQ(doc, R"({
  "fixture": "f",
  "sample_rows": 0,
  "total_string_columns": 0,
  "total_string_cells": 0,
  "width_buckets": [],
  "top_columns_by_non_empty": [],
  "top_columns_by_empty": []
})");
}

// ---------------------------------------------------------------------------------------------
// Sampling a data set.

using sastest::Column;
using sastest::DatasetRecipe;
using sastest::numeric;
using sastest::Row;

// A column of a type code that is neither numeric nor text: read as raw bytes.
Column bytes_column(std::string name, std::uint32_t width) {
  Column c = sastest::string(std::move(name), width);
  c.type_code = 3;
  return c;
}

// The name picks the scratch directory the image is written to before it is opened.
sas7bdat::Dataset open_image(const sastest::Bytes& image, const std::string& name) {
  const auto path = sastest::scratch_dir("text_stats_" + name) / "data.sas7bdat";
  sastest::write_file(path, image);
  auto opened = sas7bdat::open_dataset(path.string());
  EXPECT_TRUE(opened) << opened.error().display();
  return std::move(*opened);
}

// The window is the first 10 of 50 rows on pages of 7, so it crosses a page boundary.
TEST(TextStatsSample, CountsOnlyStringColumnsOfTheWindow) {
  DatasetRecipe recipe;
  recipe.columns = {numeric("N0"), bytes_column("RAW", 4), sastest::string("S2", 6),
                    numeric("N3"), numeric("N4"),          sastest::string("S5", 3)};
  for (int i = 0; i < 50; ++i) {
    recipe.rows.push_back(Row{double(i), std::string("zz"), std::string(i % 2 ? " ab" : ""), 0.0,
                              0.0, std::string(i < 3 ? "\x00\x00\x00" : "xyz", 3)});
  }
  recipe.rows_per_page = 7;
  const auto dataset = open_image(sastest::build_dataset(recipe), "window");

  // The sample size is the request capped by the row count.
  EXPECT_EQ(text_sample_size(10, *dataset.metadata), 10u);
  EXPECT_EQ(text_sample_size(1000, *dataset.metadata), 50u);
  auto stats = sample_string_columns(dataset, 10);
  ASSERT_TRUE(stats) << stats.error().display();
  // Only the two string columns get stats; the numeric columns and the RAW column do not.
  ASSERT_EQ(stats->size(), 2u);
  const StringColumnStats& s2 = (*stats)[0];
  EXPECT_EQ(s2.name, "S2");
  EXPECT_EQ(s2.index, 2u);
  EXPECT_EQ(s2.width, 6u);
  EXPECT_EQ(s2.sampled, 10u);
  // Odd rows hold " ab" and even rows are empty: 5 empty cells and 5 times 3 bytes.
  EXPECT_EQ(s2.empty, 5u);
  EXPECT_EQ(s2.ascii, 10u);
  EXPECT_EQ(s2.total_trimmed_len, 15u);  // the leading blank is kept
  EXPECT_EQ(s2.max_trimmed_len, 3u);
  const StringColumnStats& s5 = (*stats)[1];
  EXPECT_EQ(s5.index, 5u);
  EXPECT_EQ(s5.empty, 3u);  // cells of NUL bytes are empty
  // Rows 0 to 2 are empty; rows 3 to 9 hold xyz: 7 times 3 bytes.
  EXPECT_EQ(s5.total_trimmed_len, 21u);

  // A zero sample still lists both columns, with nothing counted.
  auto none = sample_string_columns(dataset, 0);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 2u);
  EXPECT_EQ((*none)[0].sampled, 0u);
}

TEST(TextStatsSample, LengthsAreBytesOfTheDecodedTextInEachEncoding) {
  struct Case {
    const char* what;
    std::uint8_t charset;
    std::string cell;
    std::uint64_t len;
    bool ascii;
  };
  // Each cell is decoded before counting, so lengths are UTF-8 bytes of the decoded text: one
  // stored byte can become 2 or 3, and an invalid byte becomes a 3-byte replacement.
  const Case cases[] = {
      {"UTF-8", 20, "\xC3\xA9t\xC3\xA9", 5, false},
      {"WINDOWS-1252 e acute", 62, "\xE9", 2, false},
      {"WINDOWS-1252 euro sign", 62, "\x80", 3, false},
      {"ISO-8859-1 ASCII", 29, "plain", 5, true},
      {"EUC-JP hiragana a", 134, "\xA4\xA2", 3, false},
      {"invalid UTF-8 is replaced", 20, "\xFF", 3, false},
  };
  for (const auto& c : cases) {
    sastest::HeaderOptions header;
    header.charset_code = c.charset;
    const auto image = sastest::simple_dataset({sastest::string("S", 8), numeric("N")},
                                               {{c.cell, 1.0}, {std::string(), 2.0}}, header);
    const auto dataset = open_image(image, "enc");
    auto stats = sample_string_columns(dataset, 2048);
    ASSERT_TRUE(stats) << c.what << ": " << stats.error().display();
    ASSERT_EQ(stats->size(), 1u) << c.what;
    const StringColumnStats& s = (*stats)[0];
    EXPECT_EQ(s.sampled, 2u) << c.what;
    EXPECT_EQ(s.non_empty, 1u) << c.what;
    EXPECT_EQ(s.total_trimmed_len, c.len) << c.what;
    // The empty second cell always counts as ASCII, so ascii is 2 only when the decoded cell is
    // ASCII too.
    EXPECT_EQ(s.ascii, c.ascii ? 2u : 1u) << c.what;
  }
}

TEST(TextStatsSample, DataSetWithoutStringColumnsStillDecodesTheWindow) {
  const auto dataset = open_image(
      sastest::simple_dataset({numeric("A"), bytes_column("RAW", 4)}, {{1.0, std::string("ab")}}),
      "none");
  auto stats = sample_string_columns(dataset, 5);
  ASSERT_TRUE(stats) << stats.error().display();
  // With no string columns the result is empty, not an error.
  EXPECT_TRUE(stats->empty());
}

TEST(TextStatsSample, CountsTheRowsDeliveredWhenFewerThanDeclared) {
  DatasetRecipe recipe;
  recipe.columns = {sastest::string("S", 4)};
  recipe.rows = {{std::string("a")}, {std::string("b")}, {std::string("c")}};
  // The header declares 10 rows, but only 3 are written.
  recipe.total_rows = 10;
  const auto dataset = open_image(sastest::build_dataset(recipe), "short");
  // The size follows the declared count, while sampling counts only the 3 rows actually read.
  EXPECT_EQ(text_sample_size(2048, *dataset.metadata), 10u);
  auto stats = sample_string_columns(dataset, 10);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ((*stats)[0].sampled, 3u);
}

TEST(TextStatsSample, FailsWithTheReaderErrors) {
  // A row length shorter than the columns: the String column's cell lies past the row.
  DatasetRecipe short_rows;
  short_rows.columns = {numeric("A"), sastest::string("S", 8)};
  short_rows.rows = {{1.0, std::string("abc")}};
  // The row is 12 bytes, shorter than the two columns need, so reading the string cell fails.
  short_rows.row_length = 12;
  const auto dataset = open_image(sastest::build_dataset(short_rows), "fail");
  auto stats = sample_string_columns(dataset, 1);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), "unsupported: column slice exceeds row bounds");

  // Without columns no projection can be built, so the visit fails even when asked to sample 0
  // rows.
  DatasetRecipe no_columns;
  no_columns.write_column_size = false;
  const auto empty = open_image(sastest::build_dataset(no_columns), "nocolumns");
  auto refused = sample_string_columns(empty, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "projection error: cannot build a projection without parsed columns");
}

}  // namespace
}  // namespace profiler
