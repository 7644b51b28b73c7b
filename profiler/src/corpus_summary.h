// The corpus-level figures of a structure run: file counts, saturating totals, ordered count
// maps of compression words, encodings and tags (with one "source:{dir}" key per profiled file),
// and four top-10 lists. Built in one pass over the records; never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_record.h"
#include "structure_profile.h"

namespace profiler {

// One entry of a top list: a record's path and file name with the value it is ranked by.
struct TopEntry {
  std::string path;
  std::string file_name;
  std::uint64_t value = 0;
  friend bool operator==(const TopEntry&, const TopEntry&) = default;
};

// Entries kept per top list.
inline constexpr std::size_t kTopEntries = 10;

struct CorpusSummary {
  std::uint64_t discovered_files = 0;
  std::uint64_t profiled_files = 0;
  std::uint64_t failed_files = 0;
  std::uint64_t total_size_bytes = 0;  // failed records included
  std::uint64_t total_rows = 0;
  std::uint64_t total_columns = 0;
  std::uint64_t total_string_columns = 0;  // String columns only, not Bytes
  std::uint64_t total_numeric_like_columns = 0;
  std::uint64_t total_sampled_string_cells = 0;
  std::uint64_t total_sampled_empty_string_cells = 0;
  std::uint64_t total_sampled_ascii_string_cells = 0;
  CountMap compression_counts;
  CountMap encoding_counts;  // a profile without an encoding name counts under "unknown"
  CountMap tag_counts;
  std::vector<TopEntry> top_by_size_bytes;  // all records
  std::vector<TopEntry> top_by_row_count;   // profiled records only, as the next two
  std::vector<TopEntry> top_by_column_count;
  std::vector<TopEntry> top_by_string_columns;
  friend bool operator==(const CorpusSummary&, const CorpusSummary&) = default;
};

// Top-entry order: value descending, then path ascending by bytes (a prefix first).
[[nodiscard]] bool top_entry_before(const TopEntry& a, const TopEntry& b);

// The "source:{dir}" tag key of a profiled record's path text: the second-to-last piece when
// the text is split at '/', or none for a text without '/'.
[[nodiscard]] std::optional<std::string> source_tag_for(std::string_view path_text);

[[nodiscard]] CorpusSummary summarize_corpus(std::span<const FixtureRecord> records);

}  // namespace profiler
