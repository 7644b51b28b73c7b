/*
 * Runs textgauge as a child process against small data sets made in memory by the writer helpers,
 * and checks its exit status, standard error and the JSON report on standard output. Before each
 * test the Textgauge fixture writes four data sets into a scratch folder named after that test,
 * and the tests pass those paths with --fixture. Argument handling is checked to stop at the first
 * bad argument or at help. The report's counts are checked against hand-traced numbers. Read
 * failures, FIFOs, a full output, non-UTF-8 paths and several file encodings are covered too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "awkward_inputs.h"
#include "support/run_program.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace {

// Help is written to standard error with exit status 0 and nothing on standard output, as the help
// test checks.
const std::string kUsage = "usage: textgauge --fixture PATH [--sample-rows N] [--top N]\n";
// Opening this path gives an io error, so the help and argument tests use it to show that the
// fixture was never opened.
const std::string kMissing = "/nonexistent/missing.sas7bdat";

// No cwd is passed, so the child runs in the test's own directory and takes the data-set paths
// exactly as the helpers return them.
sastest::ProgramRun textgauge(const std::vector<std::string>& args) {
  return sastest::run_program(TEXTGAUGE_PATH, args);
}

// Built as a text column and then retyped, so it keeps a width but is left out of every string
// count: RAW in latin_ and B in numbers_ never appear in the report.
sastest::Column bytes_column(std::string name, std::uint32_t width) {
  sastest::Column c = sastest::string(std::move(name), width);
  c.type_code = 3;  // neither numeric nor text: raw bytes
  return c;
}

// Returns the written path as a string, ready to pass as a --fixture value.
std::string write(const std::filesystem::path& dir, const std::string& name,
                  const sastest::Bytes& image) {
  const auto path = dir / name;
  sastest::write_file(path, image);
  return path.string();
}

// The data sets the runs read. Each test writes its own copies into a folder named after it,
// as the tests may run at once in separate processes.
class Textgauge : public testing::Test {
 protected:
  // Runs before every test, so each test reads freshly written copies of all four data sets.
  void SetUp() override {
    const auto dir = sastest::scratch_dir(
        std::string("textgauge_") + testing::UnitTest::GetInstance()->current_test_info()->name());

    // WINDOWS-1252: é, ë and ö are one byte in the file and two in the report's lengths.
    sastest::DatasetRecipe latin;
    latin.header.charset_code = 62;
    // Three text columns count: NAME and NOTE share width 8 and form one bucket, and CITY alone
    // forms the 16 bucket. ID is numeric and RAW holds bytes, so 3 columns × 6 rows gives the 18
    // string cells.
    latin.columns = {sastest::numeric("ID"), sastest::string("NAME", 8), bytes_column("RAW", 4),
                     sastest::string("CITY", 16), sastest::string("NOTE", 8)};
    // Cells are trimmed only at the end, so "  Bo" keeps its leading spaces and counts 4. With the
    // accented names at 5 and 4, Ann at 3 and Al at 2, NAME totals 18 bytes, which gives the 3.0
    // average.
    const char* names[] = {"Ren\xE9", "Ann", "", "  Bo", "Zo\xEB", "Al"};
    // CITY has three empty cells and one non-ASCII cell, which gives 0.5 empty and 5 of 6 ASCII.
    // Its lengths of 5, 5 and 4 make 14 bytes over 6 cells, the 2.333 average.
    const char* cities[] = {"Paris", "", "", "K\xF6ln", "", "Oslo"};
    // NOTE is empty in every row, which puts it first in the by-empty list. RAW gets the same two
    // bytes in each row.
    for (int i = 0; i < 6; ++i) {
      latin.rows.push_back({double(i), std::string(names[i]), std::string("\xFF\xFF"),
                            std::string(cities[i]), std::string()});
    }
    // Six rows at four per page spread the data over two pages.
    latin.rows_per_page = 4;
    latin_ = write(dir, "latin.sas7bdat", sastest::build_dataset(latin));

    // No String column: the report has totals of 0 and empty lists.
    numbers_ = write(dir, "numbers.sas7bdat",
                     sastest::simple_dataset({sastest::numeric("X"), bytes_column("B", 2)},
                                             {{1.0, std::string("ab")}, {2.0, std::string()}}));

    // The row length is shorter than the String column's end, so no row decodes.
    sastest::DatasetRecipe short_rows;
    short_rows.columns = {sastest::numeric("A"), sastest::string("S", 8)};
    short_rows.rows = {{1.0, std::string("abc")}};
    short_rows.row_length = 12;
    short_rows_ = write(dir, "short_rows.sas7bdat", sastest::build_dataset(short_rows));

    sastest::DatasetRecipe no_columns;
    // Without the column-size part the reader parses no columns. textgauge turns this into a
    // projection error, even with --sample-rows 0.
    no_columns.write_column_size = false;
    no_columns_ = write(dir, "no_columns.sas7bdat", sastest::build_dataset(no_columns));
  }

  // Paths to the files SetUp wrote, used directly as --fixture values.
  std::string latin_;
  std::string numbers_;
  std::string short_rows_;
  std::string no_columns_;
};

// Shared by every failing run: exit 1, nothing on standard output, and the message with one line
// feed on standard error. The what text labels the case when an expectation fails.
void expect_failure(const sastest::ProgramRun& run, const std::string& message,
                    const std::string& what) {
  EXPECT_EQ(run.exit_status, 1) << what;
  EXPECT_EQ(run.out, "") << what;
  EXPECT_EQ(run.err, message + "\n") << what;
}

// The brackets make empty and space-ended arguments visible: {"5 ", ""} becomes "[5 ] [] ".
std::string describe(const std::vector<std::string>& args) {
  std::string what;
  for (const auto& a : args) what += "[" + a + "] ";
  return what;
}

// Arguments are read left to right, and the first fault stops the run before the fixture is
// opened. A missing --fixture is noticed only after all arguments are read. Options must be
// spelled exactly and take a separate value, so "--fixture=..." and "--FIXTURE" are unexpected,
// and a bare path is never taken as the fixture.
TEST_F(Textgauge, ArgumentErrorsEndTheRunWithTheFirstBadArgumentsText) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unlike listgauge, the message repeats the bad value or argument. A byte that is not valid
  // UTF-8 shows as the replacement sequence. A value may only be digits with at most a leading
  // plus, so "5 ", "+", "1e3" and 18446744073709551616 all fail.
  const Case cases[] = {
      {{}, "missing required --fixture"},
      {{"--sample-rows", "5", "--top", "1"}, "missing required --fixture"},
      {{"--fixture"}, "missing value after --fixture"},
      {{"--fixture", latin_, "--sample-rows"}, "missing value after --sample-rows"},
      {{"--fixture", latin_, "--top"}, "missing value after --top"},
      {{"--fixture", latin_, "--mode", "typed_rows"}, "unexpected argument: --mode"},
      {{latin_}, "unexpected argument: " + latin_},
      {{"--fixture=" + latin_}, "unexpected argument: --fixture=" + latin_},
      {{"--FIXTURE", latin_}, "unexpected argument: --FIXTURE"},
      {{""}, "unexpected argument: "},
      {{"\xFF-x"}, "unexpected argument: \xEF\xBF\xBD-x"},
      {{"--sample-rows", "-5"}, "invalid --sample-rows value: -5"},
      {{"--sample-rows", "+"}, "invalid --sample-rows value: +"},
      {{"--sample-rows", "5 "}, "invalid --sample-rows value: 5 "},
      {{"--sample-rows", ""}, "invalid --sample-rows value: "},
      {{"--sample-rows", "18446744073709551616"},
       "invalid --sample-rows value: 18446744073709551616"},
      {{"--top", "x"}, "invalid --top value: x"},
      {{"--top", "1e3"}, "invalid --top value: 1e3"},
      // The first bad argument wins, over a later "-h" and over opening the fixture.
      {{"--top", "x", "--help"}, "invalid --top value: x"},
      {{"--fixture", kMissing, "--bogus", "-h"}, "unexpected argument: --bogus"},
      {{"--fixture", latin_, "--top", "2", "--sample-rows", "x", "--top", "y"},
       "invalid --sample-rows value: x"},
  };
  for (const Case& c : cases) expect_failure(textgauge(c.args), c.message, describe(c.args));
}

// Help succeeds wherever it is met first, even ahead of a missing fixture or a later bad value,
// and it leaves standard output empty.
TEST_F(Textgauge, HelpPrintsTheUsageWhenReachedAndSucceeds) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--help"},
      {"--fixture", kMissing, "--help"},  // the fixture is never opened
      {"--top", "3", "-h", "--top", "x", "stray"},
  };
  for (const auto& args : cases) {
    const auto run = textgauge(args);
    EXPECT_EQ(run.exit_status, 0) << describe(args);
    EXPECT_EQ(run.out, "") << describe(args);
    EXPECT_EQ(run.err, kUsage) << describe(args);
  }
  // A value that looks like "-h" is a value.
  expect_failure(textgauge({"--top", "-h"}), "invalid --top value: -h", "--top -h");
}

// Reader failures print the reader's own text, prefixed by its stage (io, header, unsupported or
// projection), and exit with 1.
TEST_F(Textgauge, ReaderErrorsAreReportedAsTheirText) {
  const auto missing = textgauge({"--fixture", kMissing});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("io error: ")) << missing.err;

  // A fixture value beginning with "--" is a path.
  const auto dashes = textgauge({"--fixture", "--top"});
  EXPECT_EQ(dashes.exit_status, 1);
  EXPECT_TRUE(dashes.err.starts_with("io error: ")) << dashes.err;

  // 2048 bytes of plain text under a data-set name can be opened but fail the header check.
  const auto not_sas = sastest::scratch_dir("textgauge_not_sas") / "text.sas7bdat";
  sastest::write_file(not_sas, sastest::to_bytes(std::string(2048, 'x')));
  const auto refused = textgauge({"--fixture", not_sas.string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("header error: ")) << refused.err;

  expect_failure(textgauge({"--fixture", short_rows_}),
                 "unsupported: column slice exceeds row bounds", "short rows");
  expect_failure(textgauge({"--fixture", no_columns_}),
                 "projection error: cannot build a projection without parsed columns",
                 "no columns");
  // The projection is refused even when nothing would be sampled.
  expect_failure(textgauge({"--fixture", no_columns_, "--sample-rows", "0"}),
                 "projection error: cannot build a projection without parsed columns",
                 "no columns, no sample");
}

// A FIFO named as the fixture ends the run at once with a clear message instead of waiting for
// a writer.
TEST_F(Textgauge, AFifoIsRefusedWithoutWaiting) {
  // mkfifo makes a FIFO that no process writes to, and run_with_timeout turns an open that blocks
  // into a failed test instead of a hung one.
  const auto dir = sastest::scratch_dir("textgauge_fifo");
  const std::string fifo = (dir / "pipe.sas7bdat").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  expect_failure(sastest::run_with_timeout(TEXTGAUGE_PATH, {"--fixture", fifo}, dir),
                 "io error: is a FIFO, not a regular file", "FIFO");
}

// std::system runs a shell so that both redirections apply. exec makes textgauge the shell's own
// process, so the status is textgauge's, and its standard error lands in a file that is read back.
TEST_F(Textgauge, AFailedWriteOfTheReportIsAFailure) {
  // /dev/full refuses every write; a closed pipe fails the same way.
  const auto err = sastest::scratch_dir("textgauge_full") / "err.txt";
  const std::string command = std::string("exec '") + TEXTGAUGE_PATH + "' --fixture '" + latin_ +
                              "' > /dev/full 2> '" + err.string() + "'";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, which is decoded with the same macros as for waitpid.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "No space left on device\n");
}

// With exceptions off, parse returns a discarded value on bad output, and the expectation catches
// it instead of a throw. ordered_json keeps the report's key order.
nlohmann::ordered_json report(const std::vector<std::string>& args) {
  const auto run = textgauge(args);
  EXPECT_EQ(run.exit_status, 0) << describe(args) << run.err;
  EXPECT_EQ(run.err, "") << describe(args);
  EXPECT_TRUE(run.out.ends_with("}\n")) << run.out;
  auto json = nlohmann::ordered_json::parse(run.out, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << run.out;
  return json;
}

// The name fields of a top list, in the order the report gives them.
std::vector<std::string> names_of(const nlohmann::ordered_json& list) {
  std::vector<std::string> names;
  for (const auto& row : list) names.push_back(row["name"].get<std::string>());
  return names;
}

// The bytes are compared whole, so key order, indentation and number format are part of the check.
// With --top 2 each list keeps two: by non-empty, NAME with 5 then CITY with 3; by empty, NOTE
// with 6 then CITY with 3. The width-8 bucket merges NAME and NOTE: 12 cells, 7 empty, and 10
// ASCII because empty cells count as ASCII.
TEST_F(Textgauge, WritesTheWholeReportOfAWindows1252File) {
  const auto run = textgauge({"--fixture", latin_, "--top", "2"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string expected = R"({
  "fixture": ")" + latin_ + R"(",
  "sample_rows": 6,
  "total_string_columns": 3,
  "total_string_cells": 18,
  "width_buckets": [
    {
      "width": 8,
      "columns": 2,
      "sampled_cells": 12,
      "empty_cells": 7,
      "non_empty_cells": 5,
      "empty_ratio": 0.5833333333333334,
      "ascii_ratio": 0.8333333333333334,
      "avg_trimmed_len": 1.5,
      "max_trimmed_len": 5
    },
    {
      "width": 16,
      "columns": 1,
      "sampled_cells": 6,
      "empty_cells": 3,
      "non_empty_cells": 3,
      "empty_ratio": 0.5,
      "ascii_ratio": 0.8333333333333334,
      "avg_trimmed_len": 2.3333333333333335,
      "max_trimmed_len": 5
    }
  ],
  "top_columns_by_non_empty": [
    {
      "index": 1,
      "name": "NAME",
      "width": 8,
      "sampled_cells": 6,
      "empty_cells": 1,
      "non_empty_cells": 5,
      "empty_ratio": 0.16666666666666666,
      "ascii_ratio": 0.6666666666666666,
      "avg_trimmed_len": 3.0,
      "max_trimmed_len": 5
    },
    {
      "index": 3,
      "name": "CITY",
      "width": 16,
      "sampled_cells": 6,
      "empty_cells": 3,
      "non_empty_cells": 3,
      "empty_ratio": 0.5,
      "ascii_ratio": 0.8333333333333334,
      "avg_trimmed_len": 2.3333333333333335,
      "max_trimmed_len": 5
    }
  ],
  "top_columns_by_empty": [
    {
      "index": 4,
      "name": "NOTE",
      "width": 8,
      "sampled_cells": 6,
      "empty_cells": 6,
      "non_empty_cells": 0,
      "empty_ratio": 1.0,
      "ascii_ratio": 1.0,
      "avg_trimmed_len": 0.0,
      "max_trimmed_len": 0
    },
    {
      "index": 3,
      "name": "CITY",
      "width": 16,
      "sampled_cells": 6,
      "empty_cells": 3,
      "non_empty_cells": 3,
      "empty_ratio": 0.5,
      "ascii_ratio": 0.8333333333333334,
      "avg_trimmed_len": 2.3333333333333335,
      "max_trimmed_len": 5
    }
  ]
}
)";
  EXPECT_EQ(run.out, expected);
}

TEST_F(Textgauge, SampleRowsTopAndRepeatedFixtureShapeTheReport) {
  // "+2" samples the first two rows: "René" (5 bytes) and "Ann".
  auto two = report({"--fixture", numbers_, "--sample-rows", "+2", "--fixture", latin_});
  EXPECT_EQ(two["fixture"], latin_);
  // sample_rows reports the rows actually sampled, here the 2 asked for.
  EXPECT_EQ(two["sample_rows"], 2);
  EXPECT_EQ(two["total_string_cells"], 6);
  const auto& name = two["top_columns_by_non_empty"][0];
  EXPECT_EQ(name["name"], "NAME");
  EXPECT_EQ(name["sampled_cells"], 2);
  EXPECT_EQ(name["non_empty_cells"], 2);
  // One of the two names is non-ASCII, giving 0.5. Their lengths of 5 and 3 average 4.
  EXPECT_EQ(name["ascii_ratio"], 0.5);
  EXPECT_EQ(name["avg_trimmed_len"], 4.0);
  EXPECT_EQ(name["max_trimmed_len"], 5);
  // Without --top, all three columns are listed. On two rows NAME has 2 non-empty cells, CITY 1
  // and NOTE 0, and the by-empty list reverses that order.
  EXPECT_EQ(names_of(two["top_columns_by_non_empty"]),
            (std::vector<std::string>{"NAME", "CITY", "NOTE"}));
  EXPECT_EQ(names_of(two["top_columns_by_empty"]),
            (std::vector<std::string>{"NOTE", "CITY", "NAME"}));

  // A sample larger than the data set is cut to its row count.
  EXPECT_EQ(report({"--fixture", latin_, "--sample-rows", "1000000"})["sample_rows"], 6);

  // No sample: every count 0, every ratio 0.0, every width still listed; no top lists.
  const auto run = textgauge({"--fixture", latin_, "--sample-rows", "0", "--top", "0"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // Checked on the raw text, because parsing would hide whether a zero average is printed as 0.0
  // or as 0.
  EXPECT_NE(run.out.find("\"avg_trimmed_len\": 0.0,"), std::string::npos);
  auto none = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(none["sample_rows"], 0);
  EXPECT_EQ(none["total_string_cells"], 0);
  // Buckets come from the columns rather than the sample, so both widths stay listed with their
  // column counts.
  ASSERT_EQ(none["width_buckets"].size(), 2u);
  EXPECT_EQ(none["width_buckets"][0]["columns"], 2);
  EXPECT_EQ(none["width_buckets"][0]["empty_ratio"], 0.0);
  EXPECT_TRUE(none["top_columns_by_non_empty"].empty());
  EXPECT_TRUE(none["top_columns_by_empty"].empty());

  // Neither column of numbers_ is text, so there are no buckets and no top entries, yet both of
  // its rows are still counted as sampled.
  const auto numbers = report({"--fixture", numbers_});
  EXPECT_EQ(numbers["sample_rows"], 2);
  EXPECT_EQ(numbers["total_string_columns"], 0);
  EXPECT_EQ(numbers["total_string_cells"], 0);
  EXPECT_TRUE(numbers["width_buckets"].empty());
  EXPECT_TRUE(numbers["top_columns_by_empty"].empty());
}

TEST_F(Textgauge, APathThatIsNotUtf8IsOpenedAsGivenAndShownAsText) {
  const auto dir = sastest::scratch_dir("textgauge_raw_path");
  // The file name holds a byte that is not valid UTF-8.
  const std::string path = (dir / "caf\xE9.sas7bdat").string();
  std::filesystem::copy_file(latin_, path);
  const auto doc = report({"--fixture", path});
  // The report shows the path with that byte replaced, while the file itself is opened and read,
  // with the same 18 cells as latin_.
  EXPECT_EQ(doc["fixture"], (dir / "caf\xEF\xBF\xBD.sas7bdat").string());
  EXPECT_EQ(doc["total_string_cells"], 18);
}

TEST_F(Textgauge, LengthsAreUtf8BytesWhateverTheFilesEncoding) {
  // The same text "あé" (5 UTF-8 bytes) stored in two encodings, two Cyrillic letters of one
  // byte each in the file and two each in UTF-8, and one byte that becomes three.
  struct Case {
    const char* what;
    std::uint8_t charset;
    std::string cell;
    std::uint64_t len;
  };
  // Each charset code is the header value the case names. Cell lengths are counted after
  // conversion to UTF-8, whatever bytes the file stores.
  const Case cases[] = {
      {"UTF-8", 20, "\xE3\x81\x82\xC3\xA9", 5},
      {"EUC-JP", 134, "\xA4\xA2\x8F\xAB\xB1", 5},
      {"WINDOWS-1251", 61, "\xDF\xE0", 4},
      {"WINDOWS-1252 euro", 62, "\x80", 3},
  };
  const auto dir = sastest::scratch_dir("textgauge_encodings");
  for (const auto& c : cases) {
    sastest::HeaderOptions header;
    header.charset_code = c.charset;
    // Each data set holds the case's cell, "ab" and an empty cell. That gives 3 sampled, 1 empty
    // and 2 of 3 ASCII in every encoding.
    const std::string path =
        write(dir, std::to_string(c.charset) + ".sas7bdat",
              sastest::simple_dataset({sastest::string("T", 8)},
                                      {{c.cell}, {std::string("ab")}, {std::string()}}, header));
    const auto doc = report({"--fixture", path});
    ASSERT_EQ(doc["width_buckets"].size(), 1u) << c.what;
    const auto& bucket = doc["width_buckets"][0];
    EXPECT_EQ(bucket["width"], 8) << c.what;
    EXPECT_EQ(bucket["sampled_cells"], 3) << c.what;
    EXPECT_EQ(bucket["empty_cells"], 1) << c.what;
    EXPECT_EQ(bucket["ascii_ratio"], 2.0 / 3.0) << c.what;
    // The average is (len + 2 + 0) / 3; for WINDOWS-1251 that is (4 + 2) / 3 = 2.
    EXPECT_EQ(bucket["avg_trimmed_len"], double(c.len + 2) / 3.0) << c.what;
    EXPECT_EQ(bucket["max_trimmed_len"], c.len) << c.what;
  }
}

}  // namespace
