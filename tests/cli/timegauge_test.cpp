/*
 * Drives the timegauge program as a child process over small data sets written once per suite, and
 * checks its exit status, standard output and standard error. Argument errors, help and reader
 * errors must leave stdout empty and write one line to stderr. A successful run prints a JSON
 * report whose members, order and layout are all pinned down. SetUpTestSuite writes three files
 * that every test reads through the static paths. Helpers split the report into lines, list its
 * keys in order, mask the timing values and parse it through scan.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "awkward_inputs.h"
#include "support/run_program.h"
#include "support/sas_compress.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace {

// The exact text that help writes to stderr; HelpPrintsTheUsage compares against it byte for byte,
// so a change to the program's usage line must be made here as well.
const std::string kUsage =
    "usage: timegauge --fixture PATH --mode "
    "raw_rows|typed_rows|typed_lossless_rows|typed_batches|typed_lossless_batches "
    "[--projection full|numeric|strings|mixed] [--repeat N] [--limit N] [--batch-rows N] "
    "[--io-backend auto|mmap-preferred|buffered-preferred|buffered-only]\n";

// Runs the program with these arguments and returns its exit status, stdout and stderr for the
// expectations to inspect.
sastest::ProgramRun timegauge(const std::vector<std::string>& args) {
  return sastest::run_program(TIMEGAUGE_PATH, args);
}

// The small data sets the runs scan, written once for the whole suite.
class Timegauge : public testing::Test {
 protected:
  // Runs once before the first test of the suite; the tests only read these files, so none of them
  // may change them.
  static void SetUpTestSuite() {
    // ctest runs every test in a process of its own, in parallel: one folder per process.
    dir_ = sastest::scratch_dir("timegauge_" + std::to_string(::getpid()));
    const auto& dir = dir_;

    // Five rows, two per data page: one metadata page and three data pages of 4096 bytes.
    sastest::DatasetRecipe plain;
    // Two numeric columns, one carrying a date format, and one 8-byte string, so both the numeric
    // and the string projections have columns to select.
    plain.columns = {sastest::numeric("ID"), sastest::numeric("DAY", "DATE9."),
                     sastest::string("NAME", 8)};
    for (int i = 0; i < 5; ++i) {
      // Row i holds i, 21915 + i and "row" followed by i; for example, row 3 is 3, 21918, "row3".
      // The tests count rows and bytes only, never values.
      plain.rows.push_back({double(i), 21915.0 + i, "row" + std::to_string(i)});
    }
    // Five rows at two per page fill the data pages with 2, 2 and 1 rows; the pages_seen,
    // fused_pages and limit figures in later tests follow from this split.
    plain.rows_per_page = 2;
    small_ = (dir / "small.sas7bdat").string();
    sastest::write_file(small_, sastest::build_dataset(plain));

    // The same rows, each compressed with RLE into a row subheader.
    sastest::DatasetRecipe compressed = plain;
    // Clears the page setting copied from plain, so build_dataset packs the row subheaders as it
    // chooses; the tests therefore only require at least one compressed page.
    compressed.rows_per_page.reset();
    compressed.storage = sastest::RowStorage::Compressed;
    // Each row's bytes pass through the RLE helper; CompressedRowsCountTheirExpandedBytes checks
    // the expanded size, 24 bytes a row.
    compressed.compressor = [](std::span<const std::uint8_t> row) {
      return sastest::rle_compress(row);
    };
    compressed_ = (dir / "compressed.sas7bdat").string();
    sastest::write_file(compressed_, sastest::build_dataset(compressed));

    // A numeric cell of 9 bytes: the file opens and its raw rows scan, but no row decodes.
    sastest::DatasetRecipe wide;
    // One numeric column nine bytes wide with no format; decoding rejects it, so only raw_rows
    // succeeds on this file.
    wide.columns = {sastest::numeric("WIDE", "", 9)};
    // The single row is given as nine raw bytes, matching the column width.
    wide.raw_rows = {sastest::Bytes(9, 0x41)};
    wide_ = (dir / "wide.sas7bdat").string();
    sastest::write_file(wide_, sastest::build_dataset(wide));
  }

  static void TearDownTestSuite() {
    // The error_code overload of remove_all reports failure here instead of throwing, so a missing
    // or busy folder cannot fail teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Static, so SetUpTestSuite can fill these and every test instance sees the same paths; inline
  // lets them be defined inside the class.
  static inline std::filesystem::path dir_;
  static inline std::string small_;
  static inline std::string compressed_;
  static inline std::string wide_;
};

// A failed run must exit with 1, write nothing to stdout and write exactly one line, the message,
// to stderr; `what` labels which case failed.
void expect_failure(const sastest::ProgramRun& run, const std::string& message,
                    const std::string& what) {
  EXPECT_EQ(run.exit_status, 1) << what;
  EXPECT_EQ(run.out, "") << what;
  EXPECT_EQ(run.err, message + "\n") << what;
}

TEST_F(Timegauge, ArgumentErrorsEndTheRunWithTheFirstBadArgumentsText) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string missing = "/nonexistent/missing.sas7bdat";
  // Each case expects the error for the first argument that goes wrong, reading left to right, and
  // --fixture is required only after every argument has parsed. Option names match exactly and
  // only in the separate-value form. Counts reject zero, any sign other than a single leading
  // plus, blanks, trailing text and values past 64 bits. An option at the end with no value is
  // reported as missing its value.
  const Case cases[] = {
      {{}, "missing required --fixture"},
      {{"--mode", "raw_rows", "--repeat", "2"}, "missing required --fixture"},
      {{"--fixture", small_, "--verbose"}, "unexpected argument: --verbose"},
      {{small_}, "unexpected argument: " + small_},
      {{"--fixture=" + small_}, "unexpected argument: --fixture=" + small_},
      {{"--"}, "unexpected argument: --"},
      {{"-"}, "unexpected argument: -"},
      {{""}, "unexpected argument: "},
      {{"--FIXTURE", small_}, "unexpected argument: --FIXTURE"},
      {{"\xFF--x"}, "unexpected argument: \xEF\xBF\xBD--x"},
      {{"--mode", "fast"}, "invalid --mode value: fast"},
      {{"--mode", "Typed_rows"}, "invalid --mode value: Typed_rows"},
      {{"--projection", "all"}, "invalid --projection value: all"},
      {{"--io-backend", "mmap"}, "invalid --io-backend value: mmap"},
      {{"--repeat", "0"}, "invalid --repeat value: 0"},
      {{"--repeat", "+0"}, "invalid --repeat value: +0"},
      {{"--repeat", "-1"}, "invalid --repeat value: -1"},
      {{"--repeat", "5x"}, "invalid --repeat value: 5x"},
      {{"--repeat", ""}, "invalid --repeat value: "},
      {{"--repeat", "+"}, "invalid --repeat value: +"},
      {{"--limit", "18446744073709551616"}, "invalid --limit value: 18446744073709551616"},
      {{"--limit", "-0"}, "invalid --limit value: -0"},
      {{"--batch-rows", " 1"}, "invalid --batch-rows value:  1"},
      {{"--io-backend"}, "missing value after --io-backend"},
      {{"--fixture", small_, "--repeat"}, "missing value after --repeat"},
      {{"--fixture"}, "missing value after --fixture"},
      // The first bad argument wins, also over a later "-h" and over opening the fixture.
      {{"--mode", "nope", "-h"}, "invalid --mode value: nope"},
      {{"--fixture", missing, "--repeat", "0"}, "invalid --repeat value: 0"},
      {{"--fixture", small_, "--limit", "x", "--mode", "bad"}, "invalid --limit value: x"},
  };
  for (const Case& c : cases) {
    std::string what;
    // Brackets around each argument make empty and blank arguments visible in the failure message.
    for (const auto& a : c.args) what += "[" + a + "] ";
    expect_failure(timegauge(c.args), c.message, what);
  }
}

TEST_F(Timegauge, HelpPrintsTheUsageWhenReachedAndSucceeds) {
  // Help succeeds at any position as long as no earlier argument failed: "+3" before it parses,
  // and whatever follows it, even invalid values or a stray word, is ignored.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--help"},
      {"--fixture", small_, "-h"},
      // The fixture is never opened and nothing after "-h" is examined.
      {"--fixture", "/nonexistent/missing.sas7bdat", "--help"},
      {"-h", "--mode", "bogus", "stray"},
      {"--repeat", "+3", "-h", "--repeat", "0"},
  };
  for (const auto& args : cases) {
    const auto run = timegauge(args);
    // Exit 0 with the usage on stderr, not stdout; the argument count labels which case failed.
    EXPECT_EQ(run.exit_status, 0) << args.size();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsage);
  }
  // A value that looks like "-h" is a value.
  expect_failure(timegauge({"--mode", "-h"}), "invalid --mode value: -h", "--mode -h");
}

TEST_F(Timegauge, ReaderErrorsFromOpeningAndScanningAreReportedAsTheirText) {
  // A missing file fails when it is opened; only the prefix and the final line feed of the message
  // are fixed here.
  const auto missing = timegauge({"--fixture", "/nonexistent/missing.sas7bdat"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("io error: ")) << missing.err;
  EXPECT_TRUE(missing.err.ends_with("\n"));

  const auto not_sas = sastest::scratch_dir("timegauge_not_sas") / "text.sas7bdat";
  // 2048 copies of one letter open as a file but are refused by the header check.
  sastest::write_file(not_sas, sastest::to_bytes(std::string(2048, 'x')));
  const auto refused = timegauge({"--fixture", not_sas.string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("header error: ")) << refused.err;

  // A scan error ends the run before any report, in every decoding mode.
  for (const char* mode :
       {"typed_rows", "typed_lossless_rows", "typed_batches", "typed_lossless_batches"}) {
    // Repeat 2 shows that an error in the first scan ends the run; stdout stays empty, so no
    // partial report is printed.
    const auto run = timegauge({"--fixture", wide_, "--mode", mode, "--repeat", "2"});
    EXPECT_EQ(run.exit_status, 1) << mode;
    EXPECT_EQ(run.out, "") << mode;
    EXPECT_TRUE(run.err.starts_with("unsupported: ")) << mode << ": " << run.err;
  }
  // raw_rows does not decode cells, so the same file scans without error.
  EXPECT_EQ(timegauge({"--fixture", wide_, "--mode", "raw_rows"}).exit_status, 0);
}

// The report's lines. Every member stands on a line of its own.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each line feed and still keeps a last line that has none; a trailing line feed
  // adds no empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The keys of a report, in the order they are written, nested ones included.
std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  for (const std::string& line : lines_of(text)) {
    const auto open = line.find('"');
    const auto close = line.find("\": ");
    // A key is the text between the first quote and the first quote-colon-space, so "
    // \"rows_seen\": 4," yields rows_seen. Lines such as "  }" hold neither and are skipped.
    if (open != std::string::npos && close != std::string::npos && open < close) {
      keys.push_back(line.substr(open + 1, close - open - 1));
    }
  }
  return keys;
}

// The report with the value of each timing member (which varies from run to run) replaced by
// "T", after checking that it is made of the characters of a number.
std::string mask_timing(const std::string& text) {
  std::string masked;
  for (std::string line : lines_of(text)) {
    for (const char* key :
         {"elapsed_ns_total", "elapsed_ns_avg", "rows_per_second", "bytes_per_second"}) {
      // Only top-level members, indented two spaces and followed by a comma, are masked; a nested
      // or final member with the same name would stay as written.
      const std::string prefix = "  \"" + std::string(key) + "\": ";
      if (!line.starts_with(prefix) || !line.ends_with(",")) continue;
      const std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      // A value that is empty or has any other character is left as is, so the exact comparison
      // then fails and shows it.
      if (!value.empty() && value.find_first_not_of("0123456789.e+-") == std::string::npos) {
        line = prefix + "T,";
      }
    }
    masked += line + "\n";
  }
  return masked;
}

// One run together with its stdout parsed as JSON.
struct Report {
  sastest::ProgramRun run;
  nlohmann::json json;
};

Report scan(const std::vector<std::string>& args) {
  Report r{timegauge(args), {}};
  EXPECT_EQ(r.run.exit_status, 0) << r.run.err;
  EXPECT_EQ(r.run.err, "");
  // Parsing with no callback and exceptions off returns a discarded value for malformed output, so
  // the next line reports it instead of the test aborting on a throw.
  r.json = nlohmann::json::parse(r.run.out, nullptr, false);
  EXPECT_FALSE(r.json.is_discarded()) << r.run.out;
  return r;
}

// A FIFO named as the fixture ends the run at once with a clear message instead of waiting for
// a writer; a fixture path that is not valid UTF-8 is opened as given and shown as text.
TEST_F(Timegauge, TheFixtureIsOpenedAsGivenAndAFifoIsRefused) {
  const auto dir = sastest::scratch_dir("timegauge_fixture_paths");
  const std::string fifo = (dir / "pipe.sas7bdat").string();
  // ASSERT stops the test if the FIFO cannot be made, because the run below would then exercise a
  // different case.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Run with a time limit, so a program that blocked while opening the FIFO would end the run
  // rather than stall the suite.
  const auto refused = sastest::run_with_timeout(TIMEGAUGE_PATH, {"--fixture", fifo}, dir);
  expect_failure(refused, "io error: is a FIFO, not a regular file", "FIFO");

  // A file name containing a byte that is not valid UTF-8; the copy has the same rows as small.
  const std::string bytes = (dir / "caf\xE9.sas7bdat").string();
  std::filesystem::copy_file(small_, bytes);
  const Report report = scan({"--fixture", bytes, "--mode", "raw_rows"});
  // The report shows that byte as replacement text, while rows_emitted 5 shows the file was still
  // opened by its raw name.
  EXPECT_EQ(report.json["fixture"], (dir / "caf\xEF\xBF\xBD.sas7bdat").string());
  EXPECT_EQ(report.json["stats_last"]["rows_emitted"], 5);
}

TEST_F(Timegauge, EachModeWritesTheReportWithTheLastScansCounters) {
  struct Case {
    std::string mode;
    std::string backend;
    std::string batch_rows;
    std::uint64_t decode_batches;
    std::uint64_t raw_bytes_read;  // in memory every page counts; buffered only pages with rows
  };
  // For the five rows of small, decode_batches is rows divided by the batch size rounded up: 2
  // gives 3, 256 gives 1, "+4" is accepted and gives 2, and "0" gives 5. raw_bytes_read is four
  // 4096-byte pages under auto and mmap-preferred, and the three data pages under the buffered
  // backends.
  const Case cases[] = {
      {"raw_rows", "auto", "2", 0, 4 * 4096},
      {"typed_rows", "mmap-preferred", "2", 0, 4 * 4096},
      {"typed_lossless_rows", "buffered-only", "2", 0, 3 * 4096},
      {"typed_batches", "auto", "2", 3, 4 * 4096},
      {"typed_batches", "buffered-preferred", "256", 1, 3 * 4096},
      {"typed_batches", "auto", "0", 5, 4 * 4096},
      {"typed_lossless_batches", "buffered-only", "0", 5, 3 * 4096},
      {"typed_lossless_batches", "mmap-preferred", "+4", 2, 4 * 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.backend + " " + c.batch_rows);
    const auto r = scan({"--fixture", small_, "--mode", c.mode, "--io-backend", c.backend,
                         "--batch-rows", c.batch_rows, "--projection", "mixed"});
    // Apart from batches and bytes read, the counters are the same in every mode: 4 pages seen,
    // the three data pages fused, none indexed or compressed, and no row bytes materialized.
    const nlohmann::json expected_stats = {{"rows_seen", 5},
                                           {"rows_emitted", 5},
                                           {"pages_seen", 4},
                                           {"fused_pages", 3},
                                           {"indexed_pages", 0},
                                           {"compressed_pages", 0},
                                           {"raw_bytes_read", c.raw_bytes_read},
                                           {"row_bytes_materialized", 0},
                                           {"decode_batches", c.decode_batches}};
    EXPECT_EQ(r.json["stats_last"], expected_stats);
    EXPECT_EQ(r.json["fixture"], small_);
    EXPECT_EQ(r.json["mode"], c.mode);
    EXPECT_EQ(r.json["projection"], "mixed");
    EXPECT_EQ(r.json["io_backend"], c.backend);
    EXPECT_EQ(r.json["repeat"], 1);
    // With repeat 1 the average is the total divided by one.
    EXPECT_EQ(r.json["elapsed_ns_total"], r.json["elapsed_ns_avg"]);

    // The full key order, including the members nested in stats_last, is checked against the raw
    // text, because nlohmann::json's default object sorts its keys and would hide the order.
    const std::vector<std::string> keys = {"fixture",
                                           "mode",
                                           "projection",
                                           "io_backend",
                                           "limit",
                                           "repeat",
                                           "elapsed_ns_total",
                                           "elapsed_ns_avg",
                                           "rows_per_second",
                                           "bytes_per_second",
                                           "stats_last",
                                           "rows_seen",
                                           "rows_emitted",
                                           "pages_seen",
                                           "fused_pages",
                                           "indexed_pages",
                                           "compressed_pages",
                                           "raw_bytes_read",
                                           "row_bytes_materialized",
                                           "decode_batches"};
    EXPECT_EQ(keys_in_order(r.run.out), keys);
  }
}

TEST_F(Timegauge, CompressedRowsCountTheirExpandedBytes) {
  for (const char* mode : {"raw_rows", "typed_rows", "typed_lossless_batches"}) {
    // The compressed fixture scanned in three modes: raw rows, typed rows and lossless batches.
    const auto r = scan({"--fixture", compressed_, "--mode", mode, "--projection", "strings"});
    const auto& stats = r.json["stats_last"];
    EXPECT_EQ(stats["rows_emitted"], 5) << mode;
    EXPECT_GE(stats["compressed_pages"], 1) << mode;
    EXPECT_EQ(stats["fused_pages"], 0) << mode;
    // Every row is 8 + 8 + 8 bytes once expanded.
    EXPECT_EQ(stats["row_bytes_materialized"], 5 * 24) << mode;
  }
}

TEST_F(Timegauge, TheDocumentIsLaidOutExactly) {
  // Limit 3 with batch-rows 2 gives batches of 2 and 1, so decode_batches is 2. buffered-only
  // counts only the two data pages read, 8192 bytes. pages_seen 3 is the metadata page plus two
  // data pages.
  const auto r =
      scan({"--fixture", small_, "--mode", "typed_batches", "--limit", "3", "--repeat", "2",
            "--batch-rows", "2", "--io-backend", "buffered-only", "--projection", "numeric"});
  // The timing figures vary from run to run; everything else is fixed. The limit stops the walk
  // after the second data page, whose two slots are both seen.
  const std::string masked = mask_timing(r.run.out);
  // One line feed after the document, no more.
  EXPECT_TRUE(r.run.out.ends_with("\n}\n") && !r.run.out.ends_with("\n\n"));
  EXPECT_EQ(masked,
            "{\n"
            "  \"fixture\": \"" +
                small_ +
                "\",\n"
                "  \"mode\": \"typed_batches\",\n"
                "  \"projection\": \"numeric\",\n"
                "  \"io_backend\": \"buffered-only\",\n"
                "  \"limit\": 3,\n"
                "  \"repeat\": 2,\n"
                "  \"elapsed_ns_total\": T,\n"
                "  \"elapsed_ns_avg\": T,\n"
                "  \"rows_per_second\": T,\n"
                "  \"bytes_per_second\": T,\n"
                "  \"stats_last\": {\n"
                "    \"rows_seen\": 4,\n"
                "    \"rows_emitted\": 3,\n"
                "    \"pages_seen\": 3,\n"
                "    \"fused_pages\": 2,\n"
                "    \"indexed_pages\": 0,\n"
                "    \"compressed_pages\": 0,\n"
                "    \"raw_bytes_read\": 8192,\n"
                "    \"row_bytes_materialized\": 0,\n"
                "    \"decode_batches\": 2\n"
                "  }\n"
                "}\n");
}

TEST_F(Timegauge, LimitZeroIsWrittenAsNullAndScansEveryRow) {
  struct Case {
    std::vector<std::string> extra;
    nlohmann::json limit;
    std::uint64_t rows;
  };
  // Limit 0 and no limit both print null and scan all five rows. A limit above the row count is
  // printed as given but emits only five. The last --limit given wins.
  const Case cases[] = {
      {{}, nullptr, 5},
      {{"--limit", "0"}, nullptr, 5},
      {{"--limit", "+2"}, 2, 2},
      {{"--limit", "10"}, 10, 5},
      {{"--limit", "2", "--limit", "0"}, nullptr, 5},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--fixture", small_, "--mode", "raw_rows"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = scan(args);
    EXPECT_EQ(r.json["limit"], c.limit) << r.run.out;
    EXPECT_EQ(r.json["stats_last"]["rows_emitted"], c.rows) << r.run.out;
  }
  // The raw text is checked as well, so the member must be written as the literal null between its
  // neighbours.
  EXPECT_NE(scan({"--fixture", small_}).run.out.find("\n  \"limit\": null,\n"), std::string::npos);
}

TEST_F(Timegauge, RepeatAveragesTheTotalAndRatesUseTheAverageWithTheLastCounters) {
  const auto r = scan({"--fixture", small_, "--repeat", "3", "--mode", "typed_lossless_rows"});
  EXPECT_EQ(r.json["repeat"], 3);
  EXPECT_EQ(r.json["mode"], "typed_lossless_rows");
  const std::uint64_t total = r.json["elapsed_ns_total"];
  const std::uint64_t avg = r.json["elapsed_ns_avg"];
  EXPECT_GT(total, 0u);
  // The average is the total divided by the repeat count in integer nanoseconds; for example, 10
  // ns over 3 runs averages 3.
  EXPECT_EQ(avg, total / 3);
  const auto& stats = r.json["stats_last"];
  EXPECT_EQ(stats["rows_emitted"], 5);
  const double seconds = static_cast<double>(avg) / 1e9;
  ASSERT_GT(seconds, 0.0);
  // Rates divide the last scan's counters by the average in seconds and are compared exactly. For
  // example, an average of 2,000,000 ns gives 0.002 s and 2500 rows a second for five rows.
  EXPECT_EQ(r.json["rows_per_second"].get<double>(), 5.0 / seconds);
  EXPECT_EQ(r.json["bytes_per_second"].get<double>(),
            static_cast<double>(stats["raw_bytes_read"].get<std::uint64_t>()) / seconds);

  // Defaults: typed_rows over every column, once, with every backend word accepted.
  const auto defaults = scan({"--fixture", small_});
  EXPECT_EQ(defaults.json["mode"], "typed_rows");
  EXPECT_EQ(defaults.json["projection"], "full");
  EXPECT_EQ(defaults.json["io_backend"], "auto");
  EXPECT_EQ(defaults.json["repeat"], 1);
}

TEST_F(Timegauge, ALaterOccurrenceOfAnOptionReplacesTheEarlierOne) {
  // The first fixture does not exist, so a successful run shows that only the last --fixture is
  // opened.
  const auto r = scan({"--fixture",    "/nonexistent/first.sas7bdat",
                       "--mode",       "raw_rows",
                       "--projection", "numeric",
                       "--mode",       "typed_batches",
                       "--repeat",     "4",
                       "--repeat",     "+1",
                       "--fixture",    small_,
                       "--batch-rows", "1",
                       "--batch-rows", "3",
                       "--projection", "strings"});
  EXPECT_EQ(r.json["fixture"], small_);
  EXPECT_EQ(r.json["mode"], "typed_batches");
  EXPECT_EQ(r.json["projection"], "strings");
  EXPECT_EQ(r.json["repeat"], 1);
  // The last --batch-rows, 3, gives two batches for five rows; the earlier value, 1, would have
  // given five.
  EXPECT_EQ(r.json["stats_last"]["decode_batches"], 2);
}

}  // namespace
