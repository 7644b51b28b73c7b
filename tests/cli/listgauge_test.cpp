// listgauge as a user runs it: argument loop, exit status, standard error, and the catalog
// document on the bundled example files, on temporary trees and on the real corpus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sastest::run_program;

// Help prints this to standard error, not standard output, and exits with 0.
const char* const kUsage = "usage: listgauge [paths...] [--sample-rows N] [--out PATH]\n";
// The error text for an absent root or output path. A root's message is prefixed by the root as
// given and a colon; the --out failure has no prefix.
const char* const kMissing = "No such file or directory\n";

// Every listgauge run goes through this. cwd is the directory that relative roots are resolved
// against.
sastest::ProgramRun listgauge(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(LISTGAUGE_PATH, args, cwd);
}

// The source copies of the example files, read by copy_example and used for the expected sizes.
fs::path raw_data() { return sastest::source_dir() / "fixtures" / "raw_data"; }

// Parses a successful run's document, which ends with exactly one line feed.
json document_of(const sastest::ProgramRun& run) {
  // EXPECT rather than ASSERT, so parsing still runs. json::parse throws on output that is not a
  // document, and that fails the calling test.
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with("}\n"));
  return json::parse(run.out);
}

// Arguments are read left to right, and the first help or bad option value ends the reading: "-h"
// before "--sample-rows x" succeeds, after it fails. Roots are checked only once the loop ends, so
// a later "-h" still wins over a missing root or an unknown option. Unlike textgauge, the value
// message never repeats the value.
TEST(ListgaugeArguments, StatusAndMessagesFollowTheArgumentOrder) {
  const fs::path cwd = sastest::scratch_dir("listgauge_args");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Only plain decimal digits are accepted, with at most a leading plus. A minus, a leading space,
  // an empty string and 18446744073709551616, one past the largest 64-bit unsigned value, are
  // refused. Anything that is not a known option, including "--bogus", "-H" and the empty string,
  // is taken as a root.
  const Case cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-h", "--sample-rows", "x"}, 0, kUsage},
      {{"no_such_root", "--bogus", "-h"}, 0, kUsage},
      {{"--sample-rows", "x", "-h"}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows", "-5"}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows", ""}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows", "+"}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows", " 5"}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows", "18446744073709551616"}, 1, "invalid --sample-rows value\n"},
      {{"--sample-rows"}, 1, "missing value after --sample-rows\n"},
      {{"-h", "--out"}, 0, kUsage},
      {{"--out"}, 1, "missing value after --out\n"},
      // A root that does not exist ends the run, named.
      {{"--bogus"}, 1, std::string("--bogus: ") + kMissing},
      {{"-H"}, 1, std::string("-H: ") + kMissing},
      {{""}, 1, std::string(": ") + kMissing},
      {{"no_such_root"}, 1, std::string("no_such_root: ") + kMissing},
  };
  // Standard output stays empty in every case, so neither help nor an error prints part of a
  // document.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto run = listgauge(c.args, cwd);
    EXPECT_EQ(run.exit_status, c.exit_code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// Run from the source folder, so the root and every record path stay relative, exactly as given.
// With no option the sample is 256 rows.
TEST(ListgaugeCatalog, DescribesEveryExampleFile) {
  const json doc = document_of(listgauge({"fixtures/raw_data"}, sastest::source_dir()));
  EXPECT_EQ(doc["roots"], json::array({"fixtures/raw_data"}));
  EXPECT_EQ(doc["sample_rows"], 256);

  struct Expect {
    std::string path;
    std::string group;
    std::string status;
    std::string encoding;
    std::string compression;
    std::uint64_t rows;
    std::uint64_t rows_sampled;
  };
  // Records come in path order, so the groups sort events, misc, survey. The 300-row file is cut
  // to the default 256, and each other file has fewer rows and is sampled whole. The error record
  // has no encoding, compression or counts.
  const Expect expected[] = {
      {"events/readings_rdc.sas7bdat", "events", "profiled", "UTF-8", "compressed-binary", 300,
       256},
      {"events/visits_rle.sas7bdat", "events", "profiled", "UTF-8", "compressed", 60, 60},
      {"misc/empty_table.sas7bdat", "misc", "profiled", "UTF-8", "uncompressed", 0, 0},
      {"misc/notes.sas7bdat", "misc", "error", "", "", 0, 0},
      {"survey/households.sas7bdat", "survey", "profiled", "UTF-8", "uncompressed", 48, 48},
      {"survey/persons.sas7bdat", "survey", "profiled", "WINDOWS-1252", "uncompressed", 30, 30},
  };
  const json& fixtures = doc["fixtures"];
  ASSERT_EQ(fixtures.size(), std::size(expected));
  // Compared index by index, so the order of the records is checked too.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expect& e = expected[i];
    const json& f = fixtures[i];
    SCOPED_TRACE(e.path);
    // A record's path is the root joined with the path below it, and its group is the name of the
    // folder that directly holds the file.
    EXPECT_EQ(f["path"], "fixtures/raw_data/" + e.path);
    EXPECT_EQ(f["file_name"], fs::path(e.path).filename().string());
    EXPECT_EQ(f["source_group"], e.group);
    EXPECT_EQ(f["size_bytes"], fs::file_size(raw_data() / e.path));
    EXPECT_EQ(f["status"], e.status);
    if (e.status == "error") {
      // An unreadable file's record has just six keys: the five checked above plus its error text.
      EXPECT_EQ(f.size(), 6u);
      EXPECT_TRUE(f["error"].get<std::string>().starts_with("header error: invalid magic"));
      continue;
    }
    EXPECT_EQ(f["encoding"], e.encoding);
    EXPECT_EQ(f["compression"], e.compression);
    EXPECT_EQ(f["row_count"], e.rows);
    EXPECT_EQ(f["sample"]["rows_sampled"], e.rows_sampled);
    // For each profiled example, the first tag repeats the compression kind.
    EXPECT_EQ(f["tags"][0], e.compression);
  }
  // Dates, times and datetimes, texts in two encodings, a categorical table.
  EXPECT_EQ(fixtures[1]["logical_types"]["time"], 1);
  EXPECT_EQ(fixtures[1]["temporal_formats"]["datetime_formats"][0]["name"], "DATETIME");
  EXPECT_GT(fixtures[4]["sample"]["non_ascii_string_cells"], 0);
  EXPECT_GT(fixtures[5]["sample"]["non_ascii_string_cells"], 0);
  // The tags are searched rather than indexed, so only their presence matters, not their place
  // after the first.
  const json& tags = fixtures[5]["tags"];
  EXPECT_NE(std::find(tags.begin(), tags.end(), "categorical-heavy"), tags.end());
  EXPECT_NE(std::find(tags.begin(), tags.end(), "legacy-encoding"), tags.end());
}

// The whole document for two of the example groups, reviewed once and kept as a golden file.
TEST(ListgaugeCatalog, DocumentBytesMatchTheGoldenFile) {
  // Two roots and a small sample keep the golden document short. The bytes are compared whole, so
  // any change to key order, number format or spacing means rewriting and reviewing the golden
  // file.
  const auto run =
      listgauge({"--sample-rows", "8", "fixtures/raw_data/survey", "fixtures/raw_data/misc"},
                sastest::source_dir());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto golden = profiler::read_whole_file(sastest::source_dir() / "tests" / "cli" / "golden" /
                                                "listgauge_survey_misc.json");
  ASSERT_TRUE(golden) << golden.error();
  EXPECT_EQ(run.out, *golden);
}

// A later --sample-rows replaces an earlier one. A plus sign and leading zeros are accepted, and
// the largest 64-bit unsigned value is still valid.
TEST(ListgaugeCatalog, SampleRowsOption) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t sample_rows;
  };
  const Case cases[] = {
      {{"--sample-rows", "0"}, 0},
      {{"--sample-rows", "+5"}, 5},
      {{"--sample-rows", "3", "--sample-rows", "007"}, 7},
      {{"--sample-rows", "18446744073709551615"}, 18446744073709551615u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.push_back("fixtures/raw_data");
    const json doc = document_of(listgauge(args, sastest::source_dir()));
    EXPECT_EQ(doc["sample_rows"], c.sample_rows);
    for (const json& f : doc["fixtures"]) {
      if (f["status"] != "profiled") continue;
      const std::uint64_t rows = f["row_count"];
      // rows_sampled is the smaller of the row count and the option. With 7, households with 48
      // rows gives 7 and the empty table gives 0.
      EXPECT_EQ(f["sample"]["rows_sampled"], std::min(rows, c.sample_rows)) << f["path"];
      if (c.sample_rows == 0) {
        // With no rows sampled, every counter in sample must be 0, not only rows_sampled.
        for (const auto& [key, value] : f["sample"].items()) EXPECT_EQ(value, 0) << key;
      }
    }
  }
}

// overwrite_existing keeps the copy from failing when the target already exists.
void copy_example(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(raw_data() / from, to, fs::copy_options::overwrite_existing);
}

// With no roots, the two default locations are used in this order. The first absent one ends the
// run under its name, and standard output stays empty.
TEST(ListgaugeCatalog, DefaultRootsAreTheFixtureLocations) {
  const fs::path cwd = sastest::scratch_dir("listgauge_defaults");
  const auto missing = listgauge({}, cwd);
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, std::string("fixtures/raw_data: ") + kMissing);
  EXPECT_EQ(missing.out, "");

  copy_example("survey/persons.sas7bdat", cwd / "fixtures/raw_data/g/persons.sas7bdat");
  // The second default is a file, which serves as a root by itself. Its record sorts before the
  // folder's because "a" precedes "r".
  copy_example("misc/empty_table.sas7bdat", cwd / "fixtures/ahs2013n.sas7bdat");
  const json doc = document_of(listgauge({}, cwd));
  EXPECT_EQ(doc["roots"], json::array({"fixtures/raw_data", "fixtures/ahs2013n.sas7bdat"}));
  ASSERT_EQ(doc["fixtures"].size(), 2u);
  EXPECT_EQ(doc["fixtures"][0]["path"], "fixtures/ahs2013n.sas7bdat");
  // The group is the name of the folder that directly holds the file: "fixtures" here, and "g"
  // rather than "raw_data" below.
  EXPECT_EQ(doc["fixtures"][0]["source_group"], "fixtures");
  EXPECT_EQ(doc["fixtures"][1]["path"], "fixtures/raw_data/g/persons.sas7bdat");
  EXPECT_EQ(doc["fixtures"][1]["source_group"], "g");
}

// Overlapping roots, a trailing slash and a root that names a file still give each file one
// record. The extension match ignores case, so A.SAS7BDAT counts, while notes.txt does not, though
// it holds a data set's bytes.
TEST(ListgaugeCatalog, SelectsEachFileOnceInPathOrder) {
  const fs::path cwd = sastest::scratch_dir("listgauge_tree");
  copy_example("survey/persons.sas7bdat", cwd / "corpus/b.sas7bdat");
  copy_example("survey/persons.sas7bdat", cwd / "corpus/sub/A.SAS7BDAT");
  copy_example("misc/notes.sas7bdat", cwd / "corpus/notes.txt");
  fs::create_directories(cwd / "corpus/empty");
  fs::create_directories(cwd / "nothing/here");
  // An argument that looks like an option but is none is a root like any other.
  copy_example("misc/empty_table.sas7bdat", cwd / "--extra/c.sas7bdat");

  // The roots are echoed exactly as given, trailing slash included, while record paths never have
  // a doubled slash.
  const json doc =
      document_of(listgauge({"corpus/", "corpus/b.sas7bdat", "corpus", "--extra", "nothing"}, cwd));
  EXPECT_EQ(doc["roots"],
            json::array({"corpus/", "corpus/b.sas7bdat", "corpus", "--extra", "nothing"}));
  std::vector<std::string> paths;
  for (const json& f : doc["fixtures"]) paths.push_back(f["path"]);
  // Path order puts "--extra" first, since "-" sorts before "c".
  EXPECT_EQ(paths, (std::vector<std::string>{"--extra/c.sas7bdat", "corpus/b.sas7bdat",
                                             "corpus/sub/A.SAS7BDAT"}));

  // A root that holds folders but no data set gives an empty list, not an error.
  const json empty = document_of(listgauge({"nothing"}, cwd));
  EXPECT_EQ(empty["fixtures"], json::array());
}

// The printed document ends with a line feed that the --out file lacks, hence the added "\n" in
// the comparison.
TEST(ListgaugeCatalog, WritesTheDocumentToOutWithoutLineFeed) {
  const fs::path cwd = sastest::scratch_dir("listgauge_out");
  copy_example("survey/households.sas7bdat", cwd / "data/households.sas7bdat");
  const auto printed = listgauge({"data"}, cwd);
  ASSERT_EQ(printed.exit_status, 0);

  // After --out, "-h" is the name of the file to write, not a help request.
  for (const std::string& out : {std::string("catalog.json"), std::string("-h")}) {
    SCOPED_TRACE(out);
    const auto run = listgauge({"--out", out, "data"}, cwd);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(*profiler::read_whole_file(cwd / out) + "\n", printed.out);
  }
  // --out may follow the root. An output folder that does not exist fails with the bare message
  // and no path before it.
  const auto failed = listgauge({"data", "--out", "absent/catalog.json"}, cwd);
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.err, kMissing);
  EXPECT_EQ(failed.out, "");

  // A standard output that cannot take the document is a failure, not a success.
  const auto full = run_program(
      "/bin/sh", {"-c", std::string("exec '") + LISTGAUGE_PATH + "' data > /dev/full"}, cwd);
  // The shell's exec makes listgauge the child process itself, so its own status and standard
  // error are seen. Writing to /dev/full must give 1 and the system's message.
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.err, "No space left on device\n");
}

// Nothing under a root blocks or ends the catalog: a FIFO, a device behind a link, a data set
// whose sample cannot be decoded and dangling links each get a record in path order, the
// entries the walk could not examine named in their error.
TEST(ListgaugeInputs, AwkwardEntriesAreRecordsAndNothingBlocks) {
  const fs::path cwd = sastest::scratch_dir("listgauge_awkward");
  copy_example("survey/persons.sas7bdat", cwd / "corpus/good.sas7bdat");
  sastest::write_dataset_with_broken_row(cwd / "corpus/broken.sas7bdat");
  // A FIFO with no writer would block an open for reading, which is why this run goes through
  // run_with_timeout.
  ASSERT_EQ(::mkfifo((cwd / "corpus/pipe.sas7bdat").c_str(), 0644), 0);
  // A link to a device, a dangling link to a file, and a dangling link where a folder would be.
  fs::create_symlink("/dev/null", cwd / "corpus/null.sas7bdat");
  fs::create_symlink("gone.sas7bdat", cwd / "corpus/x.sas7bdat");
  fs::create_symlink("../unmounted", cwd / "corpus/archive");

  const json doc = document_of(sastest::run_with_timeout(LISTGAUGE_PATH, {"corpus"}, cwd));
  std::vector<std::string> rows;
  // Each record is flattened into path, status, size and error. A record without an error ends in
  // a space, as the good file's row does.
  for (const json& f : doc["fixtures"]) {
    rows.push_back(f["path"].get<std::string>() + " " + f["status"].get<std::string>() + " " +
                   std::to_string(f["size_bytes"].get<std::uint64_t>()) + " " +
                   f.value("error", ""));
  }
  const std::string broken_size = std::to_string(fs::file_size(cwd / "corpus/broken.sas7bdat"));
  ASSERT_EQ(rows.size(), 6u);
  // Entries the walk could not follow have size 0, and their error names their path. Reader
  // failures carry the reader's text without a path, and broken.sas7bdat keeps its real size.
  EXPECT_EQ(rows[0], "corpus/archive error 0 corpus/archive: No such file or directory");
  EXPECT_TRUE(
      rows[1].starts_with("corpus/broken.sas7bdat error " + broken_size + " compression error: "))
      << rows[1];
  EXPECT_EQ(rows[2], "corpus/good.sas7bdat profiled " +
                         std::to_string(fs::file_size(cwd / "corpus/good.sas7bdat")) + " ");
  // The device behind the link reads as empty, so the header comes up short rather than the open
  // being refused.
  EXPECT_EQ(rows[3], "corpus/null.sas7bdat error 0 header error: failed to fill whole buffer");
  EXPECT_EQ(rows[4], "corpus/pipe.sas7bdat error 0 io error: is a FIFO, not a regular file");
  EXPECT_EQ(rows[5], "corpus/x.sas7bdat error 0 corpus/x.sas7bdat: No such file or directory");
}

TEST(ListgaugeInputs, AFolderThatCannotBeListedIsARecord) {
  const fs::path cwd = sastest::scratch_dir("listgauge_locked");
  copy_example("survey/persons.sas7bdat", cwd / "corpus/good.sas7bdat");
  copy_example("survey/persons.sas7bdat", cwd / "corpus/locked/hidden.sas7bdat");
  // With no rights the folder cannot be listed, so the file inside it is never seen.
  fs::permissions(cwd / "corpus/locked", fs::perms::none);
  const auto run = sastest::run_bound_by_access_rights(LISTGAUGE_PATH, {"corpus"}, cwd);
  // The rights are restored before any ASSERT or skip can return, so no exit from the test leaves
  // the folder locked.
  fs::permissions(cwd / "corpus/locked", fs::perms::owner_all);
  // run_bound_by_access_rights gives no run where the rights do not bind the process, and the test
  // is then skipped rather than failed.
  if (!run) GTEST_SKIP() << "access rights cannot be made to bind this process";
  const json doc = document_of(*run);
  ASSERT_EQ(doc["fixtures"].size(), 2u);
  EXPECT_EQ(doc["fixtures"][0]["status"], "profiled");
  const json& locked = doc["fixtures"][1];
  // The locked folder gets a record of its own, after good.sas7bdat in path order, with size 0 and
  // its path in the error.
  EXPECT_EQ(locked["path"], "corpus/locked");
  EXPECT_EQ(locked["error"], "corpus/locked: Permission denied");
  EXPECT_EQ(locked["size_bytes"], 0);
}

// A root is opened by the bytes the system gave, valid UTF-8 or not; the catalog shows it as
// text.
TEST(ListgaugeInputs, RootsThatAreNotUtf8AreOpenedAsGiven) {
  const fs::path cwd = sastest::scratch_dir("listgauge_bytes");
  // The folder name holds a byte that is not valid UTF-8, and it is created under exactly those
  // bytes.
  copy_example("survey/persons.sas7bdat", cwd / "caf\xE9/persons.sas7bdat");
  const json doc = document_of(listgauge({"caf\xE9"}, cwd));
  // In the document that byte appears as the three-byte replacement sequence, in both the roots
  // and the record path, while the file is still found and profiled.
  EXPECT_EQ(doc["roots"], json::array({"caf\xEF\xBF\xBD"}));
  ASSERT_EQ(doc["fixtures"].size(), 1u);
  EXPECT_EQ(doc["fixtures"][0]["path"], "caf\xEF\xBF\xBD/persons.sas7bdat");
  EXPECT_EQ(doc["fixtures"][0]["status"], "profiled");
}

TEST(ListgaugeCorpus, EveryRealFileGetsARecord) {
  const fs::path corpus = sastest::corpus_dir();
  // The corpus is optional, and without it the test is skipped.
  if (corpus.empty()) GTEST_SKIP() << "the conformance corpus is absent";
  const auto manifest = sastest::read_manifest(corpus);
  ASSERT_TRUE(manifest) << manifest.error();

  // An empty cwd runs the program in the test's current directory.
  const auto run = listgauge({corpus.string()}, {});
  const json doc = document_of(run);
  const auto [selected, profiled] =
      sastest::expect_catalog_matches_manifest(doc, corpus, *manifest);
  // Most selected files, not all of them, must profile: more than half.
  EXPECT_GT(profiled, selected / 2);
}

}  // namespace
