/*
 * Tests the corpus scan profiler end to end. The first tests pin pure helpers: naming the
 * structural side table after the scan table, turning scan options into run labels, and rendering
 * the scan CSV with its quoting and number layouts. The later tests build a small corpus with the
 * test-support writer, call run_scan_profile, and read its output back through read_csv_table.
 * They check the four written files: scan table, scan summary, side table and side summary. They
 * also cover all-failing inputs, outputs that cannot be created, unreadable walk entries, and
 * printing only the table to standard output when no output path is given.
 */
#include "scan_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "format/csv.h"
#include "format/output.h"
#include "scan_summary.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

namespace fs = std::filesystem;

// The cases pin the naming rules. A trailing "_scan_profile" in the stem becomes "_profile". Any
// other stem gets "_structural" before its extension, or at the end when there is none. A name
// that is all extension, such as ".csv", counts as a stem. The directory-like inputs "/" and
// "x/.." fall back to "bulkgauge_profile" under that path. "dir/" loses its slash and gains the
// suffix.
TEST(StructuralOutputPath, NamesTheSideTableAfterTheScanTable) {
  struct Case {
    std::string out;
    std::string side;
  };
  const Case cases[] = {
      {"scan.csv", "scan_structural.csv"},
      {"out/bulkgauge_scan_profile.csv", "out/bulkgauge_profile.csv"},
      {"runs/bulkgauge_scan_profile.csv", "runs/bulkgauge_profile.csv"},
      {"_scan_profile.csv", "_profile.csv"},
      {"report", "report_structural"},
      {"a.b.csv", "a.b_structural.csv"},
      {".csv", ".csv_structural"},
      {"dir/", "dir_structural"},
      {"/", "/bulkgauge_profile"},
      {"x/..", "x/../bulkgauge_profile"},
      {std::string("bad\xff.csv"), "bulkgauge_profile.csv"},
      {std::string("name.c\xffv"), "name_structural"},
  };
  // SCOPED_TRACE labels each failure with the input, since all cases share one EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(structural_output_path(c.out).native(), c.side);
  }
}

// Roots are joined with '|' in order, and a trailing slash is kept as given. Enum options become
// lower-case words, while the backend uses hyphens. A batch_rows of 0 stays the number 0 rather
// than being replaced by a default.
TEST(ScanRunLabelsTest, OptionWordsAndTheLimitAsDigits) {
  const std::vector<std::string> roots = {"corpus", "extra/"};
  ScanOptions options;
  options.mode = ScanMode::TypedLosslessBatches;
  options.projection = ScanProjection::Mixed;
  options.io_backend = sas7bdat::IoBackend::BufferedOnly;
  options.batch_rows = 0;
  options.limit = 100;
  EXPECT_EQ(scan_run_labels(roots, options), (ScanRunLabels{.roots = "corpus|extra/",
                                                            .mode = "typed_lossless_batches",
                                                            .projection = "mixed",
                                                            .io_backend = "buffered-only",
                                                            .limit = "100",
                                                            .batch_rows = 0}));
  // An unset limit renders as an empty label, not as "0".
  options.limit.reset();
  EXPECT_EQ(scan_run_labels(roots, options).limit, "");
}

// The header row of the scan table: the 66 column names in order.
constexpr std::string_view kScanHeader =
    "corpus_roots,corpus_mode,corpus_projection,corpus_io_backend,corpus_batch_rows,corpus_limit,"
    "path,file_name,source_group,status,error,size_megabytes,table_name,encoding,compression,"
    "row_count,column_count,row_len,page_size,page_count,string_columns,integer_columns,"
    "float_columns,date_columns,datetime_columns,time_columns,bytes_columns,"
    "numeric_like_columns,string_width_sum,string_width_max,numeric_width_sum,numeric_width_max,"
    "date_format_columns,datetime_format_columns,time_format_columns,date_formats,"
    "datetime_formats,time_formats,projected_columns,projected_string_columns,"
    "projected_numeric_like_columns,projected_physical_width_sum,projected_string_width_sum,"
    "projected_numeric_width_sum,compression_class,encoding_class,size_class,width_class,"
    "content_class,elapsed_ns,rows_per_second,bytes_per_second,rows_seen,rows_emitted,pages_seen,"
    "fused_pages,indexed_pages,compressed_pages,raw_bytes_read,row_bytes_materialized,"
    "decode_batches,pages_per_second,rows_per_page,raw_bytes_per_row,"
    "materialized_bytes_per_row,materialization_ratio\n";

// The comma in the roots label forces CSV quoting, so the tests can check that only the fields
// that need it are quoted.
ScanRunLabels quoted_labels() {
  return ScanRunLabels{.roots = "a,b|c",
                       .mode = "typed_batches",
                       .projection = "mixed",
                       .io_backend = "buffered-only",
                       .limit = "",
                       .batch_rows = 0};
}

// Each of the three rows stresses one layout. Row 0 needs quotes, embedded quotes, a newline, a
// 128-bit elapsed time and a decimal size. Row 1 has a very large rate and row 2 a very small one.
TEST(RenderScanCsv, HeaderQuotingAndNumberLayouts) {
  // With no rows, the renderer writes nothing at all, not even the header.
  EXPECT_EQ(render_scan_csv(quoted_labels(), {}), "");
  std::vector<CorpusScanCsvRow> rows(3);
  CorpusScanCsvRow& failed = rows[0];
  failed.path = "dir/say \"hi\".sas7bdat";
  failed.status = "error";
  failed.error = "decode error: line\nbreak";
  failed.size_bytes = 1234567;
  // 2^64 does not fit in 64 bits, so the cell "18446744073709551616" shows the elapsed time is
  // printed at full 128-bit width.
  failed.elapsed_ns = u128{1} << 64;
  // A short fast scan and a long slow one, for the layouts of large and small rates.
  CorpusScanCsvRow& fast = rows[1];
  fast.status = "profiled";
  fast.elapsed_ns = 1;
  // Over 1 ns, 10,000,000 bytes give 10^7 × 10^9 = 1e16 bytes per second. The 20,000,000
  // materialized bytes give a ratio of 20M / 10M = 2.0.
  fast.stats.raw_bytes_read = 10'000'000;
  fast.stats.row_bytes_materialized = 20'000'000;
  CorpusScanCsvRow& slow = rows[2];
  slow.status = "profiled";
  // 10^15 ns is 10^6 seconds, so 3 emitted rows give 3 / 10^6 = 3e-6 rows per second.
  slow.elapsed_ns = 1'000'000'000'000'000;
  slow.stats.rows_emitted = 3;
  const std::string text = render_scan_csv(quoted_labels(), rows);
  ASSERT_TRUE(text.starts_with(kScanHeader));

  // Parsing the text back proves the quoted newline and quotes round-trip and that every record
  // keeps all 66 columns.
  auto table = read_csv_table(text);
  ASSERT_TRUE(table.has_value()) << table.error();
  ASSERT_EQ(table->header.size(), 66u);
  ASSERT_EQ(table->records.size(), 3u);
  for (const CsvRecord& record : table->records) ASSERT_EQ(record.size(), 66u);
  struct Expect {
    std::size_t row;
    std::string_view column;
    std::string_view value;
  };
  // Each entry is checked independently against the parsed table. Some show derived values:
  // 1,234,567 bytes is 1.234567 megabytes (a divisor of 10^6). A row with no pages gets a
  // rows_per_page of 0.0 rather than a division failure. A row with no figures classifies as
  // "unknown".
  const Expect expected[] = {
      // The run's cells, the same in every row.
      {0, "corpus_roots", "a,b|c"},
      {2, "corpus_roots", "a,b|c"},
      {1, "corpus_mode", "typed_batches"},
      {1, "corpus_projection", "mixed"},
      {1, "corpus_io_backend", "buffered-only"},
      {1, "corpus_batch_rows", "0"},
      {1, "corpus_limit", ""},
      {0, "path", "dir/say \"hi\".sas7bdat"},
      {0, "error", "decode error: line\nbreak"},
      {0, "elapsed_ns", "18446744073709551616"},
      {0, "size_megabytes", "1.234567"},
      {0, "rows_per_page", "0.0"},
      {0, "compression_class", "unknown"},
      {1, "bytes_per_second", "1e16"},
      {1, "materialization_ratio", "2.0"},
      {2, "rows_per_second", "3e-6"},
  };
  for (const Expect& e : expected) {
    EXPECT_EQ(table->field(e.row, e.column), e.value) << e.row << " " << e.column;
  }
  // Only the fields that need it are quoted.
  EXPECT_NE(text.find("\n\"a,b|c\","), std::string::npos);
  EXPECT_EQ(text.find("\"error\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Whole runs over files written by the test-support writer.

std::vector<fs::path> write_corpus(const fs::path& dir) {
  // Builds three readable tables of 3, 2000 and 300 rows, each with one numeric column and one
  // 6-wide string column, plus one file that is not a data set. Paths are returned sorted so
  // callers get a fixed order independent of creation order.
  std::vector<fs::path> files;
  fs::create_directories(dir);
  auto table = [&](const std::string& name, std::uint64_t rows) {
    sastest::DatasetRecipe recipe;
    recipe.header.table_name = name;
    recipe.columns = {sastest::numeric("x"), sastest::string("s", 6)};
    for (std::uint64_t i = 0; i < rows; ++i) {
      // Even rows hold "ab" and odd rows an empty string, so half of the string cells are empty.
      // The side table's ratios depend on this.
      recipe.rows.push_back({static_cast<double>(i), std::string(i % 2 == 0 ? "ab" : "")});
    }
    const fs::path path = dir / (name + ".sas7bdat");
    sastest::write_file(path, sastest::build_dataset(recipe));
    files.push_back(path);
  };
  table("small", 3);
  table("large", 2000);
  table("medium", 300);
  const fs::path broken = dir / "broken.sas7bdat";
  sastest::write_file(broken, sastest::to_bytes("not a data set at all"));
  files.push_back(broken);
  std::sort(files.begin(), files.end());
  return files;
}

// A read failure is recorded as a test failure but returns an empty string, so the calling test
// goes on to report the later mismatches too.
std::string read_text(const fs::path& path) {
  auto text = read_whole_file(path);
  EXPECT_TRUE(text.has_value()) << path << ": " << text.error();
  return text.value_or("");
}

// Runs with a limit of 1000 and an explicit output file. Everything else in ScanOptions keeps its
// defaults, which the labels show as projection full, backend auto and 256 batch rows.
TEST(RunScanProfile, WritesTheFourFilesWithOut) {
  const fs::path dir = sastest::scratch_dir("scan_run_out");
  const std::vector<fs::path> files = write_corpus(dir / "corpus");
  const std::vector<std::string> roots = {(dir / "corpus").native()};
  ScanOptions options;
  options.mode = ScanMode::RawRows;
  options.limit = 1000;
  const fs::path out = dir / "runs" / "bulkgauge_scan_profile.csv";
  fs::create_directories(out.parent_path());
  ASSERT_TRUE(run_scan_profile({files, {}}, roots, out, options).has_value());

  std::vector<std::string> written;
  // Only the four output files may appear next to the scan table, so the listing is compared in
  // full.
  for (const auto& entry : fs::directory_iterator(out.parent_path())) {
    written.push_back(entry.path().filename().native());
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{
                         "bulkgauge_profile.csv", "bulkgauge_profile_summary.txt",
                         "bulkgauge_scan_profile.csv", "bulkgauge_scan_profile_summary.txt"}));

  const std::string scan_text = read_text(out);
  auto scan = read_csv_table(scan_text);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  ASSERT_EQ(scan->records.size(), 4u);
  // Work-list order: largest file first, the broken (smallest) file last.
  const std::vector<std::string> names = {"large.sas7bdat", "medium.sas7bdat", "small.sas7bdat",
                                          "broken.sas7bdat"};
  // The limit caps the 2000-row table at 1000 emitted rows. The smaller tables emit every row, and
  // the broken file emits none, for a total of 1303.
  const std::vector<std::string> emitted = {"1000", "300", "3", "0"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(scan->field(i, "file_name"), names[i]);
    EXPECT_EQ(scan->field(i, "path"), (dir / "corpus" / names[i]).native());
    EXPECT_EQ(scan->field(i, "corpus_roots"), roots[0]);
    EXPECT_EQ(scan->field(i, "corpus_mode"), "raw_rows");
    EXPECT_EQ(scan->field(i, "corpus_projection"), "full");
    EXPECT_EQ(scan->field(i, "corpus_io_backend"), "auto");
    EXPECT_EQ(scan->field(i, "corpus_batch_rows"), "256");
    EXPECT_EQ(scan->field(i, "corpus_limit"), "1000");
    EXPECT_EQ(scan->field(i, "source_group"), "corpus");
    EXPECT_EQ(scan->field(i, "rows_emitted"), emitted[i]);
    EXPECT_EQ(scan->field(i, "size_megabytes"),
              csv_double(megabytes(fs::file_size(dir / "corpus" / names[i]))));
  }
  EXPECT_EQ(scan->field(0, "status"), "profiled");
  EXPECT_EQ(scan->field(0, "table_name"), "large");
  EXPECT_EQ(scan->field(0, "row_count"), "2000");
  EXPECT_EQ(scan->field(0, "string_width_sum"), "6");
  EXPECT_EQ(scan->field(0, "content_class"), "mixed");
  // The broken file fails while its header is read. It reports zero elapsed time and an unknown
  // size class, yet it keeps its measured size_megabytes, checked in the loop above.
  EXPECT_EQ(scan->field(3, "status"), "error");
  EXPECT_TRUE(scan->field(3, "error")->starts_with("header error: "));
  EXPECT_EQ(scan->field(3, "elapsed_ns"), "0");
  EXPECT_EQ(scan->field(3, "size_class"), "unknown");

  // The summary, from the figures of the table itself.
  auto number = [&](std::size_t row, std::string_view column) {
    return std::stoull(std::string(*scan->field(row, column)));
  };
  std::vector<std::uint64_t> order = {0, 1, 2};
  // The slowest list orders by elapsed time, highest first, and ties go to the lower path.
  // stable_sort with this comparator matches that rule.
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    if (number(a, "elapsed_ns") != number(b, "elapsed_ns")) {
      return number(a, "elapsed_ns") > number(b, "elapsed_ns");
    }
    return *scan->field(a, "path") < *scan->field(b, "path");
  });
  std::string slowest;
  std::uint64_t total_elapsed = 0;
  std::uint64_t total_raw = 0;
  std::uint64_t total_pages = 0;
  for (std::uint64_t i : order) {
    if (!slowest.empty()) slowest += '|';
    slowest += std::string(*scan->field(i, "file_name")) + ":" +
               std::string(*scan->field(i, "elapsed_ns")) + "@" +
               std::string(*scan->field(i, "path"));
  }
  std::string largest;
  // Only the three profiled rows enter the totals and lists. The largest list follows table order,
  // which the two checks below confirm is already descending by raw bytes read.
  for (std::uint64_t i : {0, 1, 2}) {
    total_elapsed += number(i, "elapsed_ns");
    total_raw += number(i, "raw_bytes_read");
    total_pages += number(i, "pages_seen");
    if (!largest.empty()) largest += '|';
    largest += std::string(*scan->field(i, "file_name")) + ":" +
               std::string(*scan->field(i, "raw_bytes_read")) + "@" +
               std::string(*scan->field(i, "path"));
  }
  EXPECT_GT(number(0, "raw_bytes_read"), number(1, "raw_bytes_read"));
  EXPECT_GT(number(1, "raw_bytes_read"), number(2, "raw_bytes_read"));
  EXPECT_EQ(read_text(out.parent_path() / "bulkgauge_scan_profile_summary.txt"),
            "Bulkgauge Scan Summary\n"
            "======================\n"
            "\n"
            "roots: " +
                roots[0] +
                "\n"
                "mode: raw_rows\n"
                "projection: full\n"
                "io_backend: auto\n"
                "batch_rows: 256\n"
                "limit: 1000\n"
                "\n"
                "discovered_files: 4\n"
                "profiled_files: 3\n"
                "failed_files: 1\n"
                "total_elapsed_ns: " +
                std::to_string(total_elapsed) +
                "\n"
                "total_rows_emitted: 1303\n"
                "total_raw_bytes_read: " +
                std::to_string(total_raw) +
                "\n"
                "total_row_bytes_materialized: 0\n"
                "total_pages_seen: " +
                std::to_string(total_pages) +
                "\n"
                "total_compressed_pages: 0\n"
                "\n"
                "slowest_by_elapsed: " +
                slowest +
                "\n"
                "largest_by_raw_bytes: " +
                largest + "\n");

  // The side table: the same files, sampled over every scanned row.
  auto side = read_csv_table(read_text(out.parent_path() / "bulkgauge_profile.csv"));
  // The side table has one row per scan row in the same order. With a sample size of 0 it samples
  // every scanned row, so rows_sampled equals rows_emitted.
  ASSERT_TRUE(side.has_value()) << side.error();
  ASSERT_EQ(side->records.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(side->field(i, "path"), scan->field(i, "path"));
    EXPECT_EQ(side->field(i, "status"), scan->field(i, "status"));
    EXPECT_EQ(side->field(i, "corpus_sample_rows"), "0");
    EXPECT_EQ(side->field(i, "rows_sampled"), scan->field(i, "rows_emitted"));
  }
  // The large table's 1000 scanned rows give 1000 string cells, and 500 of them are empty. The 500
  // "ab" cells of length 2 average to 1000 / 1000 = 1.0 over all cells.
  EXPECT_EQ(side->field(0, "string_cells"), "1000");
  EXPECT_EQ(side->field(0, "empty_string_cells"), "500");
  EXPECT_EQ(side->field(0, "empty_string_ratio"), "0.5");
  EXPECT_EQ(side->field(0, "avg_trimmed_string_len"), "1.0");
  const std::string side_summary = read_text(out.parent_path() / "bulkgauge_profile_summary.txt");
  EXPECT_TRUE(side_summary.starts_with("Bulkgauge Summary\n")) << side_summary;
  EXPECT_NE(side_summary.find("\nsample_rows: 0\n"), std::string::npos) << side_summary;
}

// File a exists but is not a data set, and file b was never written. A run whose every file fails
// still reports success and writes all four files.
TEST(RunScanProfile, EveryFileFailingIsStillASuccessfulRun) {
  const fs::path dir = sastest::scratch_dir("scan_run_all_fail");
  const std::vector<fs::path> files = {dir / "a.sas7bdat", dir / "b.sas7bdat"};
  sastest::write_file(files[0], sastest::to_bytes("nothing"));
  const fs::path out = dir / "scan.csv";
  ASSERT_TRUE(run_scan_profile({files, {}}, {}, out, ScanOptions{}).has_value());
  auto scan = read_csv_table(read_text(out));
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->records.size(), 2u);
  EXPECT_EQ(scan->field(0, "file_name"), "a.sas7bdat");
  // The missing file's error carries the system's message after an "io error: " prefix.
  EXPECT_EQ(scan->field(1, "error"), "io error: No such file or directory");
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(scan->field(i, "status"), "error");
  const std::string summary = read_text(dir / "scan_summary.txt");
  EXPECT_NE(summary.find("\nfailed_files: 2\n"), std::string::npos);
  // With nothing profiled, both ranking lists end up empty.
  EXPECT_TRUE(summary.ends_with("slowest_by_elapsed: \nlargest_by_raw_bytes: \n"));
  EXPECT_TRUE(fs::exists(dir / "scan_structural.csv"));
  EXPECT_TRUE(fs::exists(dir / "scan_structural_summary.txt"));
}

// Output goes into a directory that does not exist. The run fails with the system's message and
// does not create that directory.
TEST(RunScanProfile, AnOutputThatCannotBeCreatedWritesNothingElse) {
  const fs::path dir = sastest::scratch_dir("scan_run_bad_out");
  const std::vector<fs::path> files = write_corpus(dir);
  const fs::path out = dir / "missing" / "scan.csv";
  const WriteResult result = run_scan_profile({files, {}}, {}, out, ScanOptions{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // Any of the four files that cannot be written ends the run before it starts: nothing is
  // created, and a table left by an earlier run keeps its content.
  for (const char* taken :
       {"blocked_summary.txt", "blocked_structural.csv", "blocked_structural_summary.txt"}) {
    SCOPED_TRACE(taken);
    const fs::path blocked = dir / "blocked.csv";
    sastest::write_file(blocked, sastest::to_bytes("earlier table\n"));
    // A directory in the place of one companion file makes that file impossible to write.
    fs::create_directory(dir / taken);
    const WriteResult second = run_scan_profile({files, {}}, {}, blocked, ScanOptions{});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Is a directory");
    EXPECT_EQ(read_text(blocked), "earlier table\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().native());
    }
    std::vector<std::string> expected = {"blocked.csv",     "broken.sas7bdat", "large.sas7bdat",
                                         "medium.sas7bdat", "small.sas7bdat",  taken};
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // Removing the blocker keeps each pass to exactly one obstacle.
    fs::remove(dir / taken);
  }
}

// An unreadable entry of the walk is an error row of the scan table and of the side table,
// size 0, in its place among the empty files, and is never opened.
TEST(RunScanProfile, UnreadableEntriesBecomeErrorRows) {
  // Walk errors arrive in the selection's second list as a path and a message. They are reported
  // as given, without any attempt to open the path.
  const fs::path dir = sastest::scratch_dir("scan_run_unreadable");
  const std::vector<fs::path> files = write_corpus(dir / "corpus");
  const CorpusSelection selected{files,
                                 {{dir / "corpus/locked", "corpus/locked: Permission denied"}}};
  const fs::path out = dir / "scan.csv";
  ASSERT_TRUE(run_scan_profile(selected, {}, out, ScanOptions{}).has_value());
  auto scan = read_csv_table(read_text(out));
  ASSERT_TRUE(scan.has_value()) << scan.error();
  // Five rows: the four files plus the locked entry, which sorts last as a zero-size file.
  ASSERT_EQ(scan->records.size(), 5u);
  const std::size_t last = 4;
  EXPECT_EQ(scan->field(last, "file_name"), "locked");
  EXPECT_EQ(scan->field(last, "status"), "error");
  EXPECT_EQ(scan->field(last, "error"), "corpus/locked: Permission denied");
  EXPECT_EQ(scan->field(last, "size_megabytes"), "0.0");
  EXPECT_EQ(scan->field(last, "size_class"), "unknown");
  EXPECT_EQ(scan->field(last, "rows_emitted"), "0");
  auto side = read_csv_table(read_text(dir / "scan_structural.csv"));
  ASSERT_TRUE(side.has_value()) << side.error();
  EXPECT_EQ(side->field(last, "status"), "error");
  EXPECT_EQ(side->field(last, "error"), "corpus/locked: Permission denied");
  // Two failures: the broken file and the locked entry.
  EXPECT_NE(read_text(dir / "scan_summary.txt").find("\nfailed_files: 2\n"), std::string::npos);
}

// Captures what the process writes to standard output while `body` runs.
template <typename F>
std::string capture_stdout(const fs::path& file, F&& body) {
  // Flushing first keeps any earlier buffered output out of the capture file.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  // dup2 gives standard output its own copy of the descriptor, so the original can be closed
  // straight away.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  body();
  // This second flush pushes the body's buffered output into the file before standard output is
  // restored.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return read_text(file);
}

// With no output path, the table is printed and no summary or side file is created anywhere. A
// batch_rows of 0 makes the large table decode in 2000 batches of one row, since no limit is set.
TEST(RunScanProfile, WithoutOutOnlyTheTableGoesToStandardOutput) {
  const fs::path dir = sastest::scratch_dir("scan_run_stdout");
  const std::vector<fs::path> files = write_corpus(dir / "corpus");
  ScanOptions options;
  options.mode = ScanMode::TypedBatches;
  options.batch_rows = 0;
  const std::vector<std::string> roots = {"corpus"};
  WriteResult result;
  const std::string text = capture_stdout(dir / "captured.txt", [&] {
    result = run_scan_profile({files, {}}, roots, std::nullopt, options);
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  auto scan = read_csv_table(text);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  ASSERT_EQ(scan->records.size(), 4u);
  EXPECT_EQ(scan->field(0, "corpus_batch_rows"), "0");
  // Batches of one row each.
  EXPECT_EQ(scan->field(0, "decode_batches"), "2000");
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  // Only the capture file and the corpus may exist afterwards, which shows no companion files were
  // written.
  EXPECT_EQ(entries, (std::vector<fs::path>{"captured.txt", "corpus"}));
}

}  // namespace
}  // namespace profiler
