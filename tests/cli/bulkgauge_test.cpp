// bulkgauge as a user runs it: argument loop, exit status and standard error, the JSON report and
// the structural CSV on the bundled example files and on temporary trees, re-profiling failed
// files, order and bytes independent of the worker count, the progress bar on a terminal, and
// runs over the real corpus.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "awkward_inputs.h"
#include "catalog_checks.h"
#include "format/output.h"
#include "support/corpus.h"
#include "support/run_program.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sastest::run_program;

// The exact text -h and --help put on standard error (the argument test expects it there, with
// exit status 0 and nothing on standard output). The usage test compares it byte for byte, so a
// change to the program's options must be mirrored here.
const std::string kUsage =
    "usage: bulkgauge INPUT [INPUT ...] [--failed-from PATH] [--sample-rows N] [--format "
    "json|csv] [--summary-only] [--out PATH] [--scan-mode "
    "raw_rows|typed_rows|typed_lossless_rows|typed_batches|typed_lossless_batches] "
    "[--scan-projection full|numeric|strings|mixed] [--scan-batch-rows N] [--scan-io-backend "
    "auto|mmap-preferred|buffered-preferred|buffered-only] [--scan-limit N]\n";
// The system's text for a path that does not exist. The expectations add it after "path: " (as in
// "-: No such file or directory\n") or use it alone, as the write failures do.
const std::string kMissing = "No such file or directory\n";

// Relative path arguments in every test resolve against cwd, which is why each test copies its
// inputs under its own scratch folder first.
sastest::ProgramRun bulkgauge(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(BULKGAUGE_PATH, args, cwd);
}

fs::path raw_data() { return sastest::source_dir() / "fixtures" / "raw_data"; }

// Parent folders are created first, as copy_file makes none. overwrite_existing lets a test
// replace a file in place, as the failed-from test does when it repairs broken.sas7bdat.
void copy_example(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(raw_data() / from, to, fs::copy_options::overwrite_existing);
}

// A successful run's JSON document on standard output, ending with one line feed.
json document_of(const sastest::ProgramRun& run) {
  // Failures here are recorded with EXPECT, so the parse is still tried; output that is not JSON
  // makes json::parse throw, which ends the calling test.
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with("}\n"));
  return json::parse(run.out);
}

// Keeps the document's order, so comparing with a vector checks the work-list order as well as
// which files were listed.
std::vector<std::string> paths_of(const json& doc) {
  std::vector<std::string> paths;
  for (const json& f : doc["fixtures"]) paths.push_back(f["path"]);
  return paths;
}

// On a parse failure the error is recorded and an empty table is returned, so callers see no
// header and no rows instead of stopping at once.
sastest::ExpectedCsv parse_csv(const std::string& text) {
  auto table = sastest::parse_expected_csv(text);
  EXPECT_TRUE(table.has_value()) << table.error();
  return table.value_or(sastest::ExpectedCsv{});
}

// For a name absent from the header the failure is recorded and the result is header.size(). A
// later row.at(index) then throws std::out_of_range, which ends the test.
std::size_t column_index(const sastest::ExpectedCsv& table, const std::string& name) {
  const auto found = std::find(table.header.begin(), table.header.end(), name);
  EXPECT_NE(found, table.header.end()) << name;
  return static_cast<std::size_t>(found - table.header.begin());
}

// One cell per row, top to bottom, so the vector follows the table's row order, which is the
// report's work-list order.
std::vector<std::string> column_of(const sastest::ExpectedCsv& table, const std::string& name) {
  const std::size_t index = column_index(table, name);
  std::vector<std::string> cells;
  for (const auto& row : table.rows) cells.push_back(row.at(index));
  return cells;
}

// The failure message names the file and carries the reader's error text. An empty string is
// returned in that case, so content comparisons fail visibly.
std::string read_text(const fs::path& file) {
  auto text = profiler::read_whole_file(file);
  EXPECT_TRUE(text.has_value()) << file << ": " << text.error();
  return text.value_or("");
}

// Runs the program with the calling thread bound to one processor, so that the child's worker
// pool (which follows the affinity mask it inherits) has exactly one thread.
sastest::ProgramRun bulkgauge_on_one_processor(const std::vector<std::string>& args,
                                               const fs::path& cwd) {
  // The thread's current mask is saved so that it can be put back after the run; only the child
  // should be held to one processor.
  cpu_set_t saved;
  CPU_ZERO(&saved);
  if (::sched_getaffinity(0, sizeof saved, &saved) != 0) ADD_FAILURE() << "sched_getaffinity";
  // The first processor of the saved mask is the one kept: for a mask holding processors 2 and 3,
  // first stops at 2.
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // The mask is set on the calling thread before the child is started, since the child takes it
  // over at its start; setting it afterwards would not bind the child.
  if (::sched_setaffinity(0, sizeof one, &one) != 0) ADD_FAILURE() << "sched_setaffinity";
  // The run happens while the thread is bound; the next line restores the saved mask, so later
  // tests in the same process use every processor again.
  auto run = bulkgauge(args, cwd);
  ::sched_setaffinity(0, sizeof saved, &saved);
  return run;
}

// Arguments are handled left to right and the first decisive one wins. "-h --format xml" prints
// the usage, while "--format xml -h" fails on the value before -h is reached. Bytes that are not
// UTF-8 are echoed as U+FFFD.
TEST(BulkgaugeArguments, StatusAndMessagesFollowTheArgumentOrder) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_args");
  copy_example("survey/persons.sas7bdat", cwd / "in/persons.sas7bdat");
  // An empty folder exists but holds no data set, which gives the "no files selected" case as
  // opposed to a missing path.
  fs::create_directories(cwd / "empty");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // 18446744073709551616 is 2^64, one past the largest 64-bit unsigned value, so the count parsers
  // must reject an overflow rather than wrap. The short forms (--mode, --limit and so on) are
  // named in the messages as given.
  const Case cases[] = {
      {{}, 1, "usage requires at least one input path\n"},
      {{"--sample-rows", "3"}, 1, "usage requires at least one input path\n"},
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"in", "--sample-rows", "4", "-h"}, 0, kUsage},
      {{"-h", "--format", "xml"}, 0, kUsage},
      {{"--format", "xml", "-h"}, 1, "unsupported --format value: xml\n"},
      {{"--format", "JSON", "in"}, 1, "unsupported --format value: JSON\n"},
      {{"--bogus", "-h"}, 1, "unexpected argument: --bogus\n"},
      {{"--"}, 1, "unexpected argument: --\n"},
      {{"--out=report.json", "in"}, 1, "unexpected argument: --out=report.json\n"},
      {{"in", "--\xff"}, 1, "unexpected argument: --\xEF\xBF\xBD\n"},
      {{"--out"}, 1, "missing value after --out\n"},
      {{"--failed-from"}, 1, "missing value after --failed-from\n"},
      {{"--format"}, 1, "missing value after --format\n"},
      {{"--sample-rows"}, 1, "missing value after --sample-rows\n"},
      {{"--sample-rows", "x"}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows", "-1"}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows", "+"}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows", ""}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows", " 5"}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows", "18446744073709551616"}, 1, "invalid --sample-rows value\n"},
      {{"--scan-mode"}, 1, "missing value after --scan-mode\n"},
      {{"--mode"}, 1, "missing value after --mode\n"},
      {{"--scan-mode", "fast"}, 1, "invalid --scan-mode value\n"},
      {{"--mode", "RAW_ROWS"}, 1, "invalid --mode value\n"},
      {{"--scan-projection", "all"}, 1, "invalid --scan-projection value\n"},
      {{"--projection"}, 1, "missing value after --projection\n"},
      {{"--projection", "Full"}, 1, "invalid --projection value\n"},
      {{"--scan-batch-rows", "x"}, 1, "invalid --scan-batch-rows value\n"},
      {{"--batch-rows", "-2"}, 1, "invalid --batch-rows value\n"},
      {{"--scan-io-backend"}, 1, "missing value after --scan-io-backend\n"},
      {{"--io-backend", "mmap"}, 1, "invalid --io-backend value\n"},
      {{"--scan-limit", "1.5"}, 1, "invalid --scan-limit value\n"},
      {{"--limit", "-1"}, 1, "invalid --limit value\n"},
      {{"--limit", "18446744073709551616"}, 1, "invalid --limit value\n"},
      {{"--limit", ""}, 1, "invalid --limit value\n"},
      {{"--limit"}, 1, "missing value after --limit\n"},
      // Values are checked in order; the first bad one ends the run.
      {{"--limit", "x", "--mode", "y"}, 1, "invalid --limit value\n"},
      // Inputs are selected before the scan checks; an input that does not exist is named.
      {{"-"}, 1, "-: " + kMissing},
      {{"-v"}, 1, "-v: " + kMissing},
      {{""}, 1, ": " + kMissing},
      {{"in", "missing\xff"}, 1, "missing\xEF\xBF\xBD: " + kMissing},
      {{"empty"}, 1, "no files selected for profiling\n"},
      {{"missing", "--summary-only", "--scan-mode", "typed_rows"}, 1, "missing: " + kMissing},
      {{"empty", "--scan-mode", "raw_rows", "--format", "json"},
       1,
       "no files selected for profiling\n"},
      {{"in", "--scan-mode", "raw_rows", "--format", "json"},
       1,
       "scan profiling currently supports only --format csv\n"},
      {{"in", "--format", "json", "--mode", "typed_batches", "--summary-only"},
       1,
       "scan profiling currently supports only --format csv\n"},
      {{"in", "--summary-only", "--scan-mode", "typed_rows"},
       1,
       "--summary-only is not supported with --scan-mode\n"},
      {{"in", "--summary-only", "--format", "csv", "--mode", "raw_rows"},
       1,
       "--summary-only is not supported with --scan-mode\n"},
      {{"--failed-from", "absent.csv"}, 1, "failed to read absent.csv: " + kMissing},
  };
  // SCOPED_TRACE prints the arguments of a failing case, since every case runs in the same loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto run = bulkgauge(c.args, cwd);
    EXPECT_EQ(run.exit_status, c.exit_code);
    EXPECT_EQ(run.err, c.err);
    // Neither usage, help nor a failure writes anything to standard output, which stays free for
    // the document.
    EXPECT_EQ(run.out, "");
  }
}

// The report echoes the effective sample_rows, and the one record shows how many rows were
// actually sampled.
TEST(BulkgaugeArguments, OptionValuesReachTheReport) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_values");
  copy_example("survey/households.sas7bdat", cwd / "in/households.sas7bdat");
  struct Case {
    std::vector<std::string> args;
    std::uint64_t sample_rows;
  };
  // Scan options without a scan mode are checked and then have no effect.
  const Case cases[] = {
      {{"in"}, 256},
      {{"--sample-rows", "0", "in"}, 0},
      {{"in", "--sample-rows", "+5"}, 5},
      {{"--sample-rows", "3", "in", "--sample-rows", "007"}, 7},
      {{"in", "--format", "csv", "--format", "json"}, 256},
      {{"in", "--scan-projection", "mixed", "--limit", "0", "--io-backend", "buffered-only",
        "--batch-rows", "0"},
       256},
  };
  // A later --sample-rows replaces an earlier one ("3" then "007" gives 7), and a leading plus
  // sign and leading zeros are accepted. A repeated --format also keeps its last value, here json.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const json doc = document_of(bulkgauge(c.args, cwd));
    EXPECT_EQ(doc["sample_rows"], c.sample_rows);
    ASSERT_EQ(doc["fixtures"].size(), 1u);
    // households.sas7bdat has 48 rows, so rows_sampled is the smaller of 48 and the limit: 48 for
    // the default 256, 5 for "+5" and 0 for "0".
    EXPECT_EQ(doc["fixtures"][0]["sample"]["rows_sampled"],
              std::min<std::uint64_t>(48, c.sample_rows));
  }
}

// --out consumes the next argument even when it looks like an option. A file literally named "-h"
// or "--format" is then written in cwd, and nothing reaches standard output.
TEST(BulkgaugeArguments, OutTakesTheNextArgumentWhateverItIs) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_out_arg");
  copy_example("survey/persons.sas7bdat", cwd / "in/persons.sas7bdat");
  for (const std::string& out : {std::string("-h"), std::string("--format")}) {
    SCOPED_TRACE(out);
    const auto run = bulkgauge({"--out", out, "in"}, cwd);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    // The document is read back from the file named like an option, which proves that the argument
    // was taken as a path.
    const json doc = json::parse(read_text(cwd / out));
    EXPECT_EQ(doc["roots"], json::array({"in"}));
    EXPECT_EQ(paths_of(doc), std::vector<std::string>{"in/persons.sas7bdat"});
  }
}

// Trailing separators are dropped from the roots only. The file paths keep the spelling the walk
// produced, doubled slash included.
TEST(BulkgaugeArguments, RootsDropTrailingSeparators) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_roots");
  copy_example("survey/persons.sas7bdat", cwd / "in/persons.sas7bdat");
  const json doc = document_of(bulkgauge({"in//", "./in/"}, cwd));
  // Both copies have the same size, so path order decides: "./in/..." sorts before "in//..."
  // because '.' (0x2E) comes before 'i' (0x69).
  EXPECT_EQ(doc["roots"], json::array({"in", "./in"}));
  // ./in and in differ component by component, so the file is listed twice, each path as the
  // walk found it.
  EXPECT_EQ(paths_of(doc),
            (std::vector<std::string>{"./in/persons.sas7bdat", "in//persons.sas7bdat"}));
}

// The JSON report over the example files: work-list order (size descending, then path), every
// record and the corpus summary.
TEST(BulkgaugeStructureRun, JsonReportOnTheExampleFiles) {
  // The trailing slash of "fixtures/raw_data/" is gone from the roots; cwd is the source tree, so
  // the record paths stay relative.
  const json doc = document_of(bulkgauge({"fixtures/raw_data/"}, sastest::source_dir()));
  EXPECT_EQ(doc["roots"], json::array({"fixtures/raw_data"}));
  // With no --sample-rows the run uses 256, and that is what the document reports.
  EXPECT_EQ(doc["sample_rows"], 256);

  struct Expect {
    std::string path;
    std::string status;
    std::uint64_t rows;
    std::uint64_t rows_sampled;
  };
  // Size descending, and the path breaks ties: at 9216 bytes "events/..." precedes "survey/...",
  // and at 5120 "misc/..." precedes "survey/...". readings_rdc has 300 rows but samples 256, the
  // default cap.
  const Expect expected[] = {
      {"events/readings_rdc.sas7bdat", "profiled", 300, 256},  // 25600 bytes
      {"events/visits_rle.sas7bdat", "profiled", 60, 60},      // 9216
      {"survey/households.sas7bdat", "profiled", 48, 48},      // 9216
      {"misc/empty_table.sas7bdat", "profiled", 0, 0},         // 5120
      {"survey/persons.sas7bdat", "profiled", 30, 30},         // 5120
      {"misc/notes.sas7bdat", "error", 0, 0},                  // 357
  };
  const json& fixtures = doc["fixtures"];
  ASSERT_EQ(fixtures.size(), std::size(expected));
  std::uint64_t total_size = 0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expect& e = expected[i];
    const json& f = fixtures[i];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(f["path"], "fixtures/raw_data/" + e.path);
    // Each record's size_bytes is the file's size on disk, and the loop sums those sizes for the
    // summary check below.
    EXPECT_EQ(f["size_bytes"], fs::file_size(raw_data() / e.path));
    total_size += fs::file_size(raw_data() / e.path);
    EXPECT_EQ(f["status"], e.status);
    // An error record is only checked for its "header error: " prefix; its row fields are not
    // looked at.
    if (e.status == "error") {
      EXPECT_TRUE(f["error"].get<std::string>().starts_with("header error: ")) << f["error"];
      continue;
    }
    EXPECT_EQ(f["row_count"], e.rows);
    EXPECT_EQ(f["sample"]["rows_sampled"], e.rows_sampled);
  }
  const json& summary = doc["summary"];
  EXPECT_EQ(summary["discovered_files"], 6);
  EXPECT_EQ(summary["profiled_files"], 5);
  EXPECT_EQ(summary["failed_files"], 1);
  EXPECT_EQ(summary["total_size_bytes"], total_size);
  // total_rows adds the profiled files' rows, 300 + 60 + 48 + 30 = 438; the empty table adds 0 and
  // the error record adds nothing.
  EXPECT_EQ(summary["total_rows"], 300 + 60 + 48 + 30);
  // The three compression counts total 5, the profiled files, so the failed file is not counted
  // under any compression.
  EXPECT_EQ(summary["compression_counts"]["compressed"], 1);
  EXPECT_EQ(summary["compression_counts"]["compressed-binary"], 1);
  EXPECT_EQ(summary["compression_counts"]["uncompressed"], 3);
  EXPECT_EQ(summary["top_by_size_bytes"][0]["file_name"], "readings_rdc.sas7bdat");

  // Summary-only keeps the summary and drops the records.
  const json brief =
      document_of(bulkgauge({"--summary-only", "fixtures/raw_data"}, sastest::source_dir()));
  // With --summary-only the record list is an empty array rather than absent, and the summary is
  // identical to the full run's.
  EXPECT_EQ(brief["fixtures"], json::array());
  EXPECT_EQ(brief["summary"], summary);
}

TEST(BulkgaugeStructureRun, OutFilesAndTheirCompanions) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_out_files");
  const fs::path raw = raw_data();
  // The document printed to standard output is kept as the reference for the file written by --out
  // below.
  const auto printed = bulkgauge({raw.string()}, cwd);
  ASSERT_EQ(printed.exit_status, 0) << printed.err;

  // JSON to a file: the same document without the final line feed, and no companion.
  fs::create_directories(cwd / "json");
  const auto json_run = bulkgauge({raw.string(), "--out", "json/report.json"}, cwd);
  EXPECT_EQ(json_run.exit_status, 0) << json_run.err;
  EXPECT_EQ(json_run.out, "");
  EXPECT_EQ(json_run.err, "");
  // The file lacks the final line feed that standard output carries, so one is added before
  // comparing.
  EXPECT_EQ(read_text(cwd / "json/report.json") + "\n", printed.out);
  // Exactly one entry in the folder: a JSON report written with --out gets no summary file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(cwd / "json"), fs::directory_iterator{}), 1);

  // CSV to standard output: the table alone.
  const auto csv_out = bulkgauge({"--format", "csv", raw.string()}, cwd);
  ASSERT_EQ(csv_out.exit_status, 0) << csv_out.err;
  EXPECT_EQ(csv_out.err, "");
  const auto table = parse_csv(csv_out.out);
  // The structure table has 52 columns, from corpus_roots to categorical_heavy; the scan tests
  // rely on this same width for the side table.
  ASSERT_EQ(table.header.size(), 52u);
  EXPECT_EQ(table.header.front(), "corpus_roots");
  EXPECT_EQ(table.header.back(), "categorical_heavy");
  ASSERT_EQ(table.rows.size(), 6u);
  EXPECT_EQ(column_of(table, "file_name"),
            (std::vector<std::string>{"readings_rdc.sas7bdat", "visits_rle.sas7bdat",
                                      "households.sas7bdat", "empty_table.sas7bdat",
                                      "persons.sas7bdat", "notes.sas7bdat"}));
  EXPECT_EQ(column_of(table, "status"),
            (std::vector<std::string>{"profiled", "profiled", "profiled", "profiled", "profiled",
                                      "error"}));
  EXPECT_EQ(column_of(table, "row_count"),
            (std::vector<std::string>{"300", "60", "48", "0", "30", "0"}));
  // corpus_roots repeats the run's roots on every row, here the one root exactly as given.
  for (const std::string& roots : column_of(table, "corpus_roots")) EXPECT_EQ(roots, raw.string());

  // CSV to a file: the same table and the structure summary beside it.
  fs::create_directories(cwd / "csv");
  const auto csv_file =
      bulkgauge({"--format", "csv", "--out", "csv/report.csv", raw.string()}, cwd);
  EXPECT_EQ(csv_file.exit_status, 0) << csv_file.err;
  EXPECT_EQ(csv_file.out, "");
  EXPECT_EQ(csv_file.err, "");
  EXPECT_EQ(read_text(cwd / "csv/report.csv"), csv_out.out);
  // The companion's name is the --out name with its extension replaced by "_summary.txt":
  // report.csv gives report_summary.txt.
  const std::string summary = read_text(cwd / "csv/report_summary.txt");
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 25);
  EXPECT_TRUE(summary.starts_with("Bulkgauge Summary\n")) << summary;
  EXPECT_NE(summary.find("\nroots: " + raw.string() + "\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nfailed_files: 1\n"), std::string::npos) << summary;
  // Two entries: the table and its summary, nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(cwd / "csv"), fs::directory_iterator{}), 2);
}

// A failed write ends the run with status 1 and prints the system's message alone, without the
// path.
TEST(BulkgaugeStructureRun, WriteFailuresEndTheRunWithTheSystemText) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_write_failures");
  copy_example("survey/persons.sas7bdat", cwd / "in/persons.sas7bdat");
  // A folder at the output path makes opening it for writing fail with "Is a directory".
  fs::create_directories(cwd / "taken.csv");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"in", "--out", "absent/report.json"}, kMissing},
      {{"in", "--format", "csv", "--out", "absent/report.csv"}, kMissing},
      {{"in", "--format", "csv", "--out", "taken.csv"}, "Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto run = bulkgauge(c.args, cwd);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // The table could not be written, so no summary was written either.
  EXPECT_FALSE(fs::exists(cwd / "taken_summary.txt"));

  // A standard output that cannot take the document is a failure, not a success.
  for (const std::string format : {"json", "csv"}) {
    SCOPED_TRACE(format);
    // /dev/full opens normally but every write to it fails with ENOSPC. exec replaces the shell,
    // so the status seen here is the program's own.
    const auto full = run_program(
        "/bin/sh",
        {"-c", std::string("exec '") + BULKGAUGE_PATH + "' --format " + format + " in > /dev/full"},
        cwd);
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_EQ(full.err, "No space left on device\n");
  }
}

// Every file a run will write is checked before the run starts, so no finished run is lost to a
// companion that cannot be written: nothing is created, and the documents of an earlier run keep
// their content until a run that can write them all replaces them.
TEST(BulkgaugeStructureRun, OutputsAreCheckedBeforeTheRun) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_output_check");
  copy_example("survey/persons.sas7bdat", cwd / "in/persons.sas7bdat");
  struct Case {
    std::vector<std::string> args;
    std::string blocked;                 // made a directory, so it cannot be written
    std::vector<std::string> documents;  // what the run writes, each holding "earlier" before
  };
  // A scan run with --out writes four documents: the scan table, its summary, and a structural
  // side table and its summary, named by inserting "_structural". Each case blocks a different one
  // of them.
  const Case cases[] = {
      {{"--format", "csv", "--out", "report.csv"}, "report_summary.txt", {"report.csv"}},
      {{"--scan-mode", "raw_rows", "--out", "scan.csv"},
       "scan_summary.txt",
       {"scan.csv", "scan_structural.csv", "scan_structural_summary.txt"}},
      {{"--scan-mode", "raw_rows", "--out", "scan.csv"},
       "scan_structural_summary.txt",
       {"scan.csv", "scan_summary.txt", "scan_structural.csv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.blocked);
    std::vector<std::string> args = c.args;
    args.push_back("in");
    // The blocked name becomes a folder, so only that one document's check can fail.
    fs::create_directory(cwd / c.blocked);
    const auto fresh = bulkgauge(args, cwd);
    EXPECT_EQ(fresh.exit_status, 1);
    EXPECT_EQ(fresh.err, "Is a directory\n");
    // After the failed run none of the other documents exists: the check happens before anything
    // is written.
    for (const std::string& document : c.documents) EXPECT_FALSE(fs::exists(cwd / document));

    for (const std::string& document : c.documents) {
      // Earlier documents get a known content, so the next failure can be shown to leave them
      // untouched.
      ASSERT_TRUE(profiler::write_to_file(cwd / document, "earlier"));
    }
    const auto again = bulkgauge(args, cwd);
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_EQ(again.err, "Is a directory\n");
    for (const std::string& document : c.documents) EXPECT_EQ(read_text(cwd / document), "earlier");

    // With the blocker gone, the run writes all the documents, the formerly blocked one included
    // as a regular file.
    fs::remove(cwd / c.blocked);
    const auto written = bulkgauge(args, cwd);
    EXPECT_EQ(written.exit_status, 0) << written.err;
    for (const std::string& document : c.documents) EXPECT_NE(read_text(cwd / document), "earlier");
    EXPECT_TRUE(fs::is_regular_file(cwd / c.blocked));
    // Everything but the inputs is removed, so the next case starts from a folder without
    // documents.
    for (const auto& entry : fs::directory_iterator(cwd)) {
      if (entry.path().filename() != "in") fs::remove(entry.path());
    }
  }
}

// A CSV report with failed rows: --failed-from selects exactly those files again (the inputs
// only filter), and the roots name the report.
TEST(BulkgaugeFailedFrom, ReprofilesOnlyTheFailedRows) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_failed_from");
  copy_example("survey/persons.sas7bdat", cwd / "corpus/a/good.sas7bdat");
  copy_example("misc/notes.sas7bdat", cwd / "corpus/a/broken.sas7bdat");
  copy_example("misc/notes.sas7bdat", cwd / "corpus/b/also_broken.sas7bdat");
  copy_example("events/visits_rle.sas7bdat", cwd / "corpus/b/fine.sas7bdat");

  // Sizes decide the order: fine (9216 bytes) and good (5120) first, then the two broken copies
  // (357 bytes each) by path, a/broken before b/also_broken.
  const auto first = bulkgauge({"corpus", "--format", "csv", "--out", "runs.csv"}, cwd);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const auto table = parse_csv(read_text(cwd / "runs.csv"));
  EXPECT_EQ(column_of(table, "status"),
            (std::vector<std::string>{"profiled", "profiled", "error", "error"}));

  // Repair one of the broken files: it is profiled now.
  copy_example("survey/households.sas7bdat", cwd / "corpus/a/broken.sas7bdat");
  // No inputs are given: the files come from the report's error rows, and the roots name the
  // report with a "failed-from:" prefix.
  const json again = document_of(bulkgauge({"--failed-from", "runs.csv"}, cwd));
  EXPECT_EQ(again["roots"], json::array({"failed-from:runs.csv"}));
  EXPECT_EQ(paths_of(again), (std::vector<std::string>{"corpus/a/broken.sas7bdat",
                                                       "corpus/b/also_broken.sas7bdat"}));
  EXPECT_EQ(again["fixtures"][0]["status"], "profiled");
  EXPECT_EQ(again["fixtures"][1]["status"], "error");
  // Only also_broken still fails; the repaired file counts as profiled.
  EXPECT_EQ(again["summary"]["failed_files"], 1);

  // Inputs filter the failed rows component by component and become roots too; with a report
  // as input folder nothing is walked.
  const json filtered = document_of(bulkgauge({"corpus/b/", "--failed-from", "runs.csv"}, cwd));
  EXPECT_EQ(filtered["roots"], json::array({"corpus/b", "failed-from:runs.csv"}));
  EXPECT_EQ(paths_of(filtered), std::vector<std::string>{"corpus/b/also_broken.sas7bdat"});
  // No failed row lies under corpus/c, which does not exist; as no walk happens, this ends as "no
  // files selected" rather than a missing-path message.
  const auto none = bulkgauge({"corpus/c", "--failed-from", "runs.csv"}, cwd);
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_EQ(none.err, "no files selected for profiling\n");
  EXPECT_EQ(none.out, "");

  // Root texts of inputs that are never walked.
  const json odd =
      document_of(bulkgauge({"/", "//", "corpus\\/", "corpus", "--failed-from", "runs.csv"}, cwd));
  // As the expectations show, "/" stays "/", "//" becomes an empty text, and "corpus\/" becomes
  // "corpus"; duplicate roots are kept.
  EXPECT_EQ(odd["roots"], json::array({"/", "", "corpus", "corpus", "failed-from:runs.csv"}));

  // A report without a status column.
  ASSERT_TRUE(profiler::write_to_file(cwd / "plain.csv", "path,Status\na,error\n"));
  const auto bad = bulkgauge({"--failed-from", "plain.csv"}, cwd);
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.err, "plain.csv does not contain a status column\n");
}

// No input blocks the run: a FIFO named like a data set is an error record at once (its writer
// may never come), a device reached through a link reads as before, in either run; a report
// given through a pipe (the shell's process substitution) is read.
TEST(BulkgaugeInputs, AFifoIsAnErrorRecordAndDevicesReadAsBefore) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_fifo");
  copy_example("survey/persons.sas7bdat", cwd / "in/persons.sas7bdat");
  // A FIFO opened for reading waits for a writer, so this is the input that could block a run
  // forever.
  ASSERT_EQ(::mkfifo((cwd / "in/pipe.sas7bdat").c_str(), 0644), 0);
  // /dev/null through a link reads as an empty stream, so the header read comes up short with
  // "failed to fill whole buffer".
  fs::create_symlink("/dev/null", cwd / "in/null.sas7bdat");
  const std::vector<std::string> expected_paths = {"in/persons.sas7bdat", "in/null.sas7bdat",
                                                   "in/pipe.sas7bdat"};
  // An empty error text stands for a record without an error field, matched by value("error", "")
  // below.
  const std::vector<std::string> expected_errors = {"", "header error: failed to fill whole buffer",
                                                    "io error: is a FIFO, not a regular file"};

  // Wrapped in timeout, a blocking open makes the run fail with status 124 instead of hanging the
  // test suite.
  const json doc = document_of(sastest::run_with_timeout(BULKGAUGE_PATH, {"in"}, cwd));
  EXPECT_EQ(paths_of(doc), expected_paths);
  std::vector<std::string> errors;
  for (const json& f : doc["fixtures"]) errors.push_back(f.value("error", ""));
  EXPECT_EQ(errors, expected_errors);

  // The scan run must name the same paths and give the same error texts as the structure run, in
  // the same order.
  const auto scan =
      sastest::run_with_timeout(BULKGAUGE_PATH, {"in", "--scan-mode", "raw_rows"}, cwd);
  ASSERT_EQ(scan.exit_status, 0) << scan.err;
  const auto table = parse_csv(scan.out);
  EXPECT_EQ(column_of(table, "path"), expected_paths);
  EXPECT_EQ(column_of(table, "error"), expected_errors);

  // Given directly as an input rather than found by a walk, the FIFO is still an error record, not
  // a wait.
  const json direct =
      document_of(sastest::run_with_timeout(BULKGAUGE_PATH, {"in/pipe.sas7bdat"}, cwd));
  ASSERT_EQ(direct["fixtures"].size(), 1u);
  EXPECT_EQ(direct["fixtures"][0]["error"], expected_errors[2]);

  // bash is used because plain sh lacks process substitution; <(...) hands the program a path to a
  // pipe that holds a two-line report with one error row.
  const auto piped = run_program(
      "/bin/bash",
      {"-c", std::string("exec /usr/bin/timeout 60 '") + BULKGAUGE_PATH +
                 "' --failed-from <(printf 'status,path\\nerror,in/persons.sas7bdat\\n')"},
      cwd);
  const json reprofiled = document_of(piped);
  EXPECT_EQ(paths_of(reprofiled), std::vector<std::string>{"in/persons.sas7bdat"});
  EXPECT_EQ(reprofiled["fixtures"][0]["status"], "profiled");
}

// A path argument is opened by the bytes the system gave, valid UTF-8 or not; the documents show
// it as text.
TEST(BulkgaugeInputs, PathArgumentsThatAreNotUtf8AreOpenedAsGiven) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_bytes");
  copy_example("survey/persons.sas7bdat", cwd / "caf\xE9/persons.sas7bdat");
  // The same file is reached through its folder and by its own path but listed only once.
  const json doc = document_of(bulkgauge({"caf\xE9/", "caf\xE9/persons.sas7bdat"}, cwd));
  // Bytes that are not UTF-8 show as U+FFFD (EF BF BD) in the roots and paths of the document,
  // while the file is still opened by its original bytes.
  EXPECT_EQ(doc["roots"], json::array({"caf\xEF\xBF\xBD", "caf\xEF\xBF\xBD/persons.sas7bdat"}));
  ASSERT_EQ(doc["fixtures"].size(), 1u);
  EXPECT_EQ(doc["fixtures"][0]["path"], "caf\xEF\xBF\xBD/persons.sas7bdat");
  EXPECT_EQ(doc["fixtures"][0]["source_group"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(doc["fixtures"][0]["status"], "profiled");

  // The scan run opens the same non-UTF-8 folder and profiles the one file.
  const auto scan = bulkgauge({"caf\xE9", "--scan-mode", "typed_rows"}, cwd);
  ASSERT_EQ(scan.exit_status, 0) << scan.err;
  EXPECT_EQ(column_of(parse_csv(scan.out), "status"), std::vector<std::string>{"profiled"});
}

// A file whose sample rows cannot be decoded is an error record with the reader's text, as the
// scan run calls it, so that --failed-from picks it up again.
TEST(BulkgaugeInputs, AFileWhoseSampleCannotBeReadIsAnErrorInEitherRun) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_broken_sample");
  copy_example("survey/persons.sas7bdat", cwd / "in/persons.sas7bdat");
  // The helper cuts row 500's compressed stream, and 256 sample rows from 1000 reach that row.
  sastest::write_dataset_with_broken_row(cwd / "in/broken.sas7bdat");

  const auto structure = bulkgauge({"in", "--format", "csv", "--out", "runs.csv"}, cwd);
  ASSERT_EQ(structure.exit_status, 0) << structure.err;
  // The cells of each file's row by path, whatever the work-list order.
  const auto cells_by_path = [](const sastest::ExpectedCsv& table, const std::string& column) {
    std::map<std::string, std::string> cells;
    const std::size_t path = column_index(table, "path");
    const std::size_t index = column_index(table, column);
    for (const auto& row : table.rows) cells[row.at(path)] = row.at(index);
    return cells;
  };
  const auto table = parse_csv(read_text(cwd / "runs.csv"));
  EXPECT_EQ(cells_by_path(table, "status"),
            (std::map<std::string, std::string>{{"in/broken.sas7bdat", "error"},
                                                {"in/persons.sas7bdat", "profiled"}}));
  // The scan run and the re-run must reproduce this exact reader text.
  const std::string error = cells_by_path(table, "error")["in/broken.sas7bdat"];
  EXPECT_TRUE(error.starts_with("compression error: ")) << error;
  // categorical_heavy is "false" on the error record rather than empty.
  EXPECT_EQ(cells_by_path(table, "categorical_heavy")["in/broken.sas7bdat"], "false");

  const auto scan = bulkgauge({"in", "--scan-mode", "raw_rows"}, cwd);
  ASSERT_EQ(scan.exit_status, 0) << scan.err;
  EXPECT_EQ(cells_by_path(parse_csv(scan.out), "error")["in/broken.sas7bdat"], error);

  // The structure report's error row is enough for --failed-from to pick the file again; the same
  // read fails the same way.
  const json again = document_of(bulkgauge({"--failed-from", "runs.csv"}, cwd));
  EXPECT_EQ(paths_of(again), std::vector<std::string>{"in/broken.sas7bdat"});
  EXPECT_EQ(again["fixtures"][0]["error"], error);
  EXPECT_EQ(again["summary"]["failed_files"], 1);
}

// Entries inside a walked folder that cannot be examined (dangling links, whatever their names)
// become error records naming them, size 0, in work-list order, and the run goes on.
TEST(BulkgaugeInputs, DanglingLinksInsideAFolderAreErrorRecords) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_dangling");
  copy_example("survey/persons.sas7bdat", cwd / "corpus/good.sas7bdat");
  // A relative link to a missing target: examining it fails with "No such file or directory".
  fs::create_symlink("gone.sas7bdat", cwd / "corpus/x.sas7bdat");
  // A dangling link without the data-set extension is still listed, which shows that unexaminable
  // entries are kept whatever their names.
  fs::create_symlink("../unmounted", cwd / "corpus/archive");
  // The good file comes first by size; both links have size 0, so path order puts "corpus/archive"
  // before "corpus/x.sas7bdat".
  const std::vector<std::string> expected_paths = {"corpus/good.sas7bdat", "corpus/archive",
                                                   "corpus/x.sas7bdat"};
  const std::vector<std::string> expected_errors = {"", "corpus/archive: No such file or directory",
                                                    "corpus/x.sas7bdat: No such file or directory"};

  const json doc = document_of(bulkgauge({"corpus"}, cwd));
  EXPECT_EQ(paths_of(doc), expected_paths);
  std::vector<std::string> errors;
  for (const json& f : doc["fixtures"]) errors.push_back(f.value("error", ""));
  EXPECT_EQ(errors, expected_errors);
  EXPECT_EQ(doc["fixtures"][1]["file_name"], "archive");
  EXPECT_EQ(doc["fixtures"][1]["source_group"], "corpus");
  EXPECT_EQ(doc["fixtures"][1]["size_bytes"], 0);
  EXPECT_EQ(doc["summary"]["discovered_files"], 3);
  // Both links count as discovered and as failed, next to the one good file.
  EXPECT_EQ(doc["summary"]["failed_files"], 2);

  const auto scan = bulkgauge({"corpus", "--scan-mode", "raw_rows"}, cwd);
  ASSERT_EQ(scan.exit_status, 0) << scan.err;
  const auto table = parse_csv(scan.out);
  EXPECT_EQ(column_of(table, "path"), expected_paths);
  EXPECT_EQ(column_of(table, "error"), expected_errors);
}

// A folder that cannot be listed is an error record naming it; once it can be listed again,
// --failed-from walks it.
TEST(BulkgaugeInputs, AFolderThatCannotBeListedIsAnErrorRecord) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_locked");
  copy_example("survey/persons.sas7bdat", cwd / "corpus/good.sas7bdat");
  copy_example("survey/persons.sas7bdat", cwd / "corpus/locked/hidden.sas7bdat");
  // With no permissions the folder cannot be listed, unless the process passes over access rights.
  fs::permissions(cwd / "corpus/locked", fs::perms::none);
  // Both runs happen before the permissions are restored on the next line, and that restore comes
  // before the skip check, so the folder is readable again either way.
  const auto run = sastest::run_bound_by_access_rights(BULKGAUGE_PATH, {"corpus"}, cwd);
  const auto scan = sastest::run_bound_by_access_rights(
      BULKGAUGE_PATH, {"corpus", "--scan-mode", "raw_rows", "--out", "scan.csv"}, cwd);
  fs::permissions(cwd / "corpus/locked", fs::perms::owner_all);
  // The helper gives no run for a superuser whose capabilities cannot be dropped; the test is then
  // skipped rather than failed.
  if (!run || !scan) GTEST_SKIP() << "access rights cannot be made to bind this process";

  const json doc = document_of(*run);
  EXPECT_EQ(paths_of(doc), (std::vector<std::string>{"corpus/good.sas7bdat", "corpus/locked"}));
  const json& locked = doc["fixtures"][1];
  EXPECT_EQ(locked["status"], "error");
  EXPECT_EQ(locked["error"], "corpus/locked: Permission denied");
  EXPECT_EQ(locked["size_bytes"], 0);
  EXPECT_EQ(locked["file_name"], "locked");

  ASSERT_EQ(scan->exit_status, 0) << scan->err;
  // The scan table on its own gives the good file no error and the locked folder the system's
  // text.
  EXPECT_EQ(column_of(parse_csv(read_text(cwd / "scan.csv")), "error"),
            (std::vector<std::string>{"", "corpus/locked: Permission denied"}));

  // The folder error row from the scan table, now listable again, makes --failed-from walk it and
  // find the file that was hidden.
  const json again = document_of(bulkgauge({"--failed-from", "scan.csv"}, cwd));
  EXPECT_EQ(paths_of(again), std::vector<std::string>{"corpus/locked/hidden.sas7bdat"});
  EXPECT_EQ(again["fixtures"][0]["status"], "profiled");
}

// Many files of varied sizes: the document lists them in work-list order and is byte-identical
// whether one worker or many profile them.
TEST(BulkgaugeParallel, OneWorkerAndManyWriteTheSameDocument) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_parallel");
  const std::vector<std::string> examples = {
      "events/readings_rdc.sas7bdat", "events/visits_rle.sas7bdat", "survey/households.sas7bdat",
      "survey/persons.sas7bdat",      "misc/empty_table.sas7bdat",  "misc/notes.sas7bdat"};
  // 8 copies of the 6 examples give 48 files, with ties in size that only the path order can
  // break.
  for (int copy = 0; copy < 8; ++copy) {
    for (const std::string& example : examples) {
      copy_example(example, cwd / "corpus" / ("g" + std::to_string(copy)) / fs::path(example));
    }
  }
  // The serial run is bound to one processor, so its pool has one worker; the parallel run uses
  // the full mask.
  const auto serial = bulkgauge_on_one_processor({"corpus"}, cwd);
  const auto parallel = bulkgauge({"corpus"}, cwd);
  const json doc = document_of(parallel);
  ASSERT_EQ(doc["fixtures"].size(), 48u);
  EXPECT_EQ(serial.exit_status, 0) << serial.err;
  // Byte equality of the two outputs: the document must not depend on which worker finished first.
  EXPECT_EQ(serial.out, parallel.out);

  // Size descending, then path order.
  const json& fixtures = doc["fixtures"];
  // Checks each neighbouring pair: sizes never increase, and for equal sizes the paths strictly
  // increase.
  for (std::size_t i = 1; i < fixtures.size(); ++i) {
    const std::uint64_t before = fixtures[i - 1]["size_bytes"];
    const std::uint64_t here = fixtures[i]["size_bytes"];
    EXPECT_GE(before, here) << i;
    if (before == here) {
      EXPECT_LT(fixtures[i - 1]["path"].get<std::string>(), fixtures[i]["path"].get<std::string>());
    }
  }

  // The same holds for the CSV table, compared as text.
  const auto serial_csv = bulkgauge_on_one_processor({"--format", "csv", "corpus"}, cwd);
  const auto parallel_csv = bulkgauge({"--format", "csv", "corpus"}, cwd);
  EXPECT_EQ(parallel_csv.exit_status, 0) << parallel_csv.err;
  EXPECT_EQ(serial_csv.out, parallel_csv.out);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Under an address-space limit the pool may have no room for all its threads, and a thread it
// starts may not even get its allocator's heap: the pool is sized to the limit, a thread without
// a heap leaves its files to the main thread, and the report is the one an unlimited run writes,
// never an abort. (The sanitizers need more address space than that for themselves.)
TEST(BulkgaugeParallel, AnAddressSpaceLimitGivesTheSameReport) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_limited");
  for (int copy = 0; copy < 8; ++copy) {
    for (const char* example : {"events/readings_rdc.sas7bdat", "survey/households.sas7bdat"}) {
      copy_example(example, cwd / "corpus" / ("g" + std::to_string(copy)) / fs::path(example));
    }
  }
  const auto unlimited = bulkgauge({"corpus"}, cwd);
  ASSERT_EQ(unlimited.exit_status, 0) << unlimited.err;
  // 256 MiB: room for a few threads; 96 and 64 MiB: room for one or none beside the main one.
  for (const char* limit : {"--as=268435456", "--as=100663296", "--as=67108864"}) {
    for (int run = 0; run < 3; ++run) {
      // prlimit sets the address-space limit for the program it runs; "--" ends prlimit's own
      // options.
      std::vector<std::string> args = {limit, "--", BULKGAUGE_PATH, "corpus"};
      const auto limited = run_program("/usr/bin/prlimit", args, cwd);
      // A signal other than 0 would mean the limited run aborted, for example on a failed thread
      // start or allocation.
      EXPECT_EQ(limited.signal, 0) << limit << ": " << limited.err;
      EXPECT_EQ(limited.exit_status, 0) << limit << ": " << limited.err;
      // Compared with == inside EXPECT_TRUE, so a mismatch prints the short message instead of two
      // whole reports.
      EXPECT_TRUE(limited.out == unlimited.out) << limit << ": the reports differ";
    }
  }
}
#endif

// The scan table with its timing cells blanked, for comparing two runs.
std::string without_timings(const std::string& csv_text) {
  // Only for comparing two tables: cells are joined with a comma after each and no quoting, which
  // is enough to show they are equal.
  sastest::ExpectedCsv table = parse_csv(csv_text);
  std::string out;
  for (const char* name :
       {"elapsed_ns", "rows_per_second", "bytes_per_second", "pages_per_second"}) {
    // Elapsed time and the three rates differ from run to run, so those cells are emptied before
    // the comparison.
    const std::size_t index = column_index(table, name);
    for (auto& row : table.rows) row.at(index).clear();
  }
  for (const auto& row : table.rows) {
    for (const std::string& cell : row) out += cell + ",";
    out += "\n";
  }
  return out;
}

TEST(BulkgaugeScanRun, CsvOnStandardOutputInWorkListOrder) {
  const auto run =
      bulkgauge({"fixtures/raw_data", "--scan-mode", "raw_rows"}, sastest::source_dir());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto table = parse_csv(run.out);
  // The scan table has 66 columns and starts with corpus_roots, like the structure table.
  ASSERT_EQ(table.header.size(), 66u);
  EXPECT_EQ(table.header.front(), "corpus_roots");
  EXPECT_EQ(column_of(table, "file_name"),
            (std::vector<std::string>{"readings_rdc.sas7bdat", "visits_rle.sas7bdat",
                                      "households.sas7bdat", "empty_table.sas7bdat",
                                      "persons.sas7bdat", "notes.sas7bdat"}));
  EXPECT_EQ(column_of(table, "status"),
            (std::vector<std::string>{"profiled", "profiled", "profiled", "profiled", "profiled",
                                      "error"}));
  // rows_emitted gives every row of each file: readings_rdc gives 300, not the 256 that structure
  // sampling would take.
  EXPECT_EQ(column_of(table, "rows_emitted"),
            (std::vector<std::string>{"300", "60", "48", "0", "30", "0"}));
  for (const auto& row : table.rows) {
    EXPECT_EQ(row.at(column_index(table, "corpus_mode")), "raw_rows");
    EXPECT_EQ(row.at(column_index(table, "corpus_projection")), "full");
    EXPECT_EQ(row.at(column_index(table, "corpus_io_backend")), "auto");
    EXPECT_EQ(row.at(column_index(table, "corpus_batch_rows")), "256");
    // With no limit given the corpus_limit cell is empty; the other corpus_ cells hold the
    // defaults.
    EXPECT_EQ(row.at(column_index(table, "corpus_limit")), "");
  }
}

TEST(BulkgaugeScanRun, ScanOptionsAndShortFormsReachEveryRow) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    std::string projection;
    std::string backend;
    std::string batch_rows;
    std::string limit;
  };
  // Case one: the short forms work, batch rows 0 is kept as "0", and "+5" gives limit 5. Case two:
  // a --scan-limit of 0 shows as an empty cell, and the default of 256 batch rows shows too. Case
  // three: the later --mode replaces typed_rows.
  const Case cases[] = {
      {{"--mode", "typed_batches", "--batch-rows", "0", "--limit", "+5"},
       "typed_batches",
       "full",
       "auto",
       "0",
       "5"},
      {{"--scan-mode", "typed_lossless_rows", "--scan-projection", "strings", "--scan-io-backend",
        "buffered-only", "--scan-limit", "0", "--format", "csv"},
       "typed_lossless_rows",
       "strings",
       "buffered-only",
       "256",
       ""},
      {{"--scan-mode", "typed_rows", "--projection", "numeric", "--io-backend", "mmap-preferred",
        "--scan-batch-rows", "7", "--mode", "typed_lossless_batches"},
       "typed_lossless_batches",
       "numeric",
       "mmap-preferred",
       "7",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    // The survey folder holds two data sets (30 and 48 rows), so every case yields two rows.
    args.push_back("fixtures/raw_data/survey");
    const auto run = bulkgauge(args, sastest::source_dir());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const auto table = parse_csv(run.out);
    ASSERT_EQ(table.rows.size(), 2u);
    for (const auto& row : table.rows) {
      EXPECT_EQ(row.at(column_index(table, "status")), "profiled");
      EXPECT_EQ(row.at(column_index(table, "corpus_mode")), c.mode);
      EXPECT_EQ(row.at(column_index(table, "corpus_projection")), c.projection);
      EXPECT_EQ(row.at(column_index(table, "corpus_io_backend")), c.backend);
      EXPECT_EQ(row.at(column_index(table, "corpus_batch_rows")), c.batch_rows);
      EXPECT_EQ(row.at(column_index(table, "corpus_limit")), c.limit);
      // With limit 5 both files have more rows than that, so each emits exactly 5.
      if (!c.limit.empty()) {
        EXPECT_EQ(row.at(column_index(table, "rows_emitted")), c.limit);
      }
    }
  }
}

TEST(BulkgaugeScanRun, OutWritesExactlyFourFiles) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_scan_out");
  fs::create_directories(cwd / "runs");
  const auto run = bulkgauge(
      {raw_data().string(), "--scan-mode", "raw_rows", "--out", "runs/bulkgauge_scan_profile.csv"},
      cwd);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cwd / "runs")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The side table's name drops "_scan" from the --out name: bulkgauge_scan_profile.csv gives
  // bulkgauge_profile.csv; each table gets its summary.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "bulkgauge_profile.csv", "bulkgauge_profile_summary.txt",
                       "bulkgauge_scan_profile.csv", "bulkgauge_scan_profile_summary.txt"}));

  // The side table samples every scanned row, and names the same files in the same order.
  const auto scan = parse_csv(read_text(cwd / "runs/bulkgauge_scan_profile.csv"));
  const auto side = parse_csv(read_text(cwd / "runs/bulkgauge_profile.csv"));
  // The side table has the structure table's 52 columns.
  EXPECT_EQ(side.header.size(), 52u);
  EXPECT_EQ(column_of(side, "path"), column_of(scan, "path"));
  // The side table samples every row the scan emitted, so rows_sampled matches rows_emitted row
  // for row, and corpus_sample_rows reads "0".
  EXPECT_EQ(column_of(side, "rows_sampled"), column_of(scan, "rows_emitted"));
  for (const std::string& cell : column_of(side, "corpus_sample_rows")) EXPECT_EQ(cell, "0");

  // A scan table that cannot be written leaves no companion behind.
  const auto failed =
      bulkgauge({raw_data().string(), "--scan-mode", "raw_rows", "--out", "absent/scan.csv"}, cwd);
  // The scan table's folder does not exist, so the run fails with the system's text.
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.err, kMissing);
  // Not even the missing folder is created for the companions.
  EXPECT_FALSE(fs::exists(cwd / "absent"));
}

TEST(BulkgaugeScanRun, OneWorkerAndManyGiveTheSameRowsApartFromTimes) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_scan_parallel");
  // 6 copies of 3 examples give 18 rows, error records included.
  for (int copy = 0; copy < 6; ++copy) {
    for (const char* example :
         {"events/readings_rdc.sas7bdat", "survey/households.sas7bdat", "misc/notes.sas7bdat"}) {
      copy_example(example, cwd / "corpus" / ("g" + std::to_string(copy)) / fs::path(example));
    }
  }
  const std::vector<std::string> args = {"corpus", "--scan-mode", "typed_rows"};
  const auto serial = bulkgauge_on_one_processor(args, cwd);
  const auto parallel = bulkgauge(args, cwd);
  ASSERT_EQ(serial.exit_status, 0) << serial.err;
  ASSERT_EQ(parallel.exit_status, 0) << parallel.err;
  EXPECT_EQ(parse_csv(parallel.out).rows.size(), 18u);
  // Once the timing cells are blank, the serial and parallel tables must match cell for cell.
  EXPECT_EQ(without_timings(serial.out), without_timings(parallel.out));
}

// The program under a pseudo-terminal on standard error: the bar shows the run's label and
// counts and ends on its finish message, while standard output carries the document alone.
struct TerminalRun {
  // -1 when the child did not end by exiting normally.
  int exit_status = -1;
  std::string out;       // standard output (a pipe)
  std::string terminal;  // what reached the terminal
};

TerminalRun run_on_terminal(const std::vector<std::string>& args, const fs::path& cwd) {
  // The pipe is created before the fork, so the child takes over its write end as its standard
  // output.
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  // execv needs non-const char pointers, so writable copies of the program name and arguments are
  // made; they must outlive the exec.
  std::vector<std::string> copies = args;
  std::string name = BULKGAUGE_PATH;
  std::vector<char*> argv{name.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  winsize size{};
  size.ws_row = 24;
  // A wide terminal, so the bar's label and counts fit on one line.
  size.ws_col = 160;
  int master = -1;
  // forkpty gives the child the terminal's slave side as its standard streams and keeps the master
  // side, which the parent reads, here.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  // In the child, standard output is moved onto the pipe, so only standard error stays on the
  // terminal.
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    // _exit with 127 leaves the child without running the test process's exit handlers or flushing
    // buffers it copied at the fork.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("NO_COLOR");
    ::execv(name.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  TerminalRun run;
  // Both streams are polled, so neither can fill and stall the child while the other is being
  // read.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.terminal};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    // 60 seconds without output ends the loop; an interrupted poll is retried.
    if (::poll(fds, 2, 60000) <= 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Each ready stream's bytes go to its own sink, the pipe to out and the terminal to
      // terminal.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {  // a closed terminal reads as EIO
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  // waitpid is retried when interrupted, so the child is always reaped and its status read.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(BulkgaugeProgress, BarOnTheTerminalDocumentOnStandardOutput) {
  const fs::path cwd = sastest::scratch_dir("bulkgauge_terminal");
  // A table large enough that sampling all of it lasts several redraws of the bar.
  sastest::DatasetRecipe recipe;
  recipe.columns = {sastest::numeric("x"), sastest::numeric("y"), sastest::string("s", 24)};
  // A million generated rows, so that sampling all of them lasts through several redraws of the
  // bar.
  recipe.generated_rows = 1000000;
  // Each row is 40 bytes: the number in bytes 0 to 8 for x, the same bytes again in 8 to 16 for y,
  // and the 24-byte text "row N" in 16 to 40.
  recipe.generator = [](std::uint64_t index, std::span<std::uint8_t> row) {
    const auto x = sastest::encode_number(static_cast<double>(index), 8, false);
    std::copy(x.begin(), x.end(), row.begin());
    std::copy(x.begin(), x.end(), row.begin() + 8);
    const auto s = sastest::encode_string("row " + std::to_string(index), 24);
    std::copy(s.begin(), s.end(), row.begin() + 16);
  };
  fs::create_directories(cwd / "big");
  sastest::write_file(cwd / "big/table.sas7bdat", sastest::build_dataset(recipe));
  copy_example("survey/persons.sas7bdat", cwd / "big/persons.sas7bdat");

  // 100000000 sample rows exceeds the table's million, so the whole table is sampled.
  const auto plain = bulkgauge({"--sample-rows", "100000000", "big"}, cwd);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");  // nothing is drawn on a standard error that is no terminal

  const TerminalRun run = run_on_terminal({"--sample-rows", "100000000", "big"}, cwd);
  EXPECT_EQ(run.exit_status, 0) << run.terminal;
  // Standard output is the same on a terminal as with a pipe on standard error, so the bar never
  // leaks into the document.
  EXPECT_EQ(run.out, plain.out);
  EXPECT_NE(run.terminal.find("profiling corpus structure "), std::string::npos) << run.terminal;
  EXPECT_NE(run.terminal.find(" files, active "), std::string::npos) << run.terminal;
  // "/2 files" is the total of the two data sets in big.
  EXPECT_NE(run.terminal.find("/2 files"), std::string::npos) << run.terminal;
  EXPECT_NE(run.terminal.find("structure profiling complete"), std::string::npos) << run.terminal;
  EXPECT_TRUE(run.terminal.ends_with("\n")) << run.terminal;
  // No '{' on the terminal at all: the JSON document went only to the pipe.
  EXPECT_EQ(run.terminal.find('{'), std::string::npos);  // the document is not on the terminal
}

TEST(BulkgaugeCorpus, StructureRunOverTheRealFiles) {
  const fs::path corpus = sastest::corpus_dir();
  // Without the corpus both corpus tests skip rather than fail.
  if (corpus.empty()) GTEST_SKIP() << "the conformance corpus is absent";
  const auto manifest = sastest::read_manifest(corpus);
  ASSERT_TRUE(manifest) << manifest.error();

  const json doc = document_of(bulkgauge({corpus.string()}, {}));
  // Checks each record against the manifest and returns how many files were selected and how many
  // were profiled.
  const auto [selected, profiled] =
      sastest::expect_catalog_matches_manifest(doc, corpus, *manifest);
  EXPECT_EQ(doc["summary"]["discovered_files"], selected);
  EXPECT_EQ(doc["summary"]["profiled_files"], profiled);
  // More than half the corpus must profile, so a broken reader that fails everything cannot pass.
  EXPECT_GT(profiled, selected / 2);
}

TEST(BulkgaugeCorpus, RawRowsScanRunOverTheRealFiles) {
  const fs::path corpus = sastest::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the conformance corpus is absent";
  const auto manifest = sastest::read_manifest(corpus);
  ASSERT_TRUE(manifest) << manifest.error();
  std::map<std::string, const sastest::ManifestRow*> rows_by_path;
  // Keys are the corpus folder joined with each manifest path, the spelling the scan's path column
  // uses when the root is corpus.string().
  for (const auto& row : *manifest) rows_by_path[(corpus / row.path).string()] = &row;

  const fs::path cwd = sastest::scratch_dir("bulkgauge_corpus_scan");
  const auto run =
      bulkgauge({corpus.string(), "--scan-mode", "raw_rows", "--out", "scan.csv"}, cwd);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const auto scan = parse_csv(read_text(cwd / "scan.csv"));
  const auto side = parse_csv(read_text(cwd / "scan_structural.csv"));
  ASSERT_EQ(scan.rows.size(), side.rows.size());
  EXPECT_EQ(column_of(side, "path"), column_of(scan, "path"));
  // The side table samples every scanned row, as in the four-files test, now over the real corpus.
  EXPECT_EQ(column_of(side, "rows_sampled"), column_of(scan, "rows_emitted"));

  std::size_t profiled = 0;
  for (const auto& row : scan.rows) {
    const std::string& path = row.at(column_index(scan, "path"));
    SCOPED_TRACE(path);
    // Only profiled files are checked against the manifest; error records are left out.
    if (row.at(column_index(scan, "status")) != "profiled") continue;
    ++profiled;
    const auto found = rows_by_path.find(path);
    ASSERT_NE(found, rows_by_path.end());
    // Row and column counts are checked only where the manifest gives them.
    if (found->second->expected_rows) {
      const std::string expected = std::to_string(*found->second->expected_rows);
      EXPECT_EQ(row.at(column_index(scan, "row_count")), expected);
      EXPECT_EQ(row.at(column_index(scan, "rows_emitted")), expected);
    }
    if (found->second->expected_columns) {
      EXPECT_EQ(row.at(column_index(scan, "column_count")),
                std::to_string(*found->second->expected_columns));
    }
  }
  // More than half of the scanned files must profile.
  EXPECT_GT(profiled, scan.rows.size() / 2);
}

}  // namespace
