/*
 * Checks how per-file scan rows become a corpus summary and how that summary is printed. Tests
 * build rows with scan_row and pass them, with a discovered-file count, to summarize_scan_rows.
 * They then check the counts, the saturating totals and the two top-20 rankings, the one-line list
 * written by format_scan_top_list, and the full text that render_scan_summary writes from a
 * summary, a root list and run labels.
 */
#include "scan_summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace profiler {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Every row carries the same fixed stats (10 rows, 5 materialized bytes, 2 pages, 1 compressed
// page), so each total below is a multiple of the profiled row count. The file name is what
// follows the last '/'; with no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path
// is kept.
CorpusScanCsvRow scan_row(std::string path, u128 elapsed_ns, std::uint64_t raw_bytes_read,
                          bool profiled = true) {
  CorpusScanCsvRow row;
  row.path = std::move(path);
  row.file_name = row.path.substr(row.path.rfind('/') + 1);
  row.status = profiled ? "profiled" : "error";
  row.elapsed_ns = elapsed_ns;
  row.stats.raw_bytes_read = raw_bytes_read;
  row.stats.rows_emitted = 10;
  row.stats.row_bytes_materialized = 5;
  row.stats.pages_seen = 2;
  row.stats.compressed_pages = 1;
  return row;
}

// An empty limit is the default and prints as "limit: all"; the roots field here is not what the
// roots line shows, which comes from render_scan_summary's own list.
ScanRunLabels labels(std::string limit = "") {
  return ScanRunLabels{.roots = "a|b",
                       .mode = "raw_rows",
                       .projection = "full",
                       .io_backend = "auto",
                       .limit = std::move(limit),
                       .batch_rows = 256};
}

TEST(SummarizeScanRows, CountsTotalsAndRanksOnlyProfiledRows) {
  std::vector<CorpusScanCsvRow> rows;
  // A failed row first, with values that would top both rankings.
  rows.push_back(scan_row("z/failed.sas7bdat", 1'000'000, 1'000'000, false));
  for (int i = 0; i < 25; ++i) {
    rows.push_back(scan_row("d/f" + std::to_string(i) + ".sas7bdat", 100 + i, 7));
  }
  rows.push_back(scan_row("b/x.sas7bdat", 5, 50));
  rows.push_back(scan_row("a/x.sas7bdat", 5, 50));
  rows.push_back(scan_row("a/x.sas7bdat/more", 5, 50));
  // Status words other than exactly "profiled" fail.
  CorpusScanCsvRow odd = scan_row("c/odd.sas7bdat", 1, 1);
  odd.status = "Profiled";
  rows.push_back(odd);

  // 31 is passed with only 30 rows, and discovered_files takes it as given. Only the 28 rows with
  // status exactly "profiled" add to totals: elapsed is 3 x 5 plus 100..124 with the odd row's 1
  // ns left out, and rows emitted is 28 x 10 = 280.
  const ScanSummary s = summarize_scan_rows(31, rows);
  EXPECT_EQ(s.discovered_files, 31u);
  EXPECT_EQ(s.profiled_files, 28u);
  EXPECT_EQ(s.failed_files, 2u);
  u128 elapsed = 15;
  for (int i = 0; i < 25; ++i) elapsed += 100 + i;
  EXPECT_TRUE(s.total_elapsed_ns == elapsed);
  EXPECT_EQ(s.total_rows_emitted, 280u);
  EXPECT_EQ(s.total_raw_bytes_read, 25u * 7 + 150);
  EXPECT_EQ(s.total_row_bytes_materialized, 140u);
  EXPECT_EQ(s.total_pages_seen, 56u);
  EXPECT_EQ(s.total_compressed_pages, 28u);

  // Rankings keep at most 20 of the 28 profiled rows; slowest runs from f24 at 124 ns down to f5
  // at 105 ns.
  ASSERT_EQ(s.slowest_by_elapsed.size(), 20u);
  EXPECT_EQ(s.slowest_by_elapsed.front(), (ScanTopEntry{124, "d/f24.sas7bdat", "f24.sas7bdat"}));
  EXPECT_EQ(s.slowest_by_elapsed.back().path, "d/f5.sas7bdat");

  ASSERT_EQ(s.largest_by_raw_bytes.size(), 20u);
  // Ties at 50 bytes fall back to byte order of the path, so the prefix a/x.sas7bdat comes before
  // a/x.sas7bdat/more.
  EXPECT_EQ(s.largest_by_raw_bytes[0].path, "a/x.sas7bdat");
  EXPECT_EQ(s.largest_by_raw_bytes[1].path, "a/x.sas7bdat/more");
  EXPECT_EQ(s.largest_by_raw_bytes[2].path, "b/x.sas7bdat");
  // Equal values keep path order: d/f0, d/f1, d/f10, d/f11, ...
  EXPECT_EQ(s.largest_by_raw_bytes[3].path, "d/f0.sas7bdat");
  EXPECT_EQ(s.largest_by_raw_bytes[5].path, "d/f10.sas7bdat");
  for (const auto* list : {&s.slowest_by_elapsed, &s.largest_by_raw_bytes}) {
    for (const ScanTopEntry& e : *list) {
      EXPECT_NE(e.path, "z/failed.sas7bdat");
      EXPECT_NE(e.path, "c/odd.sas7bdat");
    }
  }
}

TEST(SummarizeScanRows, TotalsSaturate) {
  const u128 max128 = ~u128{0};
  // Adding 5 to max128 - 1 or to kMax - 1 would wrap; each total stops at its type's maximum
  // instead.
  std::vector<CorpusScanCsvRow> rows = {scan_row("a", max128 - 1, kMax - 1), scan_row("b", 5, 5)};
  sas7bdat::ScanStats& first = rows[0].stats;
  first.rows_emitted = first.row_bytes_materialized = first.pages_seen = kMax;
  first.compressed_pages = kMax;
  const ScanSummary s = summarize_scan_rows(2, rows);
  EXPECT_TRUE(s.total_elapsed_ns == max128);
  EXPECT_EQ(s.total_raw_bytes_read, kMax);
  EXPECT_EQ(s.total_rows_emitted, kMax);
  EXPECT_EQ(s.total_row_bytes_materialized, kMax);
  EXPECT_EQ(s.total_pages_seen, kMax);
  EXPECT_EQ(s.total_compressed_pages, kMax);
}

TEST(FormatScanTopList, JoinsNameValueAndPath) {
  // An empty list gives an empty string. Entries print as name:value@path joined by '|', with
  // commas kept as they are and the full 128-bit value in decimal; an empty name makes the entry
  // start with ':'.
  EXPECT_EQ(format_scan_top_list({}), "");
  const std::vector<ScanTopEntry> entries = {
      {~u128{0}, "dir/a,b.sas7bdat", "a,b.sas7bdat"},
      {0, "x", ""},
  };
  EXPECT_EQ(format_scan_top_list(entries),
            "a,b.sas7bdat:340282366920938463463374607431768211455@dir/a,b.sas7bdat|:0@x");
}

TEST(RenderScanSummary, LineByLine) {
  const std::vector<CorpusScanCsvRow> rows = {
      scan_row("big/one.sas7bdat", 2000, 300),
      scan_row("big/two.sas7bdat", 1000, 400),
      scan_row("bad.sas7bdat", 0, 0, false),
  };
  const std::vector<std::string> roots = {"big", "bad.sas7bdat"};
  // Sections come in a fixed order: title, labels, counts and totals, then the two rankings, with
  // a blank line between blocks. Roots are joined with ", ", and the failed row adds nothing to
  // the totals.
  const std::string text = render_scan_summary(summarize_scan_rows(3, rows), roots, labels("100"));
  EXPECT_EQ(text,
            "Bulkgauge Scan Summary\n"
            "======================\n"
            "\n"
            "roots: big, bad.sas7bdat\n"
            "mode: raw_rows\n"
            "projection: full\n"
            "io_backend: auto\n"
            "batch_rows: 256\n"
            "limit: 100\n"
            "\n"
            "discovered_files: 3\n"
            "profiled_files: 2\n"
            "failed_files: 1\n"
            "total_elapsed_ns: 3000\n"
            "total_rows_emitted: 20\n"
            "total_raw_bytes_read: 700\n"
            "total_row_bytes_materialized: 10\n"
            "total_pages_seen: 4\n"
            "total_compressed_pages: 2\n"
            "\n"
            "slowest_by_elapsed: one.sas7bdat:2000@big/one.sas7bdat|"
            "two.sas7bdat:1000@big/two.sas7bdat\n"
            "largest_by_raw_bytes: two.sas7bdat:400@big/two.sas7bdat|"
            "one.sas7bdat:300@big/one.sas7bdat\n");
}

TEST(RenderScanSummary, EveryFileFailedAndNoLimit) {
  const std::vector<CorpusScanCsvRow> rows = {scan_row("a", 9, 9, false),
                                              scan_row("b", 9, 9, false)};
  const ScanSummary s = summarize_scan_rows(2, rows);
  EXPECT_EQ(s.profiled_files, 0u);
  EXPECT_EQ(s.failed_files, 2u);
  const std::string text = render_scan_summary(s, {}, labels());
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits on '\n'; start ending at text.size() shows the text ends with a newline. The 22 lines
  // are 3 for the title, 6 labels, a blank, 9 counts and totals, a blank and 2 rankings.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size());
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[3], "roots: ");
  EXPECT_EQ(lines[8], "limit: all");
  EXPECT_EQ(lines[13], "total_elapsed_ns: 0");
  EXPECT_EQ(lines[20], "slowest_by_elapsed: ");
  EXPECT_EQ(lines[21], "largest_by_raw_bytes: ");
}

}  // namespace
}  // namespace profiler
