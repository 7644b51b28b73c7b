/*
 * Exercises the CSV layer. CsvWriter emits its header lazily with the first field and, in builds
 * with assertions, checks each record's width. append_csv_field quotes fields and repairs invalid
 * UTF-8. CsvReader yields the header and then one record per next_record call, and can look fields
 * up by header name. read_csv_table reads a whole text at once, and write_document and
 * read_whole_file move whole files. The file tests require a new write to replace earlier content
 * entirely and a failed write to leave the file empty.
 */
#include "format/csv.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "format/output.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every record of the input, the header row first.
Rows read_all(std::string_view bytes) {
  // Drives the reader in the order callers must follow: read_header first, then next_record until
  // it returns false or an error.
  CsvReader reader(bytes);
  Rows rows;
  EXPECT_TRUE(reader.read_header().has_value());
  // Empty input yields an empty header, which is not kept as a row, so "" reads as no rows at all.
  if (reader.header().size() != 0) {
    rows.emplace_back(reader.header().fields().begin(), reader.header().fields().end());
  }
  CsvRecord record;
  while (true) {
    auto more = reader.next_record(record);
    EXPECT_TRUE(more.has_value()) << more.error();
    // Stop on an error as well as at the end; the expectation above has already reported the
    // error.
    if (!more || !*more) break;
    rows.emplace_back(record.fields().begin(), record.fields().end());
  }
  return rows;
}

// A writer that only has a header produces nothing from either text() or finish(), because the
// header is written only when the first field arrives.
TEST(CsvWriter, TableWithoutRecordsIsEmpty) {
  CsvWriter w({"status", "path"});
  EXPECT_EQ(w.text(), "");
  EXPECT_EQ(std::move(w).finish(), "");
}

TEST(CsvWriter, HeaderGoesOutWithTheFirstRecord) {
  CsvWriter w({"name", "size, in bytes", "ok"});
  w.field("a.sas7bdat");
  // text() shows the buffer so far: the header line, quoted where needed, then the started record
  // without a line end.
  EXPECT_EQ(w.text(), "name,\"size, in bytes\",ok\na.sas7bdat");
  // Unsigned, signed and bool fields are written as plain digits and true/false.
  w.field(std::uint64_t{3});
  w.field(true);
  w.end_record();
  w.field("");
  w.field(-1);
  w.field(false);
  w.end_record();
  EXPECT_EQ(w.records(), 2u);
  // Every record, the last included, ends with a bare LF.
  EXPECT_EQ(std::move(w).finish(), "name,\"size, in bytes\",ok\na.sas7bdat,3,true\n,-1,false\n");
}

// A field is quoted only when it holds a comma, a double quote, LF or CR, and quotes inside it are
// doubled. Spaces, tabs, '|' and valid UTF-8 stay bare. A byte such as 0xFF that is not valid
// UTF-8 becomes the three bytes EF BF BD.
TEST(CsvWriter, QuotesOnlyFieldsThatNeedIt) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"  spaces kept  ", "  spaces kept  "},
      {"caf\xc3\xa9|x=1", "caf\xc3\xa9|x=1"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {"tab\tis fine", "tab\tis fine"},
      {"bad \xff", "bad \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_csv_field(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Doubles always show a fraction or an exponent: 3.0 rather than 3, 0.000003 as 3e-6, 1e16 kept in
// exponent form, and zero as 0.0. Non-finite values print as NaN, inf and -inf, and the 64- and
// 128-bit maxima print in full decimal.
TEST(CsvWriter, NumbersInTheCsvLayout) {
  CsvWriter w({"v"});
  const double values[] = {3.0,
                           0.000003,
                           1e16,
                           0.25,
                           0.0,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    w.field(v);
    w.end_record();
  }
  w.field(std::numeric_limits<std::uint64_t>::max());
  w.end_record();
  w.field(~u128{0});
  w.end_record();
  EXPECT_EQ(std::move(w).finish(),
            "v\n3.0\n3e-6\n1e16\n0.25\n0.0\nNaN\ninf\n-inf\n18446744073709551615\n"
            "340282366920938463463374607431768211455\n");
}

#ifndef NDEBUG
// A record ended with fewer fields than header columns, or given one more, aborts with a message
// starting "csv: ".
TEST(CsvWriterDeathTest, RecordsMustMatchTheHeader) {
  EXPECT_DEATH(
      {
        CsvWriter w({"a", "b"});
        w.field("x");
        w.end_record();
      },
      "csv: ");
  EXPECT_DEATH(
      {
        CsvWriter w({"a"});
        w.field("x");
        w.field("y");
      },
      "csv: ");
}
#endif

// LF, CR and CRLF each end a record and may be mixed, and blank lines are skipped. A missing final
// line end is accepted, rows may differ in length, and nothing is trimmed. Inside quotes, commas
// and line ends are literal and "" is one quote. A quote in a bare field is literal, text after a
// closing quote is appended, and an unclosed quote runs to the end of input. A leading byte-order
// mark is dropped.
TEST(CsvReader, RecordsFieldsAndLineEndings) {
  struct Case {
    const char* what;
    std::string in;
    Rows out;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"header only", "status,path\n", {{"status", "path"}}},
      {"LF", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"CR", "a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},
      {"CRLF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"mixed endings", "a\r\nb\rc\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"blank lines skipped", "\n\na\n\r\n\rb\n\n", {{"a"}, {"b"}}},
      {"empty fields", "a,,b,\n,\n", {{"a", "", "b", ""}, {"", ""}}},
      {"ragged rows", "a,b,c\n1\n1,2,3,4\n", {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}}},
      {"no trimming", " a , b\n error,error \n", {{" a ", " b"}, {" error", "error "}}},
      {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", {{"say \"hi\"", "\""}}},
      {"empty quoted", "\"\",x\n", {{"", "x"}}},
      {"line ends inside quotes", "\"l1\nl2\r\nl3\rl4\",z\n", {{"l1\nl2\r\nl3\rl4", "z"}}},
      {"quote inside bare field", "ab\"c,d\n", {{"ab\"c", "d"}}},
      {"text after closing quote", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"unclosed quote runs to the end", "\"ab,c\nd", {{"ab,c\nd"}}},
      {"byte-order mark dropped", "\xef\xbb\xbfstatus,path\n", {{"status", "path"}}},
      {"UTF-8 kept", "caf\xc3\xa9\n", {{"caf\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.in), c.out) << c.what;
  }
}

// column() gives the first index of a name and matches case exactly. field() gives nullopt for an
// unknown name or a record too short to reach that column.
TEST(CsvReader, FieldsAddressableByHeaderName) {
  CsvReader reader("path,status,path\nx.sas7bdat,error,second\ny.sas7bdat\n");
  ASSERT_TRUE(reader.read_header().has_value());
  EXPECT_EQ(reader.column("path"), 0u);  // the first of two equal names
  EXPECT_EQ(reader.column("status"), 1u);
  EXPECT_EQ(reader.column("Status"), std::nullopt);
  CsvRecord record;
  ASSERT_EQ(reader.next_record(record), true);
  EXPECT_EQ(reader.field(record, "status"), "error");
  EXPECT_EQ(reader.field(record, "path"), "x.sas7bdat");
  EXPECT_EQ(reader.field(record, "size"), std::nullopt);
  ASSERT_EQ(reader.next_record(record), true);
  EXPECT_EQ(reader.field(record, "path"), "y.sas7bdat");
  EXPECT_EQ(reader.field(record, "status"), std::nullopt);  // the record is too short
  EXPECT_EQ(reader.next_record(record), false);
}

// Errors number the field from one and name the line on which the record starts.
TEST(CsvReader, InvalidUtf8IsAnErrorNamingItsLine) {
  {
    CsvReader reader("ok,\xff\n");
    const auto header = reader.read_header();
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error(), "invalid UTF-8 in field 2 of the record on line 1");
  }
  {
    // Records before the bad one are delivered; the quoted line feed moves the line count.
    CsvReader reader("status,path\nerror,\"a\nb\"\nerror,c\xc3\n");
    ASSERT_TRUE(reader.read_header().has_value());
    CsvRecord record;
    ASSERT_EQ(reader.next_record(record), true);
    EXPECT_EQ(record[1], "a\nb");
    const auto bad = reader.next_record(record);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "invalid UTF-8 in field 2 of the record on line 4");
  }
}

// Each awkward text written by CsvWriter comes back unchanged through read_csv_table, including
// edge spaces and an embedded CRLF. field() past the last record gives nullopt.
TEST(CsvTable, ReadsWhatTheWriterWrites) {
  const std::vector<std::string> texts = {"", "a,b", "say \"hi\"", "x\ny", "r\r\n", " t "};
  CsvWriter w({"status", "error"});
  for (const auto& t : texts) {
    w.field("error");
    w.field(t);
    w.end_record();
  }
  const auto table = read_csv_table(std::move(w).finish());
  ASSERT_TRUE(table.has_value()) << table.error();
  ASSERT_EQ(table->records.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(table->field(i, "error"), texts[i]);
    EXPECT_EQ(table->field(i, "status"), "error");
  }
  EXPECT_EQ(table->field(texts.size(), "status"), std::nullopt);
  EXPECT_EQ(table->column("missing"), std::nullopt);

  // One record with invalid UTF-8 makes the whole table read fail.
  EXPECT_FALSE(read_csv_table("a\n\xff\n").has_value());
}

// write_document truncates an existing file. A failing read_whole_file gives only the system's
// error text, and a nullopt path writes to standard output.
TEST(DocumentFiles, WriteAndReadWholeFiles) {
  const auto dir = sastest::scratch_dir("csv_document_files");
  const auto path = dir / "table.csv";
  ASSERT_TRUE(write_document("a,b\n1,2\n", path).has_value());
  ASSERT_TRUE(write_document("x\n", path).has_value());  // truncates
  const auto back = read_whole_file(path);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, "x\n");

  const auto missing = read_whole_file(dir / "missing.csv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  const auto directory = read_whole_file(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), "Is a directory");

  testing::internal::CaptureStdout();
  const auto printed = write_document("h\n", std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "h\n");
  EXPECT_TRUE(printed.has_value());
}

// A file written again holds the new bytes alone, whatever it held before; a device is written
// as it is.
TEST(DocumentFiles, NewContentReplacesAnyEarlier) {
  // The cases cover old content that is missing, longer, shorter, equally long, emptied or empty;
  // the 70000-byte block gives the longer cases their size.
  const auto dir = sastest::scratch_dir("csv_document_replace");
  const std::string block(70000, 'b');
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
    std::string after;
  };
  const Case cases[] = {
      {"new file", std::nullopt, "n\n"}, {"longer before", block, "short\n"},
      {"shorter before", "s\n", block},  {"same length", std::string(block.size(), 'a'), block},
      {"emptied", "old\n", ""},          {"empty before", "", "e\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".csv");
    if (c.before) {
      ASSERT_TRUE(write_document(*c.before, path).has_value());
    }
    const auto written = write_document(c.after, path);
    ASSERT_TRUE(written.has_value()) << written.error();
    const auto back = read_whole_file(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.after);
    // The size confirms that no old bytes remain past the new end.
    EXPECT_EQ(std::filesystem::file_size(path), c.after.size());
  }
  // A device such as /dev/null is written without error.
  const auto device = write_document("gone\n", std::filesystem::path("/dev/null"));
  EXPECT_TRUE(device.has_value()) << device.error();
}

// A write that fails part way (here the file-size limit) is reported, and the file is left empty
// rather than holding the new bytes followed by the rest of the old ones.
TEST(DocumentFiles, FailedWriteLeavesNoOldTail) {
  const auto dir = sastest::scratch_dir("csv_document_failed");
  const auto path = dir / "report.csv";
  ASSERT_TRUE(write_document(std::string(200000, 'o'), path).has_value());
  // The limit is set in a child process so it does not bind the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // 65536 bytes is below the 100000 to be written, so the write fails part way.
    const rlimit limit{65536, 65536};
    // Exit 2 means the limit could not be set and 1 means the failure was reported as success;
    // only 0 passes.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    ::_exit(write_document(std::string(100000, 'n'), path).has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as written";
  // Neither the partly written new bytes nor the tail of the old 200000 remain.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

}  // namespace
}  // namespace profiler
