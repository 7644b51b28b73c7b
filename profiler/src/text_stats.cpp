/*
 * Counts the texts of a data set's String columns over a sample of its first rows and turns the
 * counters into a JSON report. string_columns_of makes zeroed counters in layout order.
 * sample_string_columns projects those same columns in that same order and visits the sampled
 * rows, and text_stats_row_visitor relies on that order when it feeds value j to counter j through
 * count_text. make_text_stats_report then groups the counters by declared width, ranks two
 * independent copies, cuts them and sums the cells. write_text_stats_report serializes the report.
 */
#include "text_stats.h"

#include <sas7bdat/projection.h>
#include <sas7bdat/utf8.h>
#include <sas7bdat/visit.h>

#include <algorithm>
#include <map>
#include <utility>

namespace profiler {

namespace {

using sas7bdat::saturating_add;

// A quotient of two counts, 0.0 when nothing was sampled.
double ratio(std::uint64_t part, std::uint64_t sampled) {
  // With no sampled cells every ratio and average is 0.0 instead of a division by zero.
  if (sampled == 0) return 0.0;
  return static_cast<double>(part) / static_cast<double>(sampled);
}

// The average length divides by all sampled cells, empty ones included: lengths 0, 4 and 8 give 12
// / 3 = 4.0.
WidthBucketRow bucket_row(const WidthBucket& b) {
  return WidthBucketRow{
      .width = b.width,
      .columns = b.columns,
      .sampled_cells = b.sampled,
      .empty_cells = b.empty,
      .non_empty_cells = b.non_empty,
      .empty_ratio = ratio(b.empty, b.sampled),
      .ascii_ratio = ratio(b.ascii, b.sampled),
      .avg_trimmed_len = ratio(b.total_trimmed_len, b.sampled),
      .max_trimmed_len = b.max_trimmed_len,
  };
}

// The first `top` entries of `stats` in the order of `sort`.
template <typename Sort>
std::vector<StringColumnStats> sorted_cut(std::span<const StringColumnStats> stats,
                                          std::uint64_t top, Sort sort) {
  // The ranking works on a copy, so the caller's span keeps its order. A `top` at or above the
  // size keeps every entry, and 0 keeps none; the cast is in range because top < size there.
  std::vector<StringColumnStats> copy(stats.begin(), stats.end());
  sort(std::span<StringColumnStats>(copy));
  if (top < copy.size()) copy.resize(static_cast<std::size_t>(top));
  return copy;
}

}  // namespace

std::vector<StringColumnStats> string_columns_of(const sas7bdat::DatasetLayout& layout) {
  std::vector<StringColumnStats> stats;
  for (std::size_t i = 0; i < layout.columns.size(); ++i) {
    const auto& column = layout.columns[i];
    // Skipped columns still advance i, so `index` stays the layout position and can have gaps: for
    // Num, Str, Str the entries get indices 1 and 2.
    if (column.logical_type != sas7bdat::LogicalType::String) continue;
    StringColumnStats s;
    s.name = column.name;
    s.index = i;
    s.width = column.width;
    stats.push_back(std::move(s));
  }
  return stats;
}

void count_text(StringColumnStats& stats, std::string_view text) {
  // The length is a byte count, so a two-byte UTF-8 character adds 2.
  const std::uint64_t len = text.size();
  stats.sampled += 1;
  stats.total_trimmed_len += len;
  stats.max_trimmed_len = std::max(stats.max_trimmed_len, len);
  // An empty text also counts as ASCII, which keeps empty <= ascii <= sampled.
  if (len == 0) {
    stats.empty += 1;
    stats.ascii += 1;
  } else {
    stats.non_empty += 1;
    if (sas7bdat::is_ascii(sas7bdat::as_bytes(text))) stats.ascii += 1;
  }
}

sas7bdat::VisitFlow text_stats_row_visitor(std::span<StringColumnStats> stats,
                                           std::span<const sas7bdat::ValueRef> values) {
  // Taking the shorter length keeps a row with fewer or more values than counters from indexing
  // out of range.
  const std::size_t n = std::min(stats.size(), values.size());
  for (std::size_t j = 0; j < n; ++j) {
    // Values that are not texts are skipped, so `sampled` can be lower than the number of rows
    // visited.
    if (values[j].kind() == sas7bdat::ValueRef::Kind::Str) count_text(stats[j], values[j].as_str());
  }
  return sas7bdat::VisitFlow::Continue;
}

std::uint64_t text_sample_size(std::uint64_t sample_rows,
                               const sas7bdat::DatasetMetadata& metadata) {
  // Example: 1000 requested rows of a 250-row data set sample 250.
  return std::min(sample_rows, metadata.row_count);
}

sas7bdat::Result<std::vector<StringColumnStats>> sample_string_columns(
    const sas7bdat::Dataset& dataset, std::uint64_t sample_size) {
  std::vector<StringColumnStats> stats = string_columns_of(*dataset.layout);

  std::vector<sas7bdat::ColumnSelector> selectors;
  selectors.reserve(stats.size());
  // Selectors follow the stats order, which is what lets the visitor pair value j with stats[j].
  for (const auto& s : stats) selectors.emplace_back(sas7bdat::ColumnSelector::Index{s.index});
  auto projection = sas7bdat::build_projection(std::move(selectors), dataset);
  // The projection is built before the zero-size check, so its error surfaces even when nothing
  // would be scanned.
  if (!projection) return std::unexpected(std::move(projection.error()));

  // A zero sample returns the zeroed counters without starting a scan.
  if (sample_size == 0) return stats;

  sas7bdat::ScanRequest request(dataset);
  request.row_range = std::pair<std::uint64_t, std::uint64_t>{0, sample_size};
  request.projection.emplace(std::move(*projection));
  // The lambda holds a span into `stats`, so the counts land in the vector that is returned;
  // `stats` must not be resized while the visit runs.
  const std::span<StringColumnStats> counters(stats);
  auto visited = sas7bdat::visit_rows(request, [counters](std::span<const sas7bdat::ValueRef> v) {
    return text_stats_row_visitor(counters, v);
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return stats;
}

std::vector<WidthBucket> width_buckets_of(std::span<const StringColumnStats> stats) {
  // Keying by width makes the buckets come out in ascending width. Widths 8, 8 and 20 give two
  // buckets, width 8 holding 2 columns.
  std::map<std::uint32_t, WidthBucket> by_width;
  for (const auto& s : stats) {
    // operator[] creates a zeroed bucket the first time a width is seen, so its width has to be
    // set here.
    WidthBucket& b = by_width[s.width];
    b.width = s.width;
    saturating_add(b.columns, 1);
    saturating_add(b.sampled, s.sampled);
    saturating_add(b.empty, s.empty);
    saturating_add(b.non_empty, s.non_empty);
    saturating_add(b.ascii, s.ascii);
    saturating_add(b.total_trimmed_len, s.total_trimmed_len);
    // The longest text is a maximum across columns, not a sum.
    b.max_trimmed_len = std::max(b.max_trimmed_len, s.max_trimmed_len);
  }
  std::vector<WidthBucket> buckets;
  buckets.reserve(by_width.size());
  for (auto& [width, bucket] : by_width) buckets.push_back(bucket);
  return buckets;
}

void sort_top_by_non_empty(std::span<StringColumnStats> stats) {
  // Ties on non_empty fall to total length and then to the layout index, so the order is fully
  // determined. Two columns with 5 non-empty cells and totals 30 and 12 put the 30 first.
  std::ranges::stable_sort(stats, [](const StringColumnStats& a, const StringColumnStats& b) {
    if (a.non_empty != b.non_empty) return a.non_empty > b.non_empty;
    if (a.total_trimmed_len != b.total_trimmed_len) {
      return a.total_trimmed_len > b.total_trimmed_len;
    }
    return a.index < b.index;
  });
}

void sort_top_by_empty(std::span<StringColumnStats> stats) {
  std::ranges::stable_sort(stats, [](const StringColumnStats& a, const StringColumnStats& b) {
    if (a.empty != b.empty) return a.empty > b.empty;
    return a.index < b.index;
  });
}

std::vector<StringColumnRow> column_stats_to_row(std::vector<StringColumnStats> stats) {
  std::vector<StringColumnRow> rows;
  rows.reserve(stats.size());
  // Names are moved out of the by-value vector, which is why it is taken by value.
  for (auto& s : stats) {
    rows.push_back(StringColumnRow{
        .index = s.index,
        .name = std::move(s.name),
        .width = s.width,
        .sampled_cells = s.sampled,
        .empty_cells = s.empty,
        .non_empty_cells = s.non_empty,
        .empty_ratio = ratio(s.empty, s.sampled),
        .ascii_ratio = ratio(s.ascii, s.sampled),
        .avg_trimmed_len = ratio(s.total_trimmed_len, s.sampled),
        .max_trimmed_len = s.max_trimmed_len,
    });
  }
  return rows;
}

TextStatsReport build_text_stats_report(std::string fixture, std::span<const WidthBucket> buckets,
                                        std::vector<StringColumnStats> top_non_empty,
                                        std::vector<StringColumnStats> top_empty,
                                        std::uint64_t sample_rows,
                                        std::uint64_t total_string_columns,
                                        std::uint64_t total_string_cells) {
  TextStatsReport report;
  report.fixture = std::move(fixture);
  report.sample_rows = sample_rows;
  report.total_string_columns = total_string_columns;
  report.total_string_cells = total_string_cells;
  report.width_buckets.reserve(buckets.size());
  for (const auto& b : buckets) report.width_buckets.push_back(bucket_row(b));
  report.top_columns_by_non_empty = column_stats_to_row(std::move(top_non_empty));
  report.top_columns_by_empty = column_stats_to_row(std::move(top_empty));
  return report;
}

TextStatsReport make_text_stats_report(std::string fixture,
                                       std::span<const StringColumnStats> stats,
                                       std::uint64_t sample_rows, std::uint64_t top) {
  const std::vector<WidthBucket> buckets = width_buckets_of(stats);
  // Each order cuts its own copy of the counters, so ranking by non-empty cells cannot disturb the
  // ranking by empty cells.
  auto top_non_empty = sorted_cut(stats, top, sort_top_by_non_empty);
  auto top_empty = sorted_cut(stats, top, sort_top_by_empty);
  std::uint64_t total_cells = 0;
  // Cell totals cover every String column, not just the ones kept in the top lists, and are summed
  // with saturating_add.
  for (const auto& s : stats) saturating_add(total_cells, s.sampled);
  return build_text_stats_report(std::move(fixture), buckets, std::move(top_non_empty),
                                 std::move(top_empty), sample_rows, stats.size(), total_cells);
}

void write_string_column_rows(JsonWriter& writer, std::string_view key,
                              std::span<const StringColumnRow> rows) {
  // Writes a key and then a value, so it must be called while an object is open;
  // write_text_stats_report calls it between its begin_object and end_object.
  writer.key(key);
  writer.begin_array();
  for (const auto& r : rows) {
    writer.begin_object();
    writer.member("index", r.index);
    writer.member("name", r.name);
    writer.member("width", r.width);
    writer.member("sampled_cells", r.sampled_cells);
    writer.member("empty_cells", r.empty_cells);
    writer.member("non_empty_cells", r.non_empty_cells);
    writer.member("empty_ratio", r.empty_ratio);
    writer.member("ascii_ratio", r.ascii_ratio);
    writer.member("avg_trimmed_len", r.avg_trimmed_len);
    writer.member("max_trimmed_len", r.max_trimmed_len);
    writer.end_object();
  }
  writer.end_array();
}

std::string write_text_stats_report(const TextStatsReport& report) {
  JsonWriter writer(1024);
  writer.begin_object();
  writer.member("fixture", report.fixture);
  writer.member("sample_rows", report.sample_rows);
  writer.member("total_string_columns", report.total_string_columns);
  writer.member("total_string_cells", report.total_string_cells);
  writer.key("width_buckets");
  writer.begin_array();
  for (const auto& b : report.width_buckets) {
    writer.begin_object();
    writer.member("width", b.width);
    writer.member("columns", b.columns);
    writer.member("sampled_cells", b.sampled_cells);
    writer.member("empty_cells", b.empty_cells);
    writer.member("non_empty_cells", b.non_empty_cells);
    writer.member("empty_ratio", b.empty_ratio);
    writer.member("ascii_ratio", b.ascii_ratio);
    writer.member("avg_trimmed_len", b.avg_trimmed_len);
    writer.member("max_trimmed_len", b.max_trimmed_len);
    writer.end_object();
  }
  writer.end_array();
  write_string_column_rows(writer, "top_columns_by_non_empty", report.top_columns_by_non_empty);
  write_string_column_rows(writer, "top_columns_by_empty", report.top_columns_by_empty);
  writer.end_object();
  // finish is called on an rvalue, so the writer cannot be used after this line.
  return std::move(writer).finish();
}

}  // namespace profiler
