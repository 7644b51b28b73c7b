// String column statistics of one data set: counters per String column filled from a sample of
// the first rows (lengths are UTF-8 byte counts of the trimmed, decoded texts), and the report
// made of them: sums per declared width and two ranked, cut lists of columns, written as JSON
// with unrounded ratios.
#pragma once

#include <sas7bdat/dataset.h>
#include <sas7bdat/error.h>
#include <sas7bdat/layout.h>
#include <sas7bdat/values.h>
#include <sas7bdat/visit.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/json.h"

namespace profiler {

// The counters of one String column. Invariants after counting: sampled = empty + non_empty,
// empty <= ascii <= sampled, max_trimmed_len <= total_trimmed_len.
struct StringColumnStats {
  std::string name;
  std::uint64_t index = 0;  // position in the layout's column list
  std::uint64_t sampled = 0;
  std::uint64_t empty = 0;
  std::uint64_t non_empty = 0;
  std::uint64_t ascii = 0;  // texts whose every byte is below 0x80, empty ones included
  std::uint64_t total_trimmed_len = 0;
  std::uint64_t max_trimmed_len = 0;
  std::uint32_t width = 0;  // declared width in bytes
  friend bool operator==(const StringColumnStats&, const StringColumnStats&) = default;
};

// One zeroed entry per column of logical type String, in layout order.
[[nodiscard]] std::vector<StringColumnStats> string_columns_of(
    const sas7bdat::DatasetLayout& layout);

// Counts one delivered text into a column's counters.
void count_text(StringColumnStats& stats, std::string_view text);

// The row visitor of the sample: value j belongs to stats[j] (the projection holds the String
// columns in layout order); values past either end and values that are not texts are not
// counted. Never fails and never stops the visit.
sas7bdat::VisitFlow text_stats_row_visitor(std::span<StringColumnStats> stats,
                                           std::span<const sas7bdat::ValueRef> values);

// The sample size: the smaller of the requested rows and the declared row count.
[[nodiscard]] std::uint64_t text_sample_size(std::uint64_t sample_rows,
                                             const sas7bdat::DatasetMetadata& metadata);

// Counts the String columns of rows [0, sample_size) of the data set, decoding only those
// columns (every column when there is none). Fails with the projection's error for a data set
// without parsed columns, or with the visit's error. A sample size of 0 scans nothing.
[[nodiscard]] sas7bdat::Result<std::vector<StringColumnStats>> sample_string_columns(
    const sas7bdat::Dataset& dataset, std::uint64_t sample_size);

// ---------------------------------------------------------------------------------------------
// The report.

// The sums of all String columns of one declared width.
struct WidthBucket {
  std::uint32_t width = 0;
  std::uint64_t columns = 0;
  std::uint64_t sampled = 0;
  std::uint64_t empty = 0;
  std::uint64_t non_empty = 0;
  std::uint64_t ascii = 0;
  std::uint64_t total_trimmed_len = 0;
  std::uint64_t max_trimmed_len = 0;
  friend bool operator==(const WidthBucket&, const WidthBucket&) = default;
};

struct WidthBucketRow {
  std::uint32_t width = 0;
  std::uint64_t columns = 0;
  std::uint64_t sampled_cells = 0;
  std::uint64_t empty_cells = 0;
  std::uint64_t non_empty_cells = 0;
  double empty_ratio = 0.0;
  double ascii_ratio = 0.0;
  double avg_trimmed_len = 0.0;
  std::uint64_t max_trimmed_len = 0;
  friend bool operator==(const WidthBucketRow&, const WidthBucketRow&) = default;
};

struct StringColumnRow {
  std::uint64_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint64_t sampled_cells = 0;
  std::uint64_t empty_cells = 0;
  std::uint64_t non_empty_cells = 0;
  double empty_ratio = 0.0;
  double ascii_ratio = 0.0;
  double avg_trimmed_len = 0.0;
  std::uint64_t max_trimmed_len = 0;
  friend bool operator==(const StringColumnRow&, const StringColumnRow&) = default;
};

struct TextStatsReport {
  std::string fixture;
  std::uint64_t sample_rows = 0;
  std::uint64_t total_string_columns = 0;
  std::uint64_t total_string_cells = 0;
  std::vector<WidthBucketRow> width_buckets;
  std::vector<StringColumnRow> top_columns_by_non_empty;
  std::vector<StringColumnRow> top_columns_by_empty;
  friend bool operator==(const TextStatsReport&, const TextStatsReport&) = default;
};

// The buckets of the columns' declared widths, in ascending width.
[[nodiscard]] std::vector<WidthBucket> width_buckets_of(std::span<const StringColumnStats> stats);

// Stable sorts: non_empty descending, then total_trimmed_len descending, then index ascending;
// and empty descending, then index ascending.
void sort_top_by_non_empty(std::span<StringColumnStats> stats);
void sort_top_by_empty(std::span<StringColumnStats> stats);

// One row per entry in the same order, each taking its entry's name.
[[nodiscard]] std::vector<StringColumnRow> column_stats_to_row(
    std::vector<StringColumnStats> stats);

[[nodiscard]] TextStatsReport build_text_stats_report(std::string fixture,
                                                      std::span<const WidthBucket> buckets,
                                                      std::vector<StringColumnStats> top_non_empty,
                                                      std::vector<StringColumnStats> top_empty,
                                                      std::uint64_t sample_rows,
                                                      std::uint64_t total_string_columns,
                                                      std::uint64_t total_string_cells);

// The whole report step over the finished counters: buckets, both orders cut to `top` entries,
// totals.
[[nodiscard]] TextStatsReport make_text_stats_report(std::string fixture,
                                                     std::span<const StringColumnStats> stats,
                                                     std::uint64_t sample_rows, std::uint64_t top);

// Writes `key` and the rows as a JSON array into the object being written.
void write_string_column_rows(JsonWriter& writer, std::string_view key,
                              std::span<const StringColumnRow> rows);

// The pretty-printed JSON document, without a trailing line feed.
[[nodiscard]] std::string write_text_stats_report(const TextStatsReport& report);

}  // namespace profiler
