/*
 * Checks summarize_corpus, which folds fixture records (each a profile or a failure) into one
 * CorpusSummary of saturating totals, keyed tallies and top lists, and source_tag_for, which
 * derives a "source:" tag from a path. The records come from the testing_records builders. A basic
 * profile alone carries seven distinct tags, and the tag-count expectations rely on that. Failed
 * records count as discovered files and add their size, but add no rows, columns, tags or entries
 * in the profile-based top lists.
 */
#include "corpus_summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "record_builders.h"

namespace profiler {
namespace {

using testing_records::basic_profile;
using testing_records::failed;
using testing_records::profiled;

// Used to push totals to the top of the range, where sums must clamp rather than wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An empty record list must equal a value-initialised summary, so every count is zero and every
// map and list is empty.
TEST(SummarizeCorpus, EmptyRunIsAllZeros) { EXPECT_EQ(summarize_corpus({}), CorpusSummary{}); }

TEST(SummarizeCorpus, CountsProfiledAndFailedRecords) {
  // wide starts from 500 rows and 7 string columns, and small from 20 rows and 1; the totals 520
  // and 8 below trace back to these.
  StructureProfile wide = basic_profile(500, 7, 3);
  wide.compression = "compressed";
  // A missing encoding is tallied as "unknown" in encoding_counts.
  wide.encoding = std::nullopt;
  wide.logical_types.bytes = 2;
  wide.logical_types.date = 1;
  wide.logical_types.time = 1;
  // 14 here plus small's own column count make total_columns 16.
  wide.column_count = 14;
  wide.sample.string_cells = 40;
  wide.sample.empty_string_cells = 4;
  wide.sample.ascii_string_cells = 30;
  wide.tags = {"compressed",   "encoding-unknown",  "tiny",        "narrow",
               "string-heavy", "categorical-heavy", "correctness", "correctness-only"};
  StructureProfile small = basic_profile(20, 1, 1);
  small.sample.string_cells = 5;
  small.sample.empty_string_cells = 1;
  small.sample.ascii_string_cells = 5;

  // The failed record's 9000 bytes enter the size total (3000 + 9000 + 1000 = 13000) and top the
  // size list, but it adds nothing to rows, columns or tags.
  const std::vector<FixtureRecord> records = {
      profiled("corpus/raw_data/a/wide.sas7bdat", 3000, wide),
      failed("corpus/raw_data/b/broken.sas7bdat", 9000, "header error: invalid magic"),
      profiled("corpus/raw_data/a/small.sas7bdat", 1000, small),
  };
  const CorpusSummary s = summarize_corpus(records);

  EXPECT_EQ(s.discovered_files, 3u);
  EXPECT_EQ(s.profiled_files, 2u);
  EXPECT_EQ(s.failed_files, 1u);
  EXPECT_EQ(s.total_size_bytes, 13000u);
  EXPECT_EQ(s.total_rows, 520u);
  EXPECT_EQ(s.total_columns, 16u);
  EXPECT_EQ(s.total_string_columns, 8u);  // Bytes columns are not string columns here
  // 5 from the wide profile and 1 from small.
  EXPECT_EQ(s.total_numeric_like_columns, 5u + 1u);
  // Sampled cells simply add up: 40 + 5, 4 + 1 and 30 + 5.
  EXPECT_EQ(s.total_sampled_string_cells, 45u);
  EXPECT_EQ(s.total_sampled_empty_string_cells, 5u);
  EXPECT_EQ(s.total_sampled_ascii_string_cells, 35u);
  EXPECT_EQ(s.compression_counts, (CountMap{{"compressed", 1}, {"uncompressed", 1}}));
  EXPECT_EQ(s.encoding_counts, (CountMap{{"UTF-8", 1}, {"unknown", 1}}));
  // Each profiled record adds its own tags plus "source:a", the path piece before the file name.
  // That gives 9 from wide and 8 from small, 17 in all, and tags both share count 2.
  EXPECT_EQ(s.tag_counts, (CountMap{{"categorical-heavy", 1},
                                    {"compressed", 1},
                                    {"correctness", 2},
                                    {"correctness-only", 2},
                                    {"encoding-unknown", 1},
                                    {"mixed", 1},
                                    {"narrow", 2},
                                    {"source:a", 2},
                                    {"string-heavy", 1},
                                    {"tiny", 2},
                                    {"uncompressed", 1},
                                    {"utf8", 1}}));
  // Every compression word is also the first tag.
  for (const auto& [word, count] : s.compression_counts) EXPECT_EQ(s.tag_counts.at(word), count);

  // The failed file ranks only by size.
  const std::vector<TopEntry> by_size = {
      {"corpus/raw_data/b/broken.sas7bdat", "broken.sas7bdat", 9000},
      {"corpus/raw_data/a/wide.sas7bdat", "wide.sas7bdat", 3000},
      {"corpus/raw_data/a/small.sas7bdat", "small.sas7bdat", 1000},
  };
  EXPECT_EQ(s.top_by_size_bytes, by_size);
  // Only the two profiled records have rows to rank.
  ASSERT_EQ(s.top_by_row_count.size(), 2u);
  EXPECT_EQ(s.top_by_row_count[0].value, 500u);
  EXPECT_EQ(s.top_by_column_count[0].value, 14u);
  EXPECT_EQ(s.top_by_string_columns[0].value, 7u);
  // small ranks second, with its single string column.
  EXPECT_EQ(s.top_by_string_columns[1].file_name, "small.sas7bdat");
}

// Ties on value are broken by ascending path bytes, and only the first kTopEntries are kept.
TEST(SummarizeCorpus, TopListsKeepTenByValueThenPathBytes) {
  std::vector<FixtureRecord> records;
  // Twelve files of equal size in scrambled order; 'B' < 'a' and a prefix sorts first, and
  // non-ASCII bytes sort after ASCII ones.
  for (const char* path : {"k", "\xC3\xA9", "c", "a/b", "B", "a", "j", "i", "h", "g", "f", "e"}) {
    records.push_back(profiled(path, 7, basic_profile()));
  }
  const CorpusSummary s = summarize_corpus(records);
  std::vector<std::string> paths;
  for (const TopEntry& e : s.top_by_size_bytes) paths.push_back(e.path);
  // "k" and the non-ASCII path sort last, so they fall off the list of ten.
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a/b", "c", "e", "f", "g", "h", "i", "j"}));

  // A record that is both larger and has 1000 rows goes to the front of both lists, and with 13
  // records the row list stays capped at kTopEntries.
  records.push_back(profiled("z", 8, basic_profile(1000)));
  const CorpusSummary more = summarize_corpus(records);
  EXPECT_EQ(more.top_by_size_bytes.front().path, "z");
  EXPECT_EQ(more.top_by_row_count.front().path, "z");
  EXPECT_EQ(more.top_by_row_count.size(), kTopEntries);
}

// The key is "source:" followed by the piece before the last '/'. Only '/' separates pieces, so
// backslashes stay inside a piece, a path without '/' has no key, and an empty piece, as in
// "/a.sas7bdat", gives "source:" alone.
TEST(SummarizeCorpus, SourceKeyIsTheSecondToLastSlashPiece) {
  struct Case {
    const char* path;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"data/raw/a.sas7bdat", "source:raw"},
      {"a.sas7bdat", std::nullopt},
      {"/a.sas7bdat", "source:"},
      {"a//b.sas7bdat", "source:"},
      {"x/y/", "source:y"},
      {"dir\\sub\\a.sas7bdat", std::nullopt},
      {"top/dir\\sub\\a.sas7bdat", "source:top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(source_tag_for(c.path), c.key);
    const CorpusSummary s = summarize_corpus(std::vector{profiled(c.path, 1, basic_profile())});
    // The basic profile's seven tags, plus the source key when there is one.
    EXPECT_EQ(s.tag_counts.size(), c.key ? 8u : 7u);
    if (c.key) {
      EXPECT_EQ(s.tag_counts.count(*c.key), 1u);
    }
  }
  // Failed records add no source key.
  EXPECT_TRUE(summarize_corpus(std::vector{failed("d/a", 1, "x")}).tag_counts.empty());
}

TEST(SummarizeCorpus, TotalsSaturate) {
  StructureProfile huge = basic_profile(kMax - 1);
  huge.sample.string_cells = kMax;
  const std::vector<FixtureRecord> records = {
      profiled("a", kMax - 1, huge),
      profiled("b", 5, basic_profile(5)),
      failed("c", 5, "io error: x"),
  };
  // (kMax - 1) + 5 + 5 clamps to kMax; rows and sampled string cells clamp the same way.
  const CorpusSummary s = summarize_corpus(records);
  EXPECT_EQ(s.total_size_bytes, kMax);
  EXPECT_EQ(s.total_rows, kMax);
  EXPECT_EQ(s.total_sampled_string_cells, kMax);
  // The two profiled records supply all four columns; the failed one adds none.
  EXPECT_EQ(s.total_columns, 4u);
}

}  // namespace
}  // namespace profiler
