/*
 * Tests the fixture-record layer of the profiler: how a row sample is split into head, middle and
 * tail windows, how a path yields its source group, file name and size, how a row visitor tallies
 * sampled cells into SampleStats, and how build_fixture_record turns a file on disk into a
 * profiled record or an error record. The later tests write real data sets into scratch
 * directories with the test-support writer. They then check each record's facts and sample against
 * counts worked out from the recipe. Error cases cover a broken compressed row inside and outside
 * the windows, a file that is not a data set, a missing file and an unreadable walk entry.
 */
#include "fixture_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/sas_compress.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

using sas7bdat::ColumnInfo;
using sas7bdat::LogicalType;
using sas7bdat::ValueRef;

// The expected windows follow one rule. When every row fits, or fewer than 4 rows are sampled, a
// single head window is used. Otherwise the head holds sample/3 rows, the middle holds the same
// count starting at (rows - head)/2, and the tail takes the rest. For 1000 rows and 256 sampled:
// head 85, middle starts at 915/2 = 457, and the tail is the last 256 - 170 = 86 rows.
TEST(SampleWindows, SpreadsTheSampleOverHeadMiddleAndTail) {
  struct Case {
    std::uint64_t row_count;
    std::uint64_t sample_rows;
    std::vector<SampleWindow> windows;
  };
  // The UINT64_MAX case checks that the middle start, (MAX - 2)/2 = MAX/2 - 1, is reached without
  // overflow. Zero rows or a zero sample gives no windows at all.
  const Case cases[] = {
      {100, 256, {{0, 100}}},
      {256, 256, {{0, 256}}},
      {1000, 3, {{0, 3}}},
      {1000, 1, {{0, 1}}},
      {1000, 256, {{0, 85}, {457, 542}, {914, 1000}}},
      {257, 256, {{0, 85}, {86, 171}, {171, 257}}},
      {1000, 4, {{0, 1}, {499, 500}, {998, 1000}}},
      {5, 4, {{0, 1}, {2, 3}, {3, 5}}},
      {UINT64_MAX,
       6,
       {{0, 2}, {UINT64_MAX / 2 - 1, UINT64_MAX / 2 + 1}, {UINT64_MAX - 2, UINT64_MAX}}},
      {0, 256, {}},
      {100, 0, {}},
  };
  // Besides matching the table exactly, every result must keep the window invariants, so a change
  // to the table cannot hide a broken window.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row_count << " rows, " << c.sample_rows << " sampled");
    const std::vector<SampleWindow> windows = sample_windows(c.row_count, c.sample_rows);
    EXPECT_EQ(windows, c.windows);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      EXPECT_LT(windows[i].first, windows[i].second);
      if (i > 0) {
        // Adjacent windows may touch but not overlap; the 257-row case has {86, 171} followed by
        // {171, 257}.
        EXPECT_LE(windows[i - 1].second, windows[i].first);
      }
      total += windows[i].second - windows[i].first;
    }
    // The windows together hold exactly min(rows, sample) rows, so a sample larger than the file
    // reads each row once.
    EXPECT_EQ(total, std::min(c.row_count, c.sample_rows));
  }
}

// Only the first "raw_data" component counts, matched case-sensitively, and the group is the
// component after it; without one, the parent directory is used, or "root" when there is none.
// Bytes that are not UTF-8 come back as the replacement character U+FFFD (EF BF BD).
TEST(FixturePaths, SourceGroupAndFileName) {
  struct Case {
    const char* path;
    const char* group;
    const char* file_name;
  };
  const Case cases[] = {
      {"corpus/raw_data/survey/demo.sas7bdat", "survey", "demo.sas7bdat"},
      {"corpus/raw_data/survey/deep/demo.sas7bdat", "survey", "demo.sas7bdat"},
      {"corpus/raw_data", "raw_data", "raw_data"},
      {"corpus/raw_data/", "raw_data", "raw_data"},
      {"corpus/Raw_Data/x/demo.sas7bdat", "x", "demo.sas7bdat"},
      {"a/raw_data/b/raw_data/c/d.sas7bdat", "b", "d.sas7bdat"},
      {"data/y/demo.sas7bdat", "y", "demo.sas7bdat"},
      {"demo.sas7bdat", "root", "demo.sas7bdat"},
      {"/demo.sas7bdat", "root", "demo.sas7bdat"},
      {"./demo.sas7bdat", "root", "demo.sas7bdat"},
      {"a/../demo.sas7bdat", "root", "demo.sas7bdat"},
      {"raw_data/../demo.sas7bdat", "..", "demo.sas7bdat"},
      {"dir/sub/", "dir", "sub"},
      {"dir//sub//x.sas7bdat", "sub", "x.sas7bdat"},
      {"dir/..", "dir", ""},
      {"dir/.", "root", "dir"},
      {".", "root", ""},
      {"/", "root", ""},
      {"", "root", ""},
      {"d\xff/f\xfe.sas7bdat", "d\xEF\xBF\xBD", "f\xEF\xBF\xBD.sas7bdat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(source_group_for(c.path), c.group);
    // Both numeric fields are 7, so size_bytes is 7 whichever of them file_facts reports.
    const FileFacts facts = file_facts(WorkItem{c.path, 7, 7, std::nullopt});
    EXPECT_EQ(facts.source_group, c.group);
    EXPECT_EQ(facts.file_name, c.file_name);
    EXPECT_EQ(facts.size_bytes, 7u);
  }
  // The path itself is converted as well, not only the group and file name.
  EXPECT_EQ(file_facts(WorkItem{"d\xff/a", 0, 1, std::nullopt}).path, "d\xEF\xBF\xBD/a");
}

// The columns take one of each logical type, so the first two are string-like and the other five
// are numeric-like.
TEST(SampleRowVisitor, CountsCellsByColumnTypeAndValue) {
  std::vector<ColumnInfo> columns(7);
  const LogicalType types[] = {LogicalType::String, LogicalType::Bytes, LogicalType::Integer,
                               LogicalType::Float,  LogicalType::Date,  LogicalType::DateTime,
                               LogicalType::Time};
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].logical_type = types[i];

  // The first two bytes are ASCII; 0x80 is not, so the three-byte slice counts as a non-ASCII
  // cell.
  const std::uint8_t raw[] = {0x41, 0x20, 0x80};
  SampleStats stats;
  // The visitor writes its tallies into stats, which is read only after all rows have been
  // visited.
  SampleRowVisitor visitor = sample_row_visitor(stats, columns);
  const std::vector<std::vector<ValueRef>> rows = {
      // An empty text, empty bytes and missing values of every numeric-like kind.
      {ValueRef::str(""), ValueRef::bytes({}), ValueRef::null(), ValueRef::null(), ValueRef::null(),
       ValueRef::null(), ValueRef::null()},
      // é is two bytes of UTF-8; untrimmed bytes count as stored.
      {ValueRef::str("\xC3\xA9"), ValueRef::bytes(std::span(raw, 2)), ValueRef::int32(1),
       ValueRef::float64(2.5), ValueRef::date({3}), ValueRef::date_time({4}), ValueRef::time({5})},
      // A value that does not match its column's type is not a string-like cell.
      {ValueRef::null(), ValueRef::str("text"), ValueRef::int64(7), ValueRef::float64(NAN),
       ValueRef::float64(1.0), ValueRef::null(), ValueRef::time({0})},
      {ValueRef::str("abc"), ValueRef::bytes(std::span(raw, 3)), ValueRef::int32(0),
       ValueRef::float64(0.0), ValueRef::null(), ValueRef::null(), ValueRef::null()},
  };
  // None of these rows makes the visitor stop early.
  for (const auto& row : rows) EXPECT_EQ(visitor(row), sas7bdat::VisitFlow::Continue);

  SampleStats expected;
  expected.rows_sampled = 4;
  // Two per row except the third, whose String column holds null and whose Bytes column holds
  // text.
  expected.string_cells = 6;
  expected.empty_string_cells = 2;
  expected.ascii_string_cells = 4;  // "", empty bytes, {41 20}, "abc"
  expected.non_ascii_string_cells = 2;
  expected.total_trimmed_string_len = 0 + 0 + 2 + 2 + 3 + 3;
  expected.max_trimmed_string_len = 3;
  // Five numeric-like columns × 4 rows; the count goes by column type, so a float64 stored in the
  // Date column still counts.
  expected.numeric_like_cells = 20;
  // A NaN float is a number, not a missing value: only Null counts.
  expected.null_numeric_like_cells = 5 + 1 + 3;
  EXPECT_EQ(stats, expected);
}

// ---------------------------------------------------------------------------------------------
// Whole files written by the test-support writer.

sastest::DatasetRecipe numbered_rows(std::uint64_t count) {
  // Ids run 0..count-1. The name is empty when i % 5 == 0 and the date is missing when i % 10 ==
  // 0, so 100 rows give 20 empty names and 10 missing dates.
  sastest::DatasetRecipe table;
  table.header.table_name = "NUMBERED";
  table.columns = {sastest::numeric("id"), sastest::string("name", 12),
                   sastest::numeric("when", "DATE9.")};
  for (std::uint64_t i = 0; i < count; ++i) {
    const double when = i % 10 == 0 ? sastest::sas_missing() : static_cast<double>(i);
    table.rows.push_back({static_cast<double>(i), std::string(i % 5 == 0 ? "" : "row"), when});
  }
  return table;
}

// The scratch directory is named fixture_record_<name>, and that name becomes the record's source
// group.
std::filesystem::path write_table(const std::string& name, const sastest::DatasetRecipe& table) {
  const auto path = sastest::scratch_dir("fixture_record_" + name) / (name + ".sas7bdat");
  sastest::write_file(path, sastest::build_dataset(table));
  return path;
}

TEST(BuildFixtureRecord, ProfilesAFileWithItsSample) {
  const auto path = write_table("hundred", numbered_rows(100));
  const FixtureRecord record = build_fixture_record(work_item_for(path), kDefaultSampleRows);

  EXPECT_EQ(record.path, path.native());
  EXPECT_EQ(record.file_name, "hundred.sas7bdat");
  EXPECT_EQ(record.source_group, "fixture_record_hundred");
  EXPECT_EQ(record.size_bytes, std::filesystem::file_size(path));
  ASSERT_TRUE(record.outcome.is_profiled()) << *record.outcome.error();
  const StructureProfile& p = *record.outcome.profile();
  EXPECT_EQ(p.table_name, "NUMBERED");
  EXPECT_EQ(p.row_count, 100u);
  EXPECT_EQ(p.column_count, 3u);
  // Only the "when" column carries a DATE9. format, so one column is a date.
  EXPECT_EQ(p.logical_types.date, 1u);
  SampleStats expected;
  expected.rows_sampled = 100;
  expected.string_cells = 100;
  expected.empty_string_cells = 20;
  expected.ascii_string_cells = 100;
  // The 80 non-empty names are each "row", three bytes long.
  expected.total_trimmed_string_len = 80 * 3;
  expected.max_trimmed_string_len = 3;
  // Two numeric columns, id and when, for each of the 100 rows; the 10 missing dates are the
  // nulls.
  expected.numeric_like_cells = 200;
  expected.null_numeric_like_cells = 10;
  EXPECT_EQ(p.sample, expected);
}

TEST(BuildFixtureRecord, SamplesOnlyTheWindowsAndNothingWhenThereIsNothingToSample) {
  const auto path = write_table("thousand", numbered_rows(1000));
  struct Case {
    std::uint64_t sample_rows;
    std::uint64_t rows_sampled;
  };
  // A sample of 5000 is clamped to the 1000 rows present, and a sample of 0 reads nothing.
  for (const Case& c : {Case{256, 256}, Case{4, 4}, Case{3, 3}, Case{0, 0}, Case{5000, 1000}}) {
    SCOPED_TRACE(c.sample_rows);
    const FixtureRecord record = build_fixture_record(work_item_for(path), c.sample_rows);
    ASSERT_TRUE(record.outcome.is_profiled());
    const SampleStats& s = record.outcome.profile()->sample;
    EXPECT_EQ(s.rows_sampled, c.rows_sampled);
    // Each sampled row has two numeric-like cells, id and when.
    EXPECT_EQ(s.numeric_like_cells, 2 * c.rows_sampled);
    if (c.sample_rows == 0) {
      EXPECT_EQ(s, SampleStats{});
    }
  }

  const FixtureRecord no_rows =
      build_fixture_record(work_item_for(write_table("no_rows", numbered_rows(0))), 256);
  ASSERT_TRUE(no_rows.outcome.is_profiled()) << *no_rows.outcome.error();
  EXPECT_EQ(no_rows.outcome.profile()->sample, SampleStats{});

  // The raw rows are five rows of 8 bytes with no column definitions. The file profiles with 5
  // rows, yet no row is sampled because there are no cells.
  sastest::DatasetRecipe no_columns_table;
  no_columns_table.raw_rows.assign(5, sastest::Bytes(8, 0x41));
  no_columns_table.row_length = 8;
  const FixtureRecord no_columns =
      build_fixture_record(work_item_for(write_table("no_columns", no_columns_table)), 256);
  ASSERT_TRUE(no_columns.outcome.is_profiled()) << *no_columns.outcome.error();
  EXPECT_EQ(no_columns.outcome.profile()->row_count, 5u);
  EXPECT_EQ(no_columns.outcome.profile()->column_count, 0u);
  EXPECT_EQ(no_columns.outcome.profile()->sample, SampleStats{});
}

// Rows whose id is `bad_id` are stored as a broken RLE stream, so only a scan that decodes
// that row fails.
std::filesystem::path write_compressed_with_bad_row(const std::string& name, double bad_id) {
  // Every row is RLE-compressed, but the row whose id equals bad_id has its packed form cut to 2
  // bytes.
  sastest::DatasetRecipe table = numbered_rows(1000);
  table.storage = sastest::RowStorage::Compressed;
  table.compressor = [bad_id](std::span<const std::uint8_t> row) {
    sastest::Bytes packed = sastest::rle_compress(row);
    double id = 0;
    // The row's first eight bytes are the id column, read here as a double.
    std::memcpy(&id, row.data(), sizeof id);
    if (id == bad_id) packed.resize(2);
    return packed;
  };
  return write_table(name, table);
}

TEST(BuildFixtureRecord, ASampleThatCannotBeReadMakesAnErrorRecord) {
  // Row 500 lies in the middle window [457, 542): the file is an error with the reader's text,
  // as its scan would be, and nothing of its profile is reported.
  const auto bad_path = write_compressed_with_bad_row("bad_mid", 500);
  const FixtureRecord inside = build_fixture_record(work_item_for(bad_path), 256);
  EXPECT_EQ(inside.outcome.status(), "error");
  ASSERT_NE(inside.outcome.error(), nullptr);
  EXPECT_TRUE(inside.outcome.error()->starts_with("compression error: "))
      << *inside.outcome.error();
  EXPECT_EQ(inside.path, bad_path.native());
  EXPECT_EQ(inside.file_name, "bad_mid.sas7bdat");
  EXPECT_EQ(inside.size_bytes, std::filesystem::file_size(bad_path));

  // Opening and sampling the data set directly yields the same error text, so the record carries
  // the reader's own message.
  const sas7bdat::Dataset dataset = *sas7bdat::open_dataset(bad_path.native());
  const auto sampled = sample_dataset(dataset, 256);
  ASSERT_FALSE(sampled.has_value());
  EXPECT_EQ(sampled.error().display(), *inside.outcome.error());

  // Row 300 lies outside every window and is never decoded.
  const FixtureRecord outside =
      build_fixture_record(work_item_for(write_compressed_with_bad_row("bad_outside", 300)), 256);
  ASSERT_TRUE(outside.outcome.is_profiled()) << *outside.outcome.error();
  // The windows for 1000 rows are [0, 85), [457, 542) and [914, 1000); row 300 falls in none of
  // them.
  EXPECT_EQ(outside.outcome.profile()->sample.rows_sampled, 256u);
  EXPECT_EQ(outside.outcome.profile()->compression, "compressed");
}

TEST(BuildFixtureRecord, OpenFailuresBecomeErrorRecords) {
  const auto dir = sastest::scratch_dir("fixture_record_errors");
  const auto not_sas = dir / "notes.sas7bdat";
  const std::string text = "these are notes, not a data set, but long enough to hold a header";
  sastest::write_file(not_sas, sastest::to_bytes(text));
  // The text is long enough for a header, so opening fails on the header check, not on the file's
  // length.
  const FixtureRecord bad = build_fixture_record(work_item_for(not_sas), 256);
  EXPECT_EQ(bad.outcome.status(), "error");
  ASSERT_NE(bad.outcome.error(), nullptr);
  EXPECT_TRUE(bad.outcome.error()->starts_with("header error: ")) << *bad.outcome.error();
  EXPECT_EQ(bad.size_bytes, text.size());
  EXPECT_EQ(bad.file_name, "notes.sas7bdat");
  EXPECT_EQ(bad.source_group, "fixture_record_errors");

  const FixtureRecord missing = build_fixture_record(work_item_for(dir / "missing.sas7bdat"), 256);
  EXPECT_EQ(missing.outcome.status(), "error");
  EXPECT_EQ(*missing.outcome.error(), "io error: No such file or directory");
  // A file that cannot be opened reports size 0.
  EXPECT_EQ(missing.size_bytes, 0u);
  EXPECT_EQ(missing.file_name, "missing.sas7bdat");

  // An unreadable entry of a walk is not opened (the folder would open and fail otherwise): its
  // walk error is the record's error, and its size is 0.
  const WorkItem entry{dir, 4096, 4096, "fixture_record_errors: Permission denied"};
  const FixtureRecord unreadable = build_fixture_record(entry, 256);
  EXPECT_EQ(unreadable, unopened_entry_record(entry, *entry.walk_error));
  EXPECT_EQ(*unreadable.outcome.error(), "fixture_record_errors: Permission denied");
  EXPECT_EQ(unreadable.path, dir.native());
  EXPECT_EQ(unreadable.file_name, "fixture_record_errors");
  EXPECT_EQ(unreadable.size_bytes, 0u);
}

}  // namespace
}  // namespace profiler
