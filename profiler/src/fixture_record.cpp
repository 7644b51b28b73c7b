/*
 * Builds one file's record, and never fails: a walk error, a failed open, an unreadable sample or
 * a std::bad_alloc each become an error record, and only a file that opens and samples cleanly
 * gets a profile. sample_windows chooses up to three row windows. sample_dataset scans each window
 * with one SampleRowVisitor, which adds its counts into a single SampleStats. profile_fixture then
 * passes those stats, with the metadata and layout, to build_structure_profile. The visitor
 * classifies each column once in its constructor, so each row costs only a switch on the stored
 * class.
 */
#include "fixture_record.h"

#include <sas7bdat/dataset.h>
#include <sas7bdat/utf8.h>
#include <sas7bdat/visit.h>

#include <algorithm>

namespace profiler {

namespace {

using sas7bdat::LogicalType;
using sas7bdat::ValueRef;

}  // namespace

std::vector<SampleWindow> sample_windows(std::uint64_t row_count, std::uint64_t sample_rows) {
  if (row_count == 0 || sample_rows == 0) return {};
  // A table no larger than the sample is read whole, as a single window.
  if (row_count <= sample_rows) return {{0, row_count}};
  const std::uint64_t n = sample_rows;
  // Below 4 rows, n / 3 is at most 1, too few to spread over three windows, so the head window
  // takes them all.
  if (n < 4) return {{0, n}};
  const std::uint64_t a = n / 3;
  const std::uint64_t c = n - 2 * a;
  // row_count > n >= 2a, so the middle window ends before the tail starts.
  const std::uint64_t m = (row_count - a) / 2;
  // Example: n = 10 and row_count = 100 give a = 3, c = 4 and m = 48, so the windows are [0,3),
  // [48,51) and [96,100), which hold 10 rows together.
  return {{0, a}, {m, m + a}, {row_count - c, row_count}};
}

SampleRowVisitor::SampleRowVisitor(SampleStats& stats,
                                   std::span<const sas7bdat::ColumnInfo> columns)
    : stats_(&stats) {
  classes_.reserve(columns.size());
  for (const sas7bdat::ColumnInfo& column : columns) {
    CellClass cls = CellClass::Other;
    if (column.logical_type == LogicalType::String) {
      cls = CellClass::String;
    } else if (column.logical_type == LogicalType::Bytes) {
      cls = CellClass::Bytes;
    } else if (sas7bdat::is_numeric_like(column.logical_type)) {
      cls = CellClass::NumericLike;
    }
    classes_.push_back(cls);
  }
}

void SampleRowVisitor::count_string_like(std::span<const std::uint8_t> bytes) {
  SampleStats& s = *stats_;
  const std::uint64_t len = bytes.size();
  s.string_cells += 1;
  s.total_trimmed_string_len += len;
  if (len > s.max_trimmed_string_len) s.max_trimmed_string_len = len;
  if (len == 0) {
    s.empty_string_cells += 1;
    // An empty string also counts as ASCII, so ascii_string_cells plus non_ascii_string_cells
    // always equals string_cells.
    s.ascii_string_cells += 1;
  } else if (sas7bdat::is_ascii(bytes)) {
    s.ascii_string_cells += 1;
  } else {
    s.non_ascii_string_cells += 1;
  }
}

sas7bdat::VisitFlow SampleRowVisitor::operator()(std::span<const ValueRef> values) {
  stats_->rows_sampled += 1;
  // Cells beyond the shorter of the row and the column list are not counted.
  const std::size_t n = std::min(values.size(), classes_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ValueRef& v = values[i];
    switch (classes_[i]) {
      case CellClass::String:
        // A cell whose kind differs from its column's class, such as a null in a string column, is
        // left out of every string count.
        if (v.kind() == ValueRef::Kind::Str) count_string_like(sas7bdat::as_bytes(v.as_str()));
        break;
      case CellClass::Bytes:
        if (v.kind() == ValueRef::Kind::Bytes) count_string_like(v.as_bytes());
        break;
      case CellClass::NumericLike:
        stats_->numeric_like_cells += 1;
        if (v.is_null()) stats_->null_numeric_like_cells += 1;
        break;
      case CellClass::Other:
        break;
    }
  }
  return sas7bdat::VisitFlow::Continue;
}

SampleRowVisitor sample_row_visitor(SampleStats& stats,
                                    std::span<const sas7bdat::ColumnInfo> columns) {
  return SampleRowVisitor(stats, columns);
}

sas7bdat::Result<SampleStats> sample_dataset(const sas7bdat::Dataset& dataset,
                                             std::uint64_t sample_rows) {
  SampleStats stats;
  const std::vector<sas7bdat::ColumnInfo>& columns = dataset.layout->columns;
  // The stats stay all zero and no scan is started.
  if (sample_rows == 0 || dataset.metadata->row_count == 0 || columns.empty()) return stats;
  SampleRowVisitor visitor(stats, columns);
  for (const SampleWindow& window : sample_windows(dataset.metadata->row_count, sample_rows)) {
    // Each window gets its own request, but all of them share one visitor, so the counts add
    // across windows.
    sas7bdat::ScanRequest request(dataset);
    request.row_range = window;
    if (auto visited = sas7bdat::visit_rows(request, visitor); !visited) {
      // Counts gathered from earlier windows are dropped with the error.
      return std::unexpected(std::move(visited.error()));
    }
  }
  return stats;
}

FixtureRecord unopened_entry_record(const WorkItem& item, std::string message) {
  FixtureRecord record{file_facts(item), {FixtureOutcome::Error{std::move(message)}}};
  // An error record reports size 0, whatever file_facts found.
  record.size_bytes = 0;
  return record;
}

namespace {

FixtureOutcome profile_fixture(const WorkItem& item, std::uint64_t sample_rows) {
  sas7bdat::OpenOptions options;
  options.io_backend = sas7bdat::IoBackend::Auto;
  auto opened = sas7bdat::open_dataset(item.path.native(), options);
  if (!opened) return {FixtureOutcome::Error{opened.error().display()}};
  const sas7bdat::Dataset& dataset = *opened;
  // A sample that cannot be read means the file's rows cannot be read: an error, like a scan's.
  const auto sample = sample_dataset(dataset, sample_rows);
  // A sample read failure is handled like an open failure: the reader's display text becomes the
  // error.
  if (!sample) return {FixtureOutcome::Error{sample.error().display()}};
  return {FixtureOutcome::Profiled{
      build_structure_profile(*dataset.metadata, *dataset.layout, *sample)}};
}

}  // namespace

FixtureRecord build_fixture_record(const WorkItem& item, std::uint64_t sample_rows) {
  // A walk entry that could not be read is never opened.
  if (item.walk_error) return unopened_entry_record(item, *item.walk_error);
  // Memory that runs out outside the reader (which reports it itself) fails this file alone.
  try {
    return FixtureRecord{file_facts(item), profile_fixture(item, sample_rows)};
  } catch (const std::bad_alloc&) {
    // The message is the reader's own out-of-memory error, so running out of memory reads the same
    // wherever it happens.
    return FixtureRecord{file_facts(item),
                         {FixtureOutcome::Error{sas7bdat::out_of_memory().display()}}};
  }
}

}  // namespace profiler
