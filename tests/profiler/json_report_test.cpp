/*
 * Tests the JSON report output: a single fixture record written through write_fixture into a
 * JsonWriter, the corpus report with its summary, and the catalog report. Each is compared as
 * exact text, which fixes member order, two-space indentation, null handling and string escaping.
 * Other tests parse written reports with nlohmann::ordered_json to check key order, counts and
 * fixture members. They also cover writing to a file, which ends without a line feed, to standard
 * output, which ends with one, and the error text returned when the output path cannot be created.
 */
#include "json_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "format/output.h"
#include "record_builders.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

using testing_records::basic_profile;
using testing_records::failed;
using testing_records::profiled;

// finish is called on an rvalue, so the writer is used up and cannot be written to again.
std::string fixture_json(const FixtureRecord& record) {
  JsonWriter json;
  write_fixture(json, record);
  return std::move(json).finish();
}

TEST(FixtureJson, ProfiledRecordHasTheProfileMembersInline) {
  StructureProfile p = basic_profile(3, 1, 1);
  // A missing table name is written as null rather than left out.
  p.table_name = std::nullopt;
  p.encoding = "WINDOWS-1252";
  p.logical_types.string = 1;
  p.logical_types.float_ = 0;
  p.logical_types.date = 1;
  p.widths = {12, 12, 8, 8};
  p.temporal_formats.date_format_columns = 1;
  p.temporal_formats.date_formats = {{"DATE", 1}};
  p.sample.rows_sampled = 3;
  p.sample.string_cells = 3;
  p.sample.ascii_string_cells = 2;
  p.sample.non_ascii_string_cells = 1;
  p.sample.total_trimmed_string_len = 7;
  p.sample.max_trimmed_string_len = 4;
  p.sample.numeric_like_cells = 3;
  p.sample.null_numeric_like_cells = 1;
  p.tags = {"uncompressed", "legacy-encoding"};
  // The quotes in the path must come out escaped as \" in the path and file_name values.
  const FixtureRecord record = profiled("raw_data/g/a \"b\".sas7bdat", 8192, p);

  EXPECT_EQ(fixture_json(record), R"({
  "path": "raw_data/g/a \"b\".sas7bdat",
  "file_name": "a \"b\".sas7bdat",
  "source_group": "g",
  "size_bytes": 8192,
  "status": "profiled",
  "table_name": null,
  "encoding": "WINDOWS-1252",
  "compression": "uncompressed",
  "row_count": 3,
  "column_count": 2,
  "row_len": 16,
  "page_size": 4096,
  "page_count": 1,
  "logical_types": {
    "string": 1,
    "integer": 0,
    "float": 0,
    "date": 1,
    "datetime": 0,
    "time": 0,
    "bytes": 0
  },
  "widths": {
    "string_width_sum": 12,
    "string_width_max": 12,
    "numeric_width_sum": 8,
    "numeric_width_max": 8
  },
  "temporal_formats": {
    "date_format_columns": 1,
    "datetime_format_columns": 0,
    "time_format_columns": 0,
    "date_formats": [
      {
        "name": "DATE",
        "count": 1
      }
    ],
    "datetime_formats": [],
    "time_formats": []
  },
  "sample": {
    "rows_sampled": 3,
    "string_cells": 3,
    "empty_string_cells": 0,
    "ascii_string_cells": 2,
    "non_ascii_string_cells": 1,
    "total_trimmed_string_len": 7,
    "max_trimmed_string_len": 4,
    "numeric_like_cells": 3,
    "null_numeric_like_cells": 1
  },
  "tags": [
    "uncompressed",
    "legacy-encoding"
  ]
})");
}

TEST(FixtureJson, FailedRecordEndsWithTheError) {
  // A failed record has no profile members, and the newline in its message is written as the
  // escape \n.
  EXPECT_EQ(fixture_json(failed("d/x.sas7bdat", 5, "header error: bad\nline")), R"({
  "path": "d/x.sas7bdat",
  "file_name": "x.sas7bdat",
  "source_group": "d",
  "size_bytes": 5,
  "status": "error",
  "error": "header error: bad\nline"
})");
}

TEST(CorpusReportJson, EmptyRunWritesEveryMemberWithEmptyContainers) {
  const CorpusSummary summary = summarize_corpus({});
  const std::vector<std::string> roots = {"fixtures/raw_data"};
  // Even with no files, every summary member is present, with {} for the count maps and [] for the
  // top lists.
  EXPECT_EQ(render_corpus_report({roots, 256, &summary, {}}), R"({
  "roots": [
    "fixtures/raw_data"
  ],
  "sample_rows": 256,
  "summary": {
    "discovered_files": 0,
    "profiled_files": 0,
    "failed_files": 0,
    "total_size_bytes": 0,
    "total_rows": 0,
    "total_columns": 0,
    "total_string_columns": 0,
    "total_numeric_like_columns": 0,
    "total_sampled_string_cells": 0,
    "total_sampled_empty_string_cells": 0,
    "total_sampled_ascii_string_cells": 0,
    "compression_counts": {},
    "encoding_counts": {},
    "tag_counts": {},
    "top_by_size_bytes": [],
    "top_by_row_count": [],
    "top_by_column_count": [],
    "top_by_string_columns": []
  },
  "fixtures": []
})");
}

std::vector<FixtureRecord> two_records() {
  return {profiled("c/a.sas7bdat", 100, basic_profile()),
          failed("c/b.sas7bdat", 50, "io error: Permission denied")};
}

TEST(CorpusReportJson, WritesToAFileWithoutTrailingLineFeed) {
  const auto dir = sastest::scratch_dir("json_report_file");
  const std::vector<FixtureRecord> records = two_records();
  const CorpusSummary summary = summarize_corpus(records);
  const std::vector<std::string> roots = {"c", "d/"};

  struct Case {
    bool summary_only;
    std::size_t fixtures;
  };
  // With summary_only the fixtures member is still written, but as an empty array.
  for (const Case& c : {Case{false, 2}, Case{true, 0}}) {
    SCOPED_TRACE(c.summary_only);
    const auto out = dir / "report.json";
    ASSERT_TRUE(write_json_report(records, roots, 17, summary, c.summary_only, out));
    const std::string text = *read_whole_file(out);
    ASSERT_FALSE(text.empty());
    // A report written to a file ends at the closing brace, with no trailing line feed.
    EXPECT_EQ(text.back(), '}');

    // ordered_json keeps members in document order, so the key list below checks the order as
    // written.
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"roots", "sample_rows", "summary", "fixtures"}));
    EXPECT_EQ(doc["roots"], nlohmann::json::array({"c", "d/"}));
    EXPECT_EQ(doc["sample_rows"], 17);
    EXPECT_EQ(doc["summary"]["discovered_files"], 2);
    EXPECT_EQ(doc["summary"]["failed_files"], 1);
    EXPECT_EQ(doc["summary"]["tag_counts"]["source:c"], 1);
    // The 50-byte failed file ranks second after the 100-byte one, so failed files are ranked by
    // size too.
    EXPECT_EQ(doc["summary"]["top_by_size_bytes"][1]["file_name"], "b.sas7bdat");
    ASSERT_EQ(doc["fixtures"].size(), c.fixtures);
    if (c.fixtures == 2) {
      EXPECT_EQ(doc["fixtures"][0]["status"], "profiled");
      EXPECT_EQ(doc["fixtures"][0]["tags"].size(), 7u);
      EXPECT_EQ(doc["fixtures"][1]["error"], "io error: Permission denied");
      // Path, file_name, source_group, size_bytes, status and error, with no profile members.
      EXPECT_EQ(doc["fixtures"][1].size(), 6u);
    }
  }
}

TEST(CorpusReportJson, StandardOutputGetsOneLineFeedAndFileErrorsAreReported) {
  const std::vector<FixtureRecord> records = two_records();
  const CorpusSummary summary = summarize_corpus(records);
  testing::internal::CaptureStdout();
  // Passing no output path sends the report to standard output.
  const WriteResult written = write_json_report(records, {}, 1, summary, false, std::nullopt);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(out.size() - 2), "}\n");
  EXPECT_EQ(nlohmann::json::parse(out)["fixtures"].size(), 2u);

  // The "absent" directory is never created, so opening the output file fails.
  const auto missing_dir = sastest::scratch_dir("json_report_error") / "absent" / "r.json";
  const WriteResult failure = write_json_report(records, {}, 1, summary, false, missing_dir);
  ASSERT_FALSE(failure);
  // The error is only the system message, without the path.
  EXPECT_EQ(failure.error(), "No such file or directory");
}

TEST(CatalogReportJson, HasRootsSampleRowsAndFixtures) {
  const std::vector<FixtureRecord> records = {failed("x.sas7bdat", 1, "header error: e")};
  const std::vector<std::string> roots = {"x.sas7bdat"};
  // The catalog report has no summary member, and a path without a directory gets the group
  // "root".
  EXPECT_EQ(render_catalog_report({roots, 0, records}), R"({
  "roots": [
    "x.sas7bdat"
  ],
  "sample_rows": 0,
  "fixtures": [
    {
      "path": "x.sas7bdat",
      "file_name": "x.sas7bdat",
      "source_group": "root",
      "size_bytes": 1,
      "status": "error",
      "error": "header error: e"
    }
  ]
})");
}

}  // namespace
}  // namespace profiler
