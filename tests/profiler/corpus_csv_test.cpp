/*
 * Tests the corpus CSV report. render_corpus_csv turns fixture records, the corpus roots and the
 * sample row count into a header and one 52-field row per record; structure_classes derives the
 * class words from a profile; write_corpus_csv writes the table to a file or to standard output,
 * with a summary text beside it. The tests build records with the testing_records helpers and read
 * the text back with read_csv_table, so most checks go by column name. The quoting and the
 * summary-only line are checked as exact text.
 */
#include "corpus_csv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "format/csv.h"
#include "format/output.h"
#include "record_builders.h"
#include "summary_text.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

using testing_records::basic_profile;
using testing_records::failed;
using testing_records::profiled;

// The header row of the structural table: the 52 column names in order.
std::string header_line() {
  // The rendered text must start with this exact line, and its length marks where the first record
  // begins.
  return "corpus_roots,corpus_sample_rows,path,file_name,source_group,status,error,size_megabytes,"
         "table_name,encoding,compression,row_count,column_count,row_len,page_size,page_count,"
         "string_columns,integer_columns,float_columns,date_columns,datetime_columns,time_columns,"
         "bytes_columns,numeric_like_columns,string_width_sum,string_width_max,numeric_width_sum,"
         "numeric_width_max,date_format_columns,datetime_format_columns,time_format_columns,"
         "date_formats,datetime_formats,time_formats,rows_sampled,string_cells,"
         "empty_string_cells,empty_string_ratio,ascii_string_cells,ascii_ratio,"
         "non_ascii_string_cells,avg_trimmed_string_len,max_trimmed_string_len,"
         "numeric_like_cells,null_numeric_like_cells,missing_numeric_ratio,compression_class,"
         "encoding_class,size_class,width_class,content_class,categorical_heavy\n";
}

// On invalid CSV this records a failure and returns an empty table, so the caller's size
// assertions fail without touching the error value.
CsvTable parse(const std::string& text) {
  auto table = read_csv_table(text);
  EXPECT_TRUE(table) << table.error();
  return table ? *table : CsvTable{};
}

// A missing column records a failure naming it and yields an empty string.
std::string cell(const CsvTable& t, std::size_t row, std::string_view column) {
  auto field = t.field(row, column);
  EXPECT_TRUE(field) << column;
  return field ? std::string(*field) : std::string();
}

TEST(CorpusCsv, ProfiledRowCarriesTheProfile) {
  StructureProfile p = basic_profile(1000, 7, 1);
  p.encoding = "utf-8";
  p.compression = "compressed-binary";
  p.page_size = 65536;
  p.page_count = 16;
  p.logical_types.date = 1;
  p.logical_types.integer = 1;
  p.column_count = 10;
  p.row_len = 64;
  p.widths = {70, 10, 24, 8};
  p.temporal_formats.date_format_columns = 1;
  p.temporal_formats.date_formats = {{"YYMMDD", 1}};
  p.temporal_formats.time_formats = {{"TIME", 2}, {"HHMM", 1}};
  // The sample gives the ratios, printed with six decimals: 1 empty of 3 string cells gives
  // 0.333333, 2 ASCII cells give 0.666667, 10 trimmed bytes over 3 cells give 3.333333, and 7
  // missing of 768 numeric-like cells give 0.009115.
  p.sample = {256, 3, 1, 2, 1, 10, 6, 768, 7};
  p.tags.push_back("categorical-heavy");
  const std::vector<FixtureRecord> records = {profiled("c/raw_data/g/a.sas7bdat", 3000000, p)};
  const std::vector<std::string> roots = {"c", "d,e"};
  // The roots are joined with '|' into one cell, and 3000000 bytes give size_megabytes 3.0. The
  // lower-case "utf-8" is classed legacy, while "UTF-8" in the class test below is classed utf8.
  const std::string text = render_corpus_csv(records, roots, 256, false);
  ASSERT_TRUE(text.starts_with(header_line()));
  const CsvTable t = parse(text);
  ASSERT_EQ(t.records.size(), 1u);
  ASSERT_EQ(t.records[0].size(), 52u);

  struct Expect {
    std::string_view column;
    std::string_view value;
  };
  const Expect expected[] = {
      {"corpus_roots", "c|d,e"},
      {"corpus_sample_rows", "256"},
      {"path", "c/raw_data/g/a.sas7bdat"},
      {"file_name", "a.sas7bdat"},
      {"source_group", "g"},
      {"status", "profiled"},
      {"error", ""},
      {"size_megabytes", "3.0"},
      {"table_name", "T"},
      {"encoding", "utf-8"},
      {"compression", "compressed-binary"},
      {"row_count", "1000"},
      {"column_count", "10"},
      {"page_size", "65536"},
      {"page_count", "16"},
      {"string_columns", "7"},
      {"integer_columns", "1"},
      {"float_columns", "1"},
      {"date_columns", "1"},
      {"numeric_like_columns", "3"},
      {"string_width_sum", "70"},
      {"numeric_width_max", "8"},
      {"date_format_columns", "1"},
      {"date_formats", "YYMMDD=1"},
      {"datetime_formats", ""},
      {"time_formats", "TIME=2|HHMM=1"},
      {"rows_sampled", "256"},
      {"empty_string_ratio", "0.333333"},
      {"ascii_ratio", "0.666667"},
      {"non_ascii_string_cells", "1"},
      {"avg_trimmed_string_len", "3.333333"},
      {"max_trimmed_string_len", "6"},
      {"missing_numeric_ratio", "0.009115"},
      {"compression_class", "compressed-binary"},
      {"encoding_class", "legacy"},
      {"size_class", "small"},
      {"width_class", "narrow"},
      {"content_class", "string-heavy"},
      {"categorical_heavy", "true"},
  };
  for (const Expect& e : expected) EXPECT_EQ(cell(t, 0, e.column), e.value) << e.column;
  // The roots cell holds a comma, so it is quoted.
  EXPECT_TRUE(text.substr(header_line().size()).starts_with("\"c|d,e\",256,"));
}

TEST(CorpusCsv, FailedRowAndSummaryOnlyRow) {
  const std::vector<FixtureRecord> records = {
      failed("d/x.sas7bdat", 3, "header error: a, b\nc"),
      profiled("d/z.sas7bdat", 0, basic_profile(0, 1, 0)),
  };
  const std::vector<std::string> roots = {"d"};
  const std::string text = render_corpus_csv(records, roots, 9, false);
  // A failed record of 3 bytes gives size_megabytes 3e-6. Its error text holds a comma and a
  // newline, so it is quoted with the newline kept inside the quotes. The profile fields stay
  // empty and the counts are 0.
  EXPECT_NE(text.find(",error,\"header error: a, b\nc\",3e-6,,,,0,0,0,0,0,"), std::string::npos);
  const CsvTable t = parse(text);
  ASSERT_EQ(t.records.size(), 2u);
  // A failed record has no profile, so every class word is unknown.
  for (std::string_view column :
       {"compression_class", "encoding_class", "size_class", "width_class", "content_class"}) {
    EXPECT_EQ(cell(t, 0, column), "unknown") << column;
  }
  EXPECT_EQ(cell(t, 0, "categorical_heavy"), "false");
  EXPECT_EQ(cell(t, 0, "empty_string_ratio"), "0.0");
  // No sampled string cells: the string ratios are 0.
  EXPECT_EQ(cell(t, 1, "size_megabytes"), "0.0");
  EXPECT_EQ(cell(t, 1, "empty_string_ratio"), "0.0");
  EXPECT_EQ(cell(t, 1, "ascii_ratio"), "0.0");
  EXPECT_EQ(cell(t, 1, "avg_trimmed_string_len"), "0.0");
  EXPECT_EQ(cell(t, 1, "content_class"), "string-heavy");

  // The summary-only form writes no record rows: one line with the roots and the sample row count,
  // with zeros, 0.0 ratios, empty text fields and false after them.
  const std::string only = render_corpus_csv(records, roots, 9, true);
  EXPECT_EQ(only, header_line() +
                      "d,9,,,,,,0.0,,,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,0,0,0,0.0,0,"
                      "0.0,0,0.0,0,0,0,0.0,,,,,,false\n");
  // Without records and without summary-only the table is empty, header included.
  EXPECT_EQ(render_corpus_csv({}, roots, 9, false), "");
}

TEST(CorpusCsv, ClassWordsFollowTheProfile) {
  struct Case {
    std::optional<std::string> encoding;
    std::uint32_t page_size;
    std::uint64_t page_count;
    std::uint64_t strings, numbers;
    std::uint32_t row_len;
    StructureClasses classes;
  };
  // Size follows page_size times page_count: 1048575 bytes is tiny and 1048576 is small,
  // 1073741823 is large and 1073741824 is huge. In the last case the product is 2^64 + 2^32 − 2,
  // more than 64 bits hold, and the class must still be huge. Width rises with row_len (64 narrow,
  // 65 medium, 257 wide), and 1025 numeric columns give ultra-wide despite an 8-byte row. No
  // columns gives content empty.
  const Case cases[] = {
      {"UTF-8", 1048575, 1, 6, 4, 64, {"uncompressed", "utf8", "tiny", "narrow", "mixed"}},
      {std::nullopt,
       1048576,
       1,
       7,
       3,
       65,
       {"uncompressed", "unknown", "small", "medium", "string-heavy"}},
      {"latin1",
       1073741823,
       1,
       3,
       7,
       257,
       {"uncompressed", "legacy", "large", "wide", "numeric-heavy"}},
      {"UTF-8",
       1073741824,
       1,
       0,
       1025,
       8,
       {"uncompressed", "utf8", "huge", "ultra-wide", "numeric-heavy"}},
      {"UTF-8",
       4294967295u,
       4294967298u,
       0,
       0,
       0,
       {"uncompressed", "utf8", "huge", "narrow", "empty"}},
  };
  for (const Case& c : cases) {
    StructureProfile p = basic_profile(1, c.strings, c.numbers);
    p.encoding = c.encoding;
    p.page_size = c.page_size;
    p.page_count = c.page_count;
    p.row_len = c.row_len;
    const StructureClasses got = structure_classes(p);
    SCOPED_TRACE(c.classes.size_class);
    EXPECT_EQ(got.compression_class, c.classes.compression_class);
    EXPECT_EQ(got.encoding_class, c.classes.encoding_class);
    EXPECT_EQ(got.size_class, c.classes.size_class);
    EXPECT_EQ(got.width_class, c.classes.width_class);
    EXPECT_EQ(got.content_class, c.classes.content_class);
  }
}

TEST(CorpusCsv, WritesTableThenSummaryBesideIt) {
  const auto dir = sastest::scratch_dir("corpus_csv_write");
  const std::vector<FixtureRecord> records = {profiled("d/a.sas7bdat", 10, basic_profile())};
  const CorpusSummary summary = summarize_corpus(records);
  const std::vector<std::string> roots = {"d"};

  const auto out = dir / "report.csv";
  // The summary goes beside the table, named after its stem with "_summary.txt".
  ASSERT_TRUE(write_corpus_csv(records, roots, 5, summary, false, out));
  EXPECT_EQ(*read_whole_file(out), render_corpus_csv(records, roots, 5, false));
  EXPECT_EQ(*read_whole_file(dir / "report_summary.txt"), render_corpus_summary(summary, roots, 5));

  // An empty run still gets its summary text beside an empty table.
  const auto empty_out = dir / "empty.csv";
  ASSERT_TRUE(write_corpus_csv({}, roots, 5, summarize_corpus({}), false, empty_out));
  EXPECT_EQ(*read_whole_file(empty_out), "");
  EXPECT_TRUE(std::filesystem::exists(dir / "empty_summary.txt"));

  // A table that cannot be written leaves no summary.
  const auto bad = dir / "absent" / "r.csv";
  // The error text is the system's message for the failed open.
  const WriteResult failure = write_corpus_csv(records, roots, 5, summary, false, bad);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), "No such file or directory");

  // A summary that cannot be written is reported after the table is complete.
  std::filesystem::create_directory(dir / "blocked_summary.txt");
  const WriteResult blocked =
      write_corpus_csv(records, roots, 5, summary, false, dir / "blocked.csv");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Is a directory");
  EXPECT_FALSE(read_whole_file(dir / "blocked.csv")->empty());
}

TEST(CorpusCsv, StandardOutputGetsOnlyTheTable) {
  const std::vector<FixtureRecord> records = {failed("x", 1, "e")};
  const std::vector<std::string> roots = {"x"};
  testing::internal::CaptureStdout();
  // With no destination the table goes to standard output, and the captured text must equal it
  // exactly, so the summary text is not printed there.
  const WriteResult written =
      write_corpus_csv(records, roots, 1, summarize_corpus(records), false, std::nullopt);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written);
  EXPECT_EQ(out, render_corpus_csv(records, roots, 1, false));
}

}  // namespace
}  // namespace profiler
