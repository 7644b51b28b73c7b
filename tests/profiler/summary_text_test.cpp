/*
 * Checks the plain-text corpus summary: where the summary file goes, how a file name splits at its
 * last dot, how lists and byte sizes become single cells, and the whole rendered document. Records
 * from the shared builders go through summarize_corpus and then render_corpus_summary, so the
 * document tests cover both the totals and the fixed 25-line layout.
 */
#include "summary_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "record_builders.h"

namespace profiler {
namespace {

using testing_records::basic_profile;
using testing_records::failed;
using testing_records::profiled;

// The summary is the output's stem plus _summary.txt in the output's directory, with repeated or
// trailing separators dropped. When the name ends in .. or is the root, bulkgauge_summary.txt goes
// under the path itself; a name holding the byte 0xFF falls back to that name beside it.
TEST(SummaryPath, PutsStemSummaryBesideTheOutput) {
  struct Case {
    const char* output;
    const char* summary;
  };
  const Case cases[] = {
      {"out/report.csv", "out/report_summary.txt"},
      {"report", "report_summary.txt"},
      {"archive.tar.gz", "archive.tar_summary.txt"},
      {".csv", ".csv_summary.txt"},
      {"a.", "a_summary.txt"},
      {"/report.csv", "/report_summary.txt"},
      {"out//report.csv", "out/report_summary.txt"},
      {"out/report.csv/", "out/report_summary.txt"},
      {"out/..", "out/../bulkgauge_summary.txt"},
      {"/", "/bulkgauge_summary.txt"},
      {"out/r\xff.csv", "out/bulkgauge_summary.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(summary_path_for(c.output).native(), c.summary);
  }
}

// Only the last dot splits, so a.b.csv keeps a.b. A leading-dot name and .. have no extension,
// while a. has an empty one, which is why its summary stem above is plain a.
TEST(SummaryPath, SplitsFileNamesAtTheLastDot) {
  struct Case {
    const char* name;
    const char* stem;
    std::optional<std::string_view> extension;
  };
  const Case cases[] = {
      {"a.b.csv", "a.b", "csv"},
      {"report", "report", std::nullopt},
      {".csv", ".csv", std::nullopt},
      {"..", "..", std::nullopt},
      {"a.", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileNameParts parts = split_file_name(c.name);
    EXPECT_EQ(parts.stem, c.stem);
    EXPECT_EQ(parts.extension, c.extension);
  }
}

// Items are joined with bars and nothing is escaped, so the name DA=TE|x yields a cell that cannot
// be split back unambiguously; empty inputs give empty cells.
TEST(SummaryCells, JoinItemsWithBarsAndEscapeNothing) {
  EXPECT_EQ(format_count_list({}), "");
  const std::vector<NameCount> list = {{"YYMMDD", 5}, {"DA=TE|x", 2}};
  EXPECT_EQ(format_count_list(list), "YYMMDD=5|DA=TE|x=2");
  EXPECT_EQ(format_count_map({}), "");
  // The map comes out in key order, a before b, whatever order it was built in.
  EXPECT_EQ(format_count_map(CountMap{{"b", 1}, {"a", 20}}), "a=20|b=1");
  EXPECT_EQ(format_top_list({}), "");
  const std::vector<TopEntry> top = {{"d/a.sas7bdat", "a.sas7bdat", 7}, {"b:@", "b:@", 0}};
  // Each top entry prints as name:value@path, with the entry's second field before the colon and
  // its first after the at sign.
  EXPECT_EQ(format_top_list(top), "a.sas7bdat:7@d/a.sas7bdat|b:@:0@b:@");
}

TEST(SummaryCells, MegabytesArePlainDecimals) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Sizes are bytes divided by 1,000,000 in fixed notation with trailing zeros dropped: 1048576
  // gives 1.048576 and 0 gives 0.
  for (const Case& c :
       {Case{3000000, "3"}, Case{3, "0.000003"}, Case{0, "0"}, Case{1048576, "1.048576"},
        Case{1, "0.000001"}, Case{123456789, "123.456789"}}) {
    EXPECT_EQ(megabytes_text(c.bytes), c.text) << c.bytes;
  }
}

TEST(CorpusSummaryText, WritesTwentyFiveLines) {
  StructureProfile p = basic_profile(42, 2, 1);
  p.sample.string_cells = 9;
  p.sample.empty_string_cells = 2;
  p.sample.ascii_string_cells = 8;
  const std::vector<FixtureRecord> records = {
      profiled("c/a.sas7bdat", 3000000, p),
      failed("c/b.sas7bdat", 3, "io error: x"),
  };
  const std::vector<std::string> roots = {"a", "b"};
  // The failed file still adds its 3 bytes (3000000 + 3 is 3.000003) and appears in the size
  // ranking, but only the profiled file feeds the row and column rankings.
  const std::string text = render_corpus_summary(summarize_corpus(records), roots, 256);
  EXPECT_EQ(text,
            "Bulkgauge Summary\n"
            "=================\n"
            "\n"
            "roots: a, b\n"
            "sample_rows: 256\n"
            "discovered_files: 2\n"
            "profiled_files: 1\n"
            "failed_files: 1\n"
            "total_size_megabytes: 3.000003\n"
            "total_rows: 42\n"
            "total_columns: 3\n"
            "total_string_columns: 2\n"
            "total_numeric_like_columns: 1\n"
            "total_sampled_string_cells: 9\n"
            "total_sampled_empty_string_cells: 2\n"
            "total_sampled_ascii_string_cells: 8\n"
            "\n"
            "compression_counts: uncompressed=1\n"
            "encoding_counts: UTF-8=1\n"
            "tag_counts: correctness=1|correctness-only=1|mixed=1|narrow=1|source:c=1|tiny=1|"
            "uncompressed=1|utf8=1\n"
            "\n"
            "top_by_size_megabytes: a.sas7bdat:3@c/a.sas7bdat|b.sas7bdat:0.000003@c/b.sas7bdat\n"
            "top_by_row_count: a.sas7bdat:42@c/a.sas7bdat\n"
            "top_by_column_count: a.sas7bdat:3@c/a.sas7bdat\n"
            "top_by_string_columns: a.sas7bdat:2@c/a.sas7bdat\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
}

TEST(CorpusSummaryText, EmptyRunLeavesValuesEmpty) {
  const std::vector<std::string> roots = {"only"};
  // With no records every key line still appears: sizes render as 0 and the list cells are empty,
  // keeping 25 lines.
  const std::string text = render_corpus_summary(summarize_corpus({}), roots, 0);
  EXPECT_NE(text.find("\nroots: only\n"), std::string::npos);
  EXPECT_NE(text.find("\ntotal_size_megabytes: 0\n"), std::string::npos);
  EXPECT_NE(text.find("\ncompression_counts: \nencoding_counts: \ntag_counts: \n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\ntop_by_string_columns: \n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
}

}  // namespace
}  // namespace profiler
