#include "scan_profile.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "corpus_csv.h"
#include "dataset.h"
#include "parallel.h"
#include "scan_observers.h"
#include "structure_profile.h"
#include "summary_text.h"

namespace profiler {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kMinLargeStep = 4 * kMiB;
constexpr std::uint64_t kMaxStep = 64 * kMiB;

// The scan row's structural figures (13 to 38) and class words from a profile of the opened
// data set, rendered as the structural table renders them.
void fill_structure_fields(CorpusScanCsvRow& row, const StructureProfile& p) {
  row.table_name = p.table_name.value_or("");
  row.encoding = p.encoding.value_or("");
  row.compression = p.compression;
  row.row_count = p.row_count;
  row.column_count = p.column_count;
  row.row_len = p.row_len;
  row.page_size = p.page_size;
  row.page_count = p.page_count;

  const LogicalTypeCounts& t = p.logical_types;
  row.string_columns = t.string;
  row.integer_columns = t.integer;
  row.float_columns = t.float_;
  row.date_columns = t.date;
  row.datetime_columns = t.datetime;
  row.time_columns = t.time;
  row.bytes_columns = t.bytes;
  row.numeric_like_columns = t.numeric_like();

  row.string_width_sum = p.widths.string_width_sum;
  row.string_width_max = p.widths.string_width_max;
  row.numeric_width_sum = p.widths.numeric_width_sum;
  row.numeric_width_max = p.widths.numeric_width_max;

  const TemporalFormats& f = p.temporal_formats;
  row.date_format_columns = f.date_format_columns;
  row.datetime_format_columns = f.datetime_format_columns;
  row.time_format_columns = f.time_format_columns;
  row.date_formats = format_count_list(f.date_formats);
  row.datetime_formats = format_count_list(f.datetime_formats);
  row.time_formats = format_count_list(f.time_formats);

  const StructureClasses classes = structure_classes(p);
  row.compression_class = classes.compression_class;
  // An empty encoding name is no name at all here.
  row.encoding_class = row.encoding.empty() ? "unknown" : classes.encoding_class;
  row.size_class = classes.size_class;
  row.width_class = classes.width_class;
  row.content_class = classes.content_class;
}

void set_unknown_classes(CorpusScanCsvRow& row) {
  row.compression_class = "unknown";
  row.encoding_class = "unknown";
  row.size_class = "unknown";
  row.width_class = "unknown";
  row.content_class = "unknown";
}

// Fields 39 to 44 over the projected columns, or over every column without a projection.
void fill_projected_fields(CorpusScanCsvRow& row, std::span<const sas7bdat::ColumnInfo> columns,
                           const std::optional<sas7bdat::Projection>& projection) {
  auto add = [&row](sas7bdat::LogicalType type, std::uint64_t width) {
    ++row.projected_columns;
    row.projected_physical_width_sum += width;
    if (sas7bdat::is_string_like(type)) {
      ++row.projected_string_columns;
      row.projected_string_width_sum += width;
    } else if (sas7bdat::is_numeric_like(type)) {
      ++row.projected_numeric_like_columns;
      row.projected_numeric_width_sum += width;
    }
  };
  if (projection && projection->columns) {
    for (const sas7bdat::ProjectedColumn& c : projection->columns->columns) {
      add(c.logical_type, c.width);
    }
    return;
  }
  for (const sas7bdat::ColumnInfo& c : columns) add(c.logical_type, c.width);
}

// The rate of a counter over a positive number of seconds.
double per_second(std::uint64_t count, double seconds) {
  return round6(static_cast<double>(count) / seconds);
}

void clear_scan_fields(CorpusScanCsvRow& row) {
  row.elapsed_ns = 0;
  row.rows_seen = row.rows_emitted = row.pages_seen = row.fused_pages = row.indexed_pages = 0;
  row.compressed_pages = row.raw_bytes_read = row.row_bytes_materialized = row.decode_batches = 0;
  fill_scan_rates(row);
}

// A file's scan record before anything is known of its content: the run's cells, the file's
// facts from the structural record, status "error" and unknown classes.
FixtureScanRecord scan_record_of(FixtureRecord record, const ScanRunLabels& labels) {
  FixtureScanRecord result;
  CorpusScanCsvRow& row = result.row;
  row.corpus_roots = labels.roots;
  row.corpus_mode = labels.mode;
  row.corpus_projection = labels.projection;
  row.corpus_io_backend = labels.io_backend;
  row.corpus_batch_rows = labels.batch_rows;
  row.corpus_limit = labels.limit;
  row.path = record.path;
  row.file_name = record.file_name;
  row.source_group = record.source_group;
  row.size_megabytes = megabytes(record.size_bytes);
  row.status = "error";
  set_unknown_classes(row);
  result.record = std::move(record);
  return result;
}

// Turns the record into an error record with the message: no figures, unknown classes.
void fail_scan_record(FixtureScanRecord& result, std::string message) {
  CorpusScanCsvRow& row = result.row;
  row.status = "error";
  row.error = message;
  set_unknown_classes(row);
  clear_scan_fields(row);
  result.record.outcome.value = FixtureOutcome::Error{std::move(message)};
}

}  // namespace

std::uint64_t scan_progress_step(std::uint64_t weight) {
  if (weight <= kMinLargeStep) return weight == 0 ? 1 : weight;
  return std::clamp(weight / 256, kMinLargeStep, kMaxStep);
}

void report_scan_progress(const FileProgress& file, const sas7bdat::ScanProgress& progress) {
  std::uint64_t estimate = 0;
  if (progress.raw_bytes_total != 0 && file.weight != 0) {
    const u128 scaled =
        static_cast<u128>(file.weight) * progress.raw_bytes_read / progress.raw_bytes_total;
    estimate = static_cast<std::uint64_t>(
        std::min<u128>(scaled, std::numeric_limits<std::uint64_t>::max()));
    estimate = std::min(estimate, file.weight);
  }
  const std::uint64_t reported = file.reported_bytes->load();
  if (estimate < file.weight) {
    const std::uint64_t advance = estimate > reported ? estimate - reported : 0;
    if (advance < file.step) return;
  }
  const std::uint64_t previous = file.reported_bytes->exchange(estimate);
  if (estimate <= previous) return;

  const ProgressContext& context = file.progress;
  const std::uint64_t shown = add_done_bytes(context, estimate - previous);
  if (context.span.is_disabled()) return;
  context.span.set_position(shown);
  context.span.set_message(progress_message(file.run_label, context.files_done->load(),
                                            context.files_total, shown, context.bytes_total,
                                            context.active->load()));
}

void fill_scan_rates(CorpusScanCsvRow& row) {
  const double seconds = static_cast<double>(row.elapsed_ns) / 1'000'000'000.0;
  const bool timed = row.elapsed_ns != 0;
  row.rows_per_second = timed ? per_second(row.rows_emitted, seconds) : 0.0;
  row.bytes_per_second = timed ? per_second(row.raw_bytes_read, seconds) : 0.0;
  row.pages_per_second = timed ? per_second(row.pages_seen, seconds) : 0.0;
  row.rows_per_page = rounded_ratio(row.rows_emitted, row.pages_seen);
  row.raw_bytes_per_row = rounded_ratio(row.raw_bytes_read, row.rows_emitted);
  row.materialized_bytes_per_row = rounded_ratio(row.row_bytes_materialized, row.rows_emitted);
  row.materialization_ratio = rounded_ratio(row.row_bytes_materialized, row.raw_bytes_read);
}

namespace {

// The scan of one file; `finish` ends the file's progress (once, whoever calls it first).
template <typename Finish>
FixtureScanRecord scan_file(const std::filesystem::path& path, const ScanRunLabels& labels,
                            const ScanOptions& options,
                            const std::optional<FileProgress>& file_progress, Finish& finish) {
  FixtureRecord facts;
  facts.path = fixture_path_text(path);
  facts.file_name = fixture_file_name(path);
  facts.source_group = source_group_for(path);
  facts.size_bytes = fixture_size_bytes(path);
  FixtureScanRecord result = scan_record_of(std::move(facts), labels);
  FixtureRecord& record = result.record;
  CorpusScanCsvRow& row = result.row;

  auto fail = [&](std::string message) {
    fail_scan_record(result, std::move(message));
    finish();
    return std::move(result);
  };

  sas7bdat::OpenOptions open_options;
  open_options.io_backend = options.io_backend;
  auto opened = sas7bdat::open_dataset(path.native(), open_options);
  if (!opened) return fail(opened.error().display());
  const sas7bdat::Dataset& dataset = *opened;
  const sas7bdat::DatasetMetadata& metadata = *dataset.metadata;
  const sas7bdat::DatasetLayout& layout = *dataset.layout;

  row.status = "profiled";
  row.error.clear();
  fill_structure_fields(row, build_structure_profile(metadata, layout, SampleStats{}));

  const std::optional<sas7bdat::Projection> projection =
      select_projection_columns(dataset, options.projection);
  fill_projected_fields(row, layout.columns, projection);

  RawRowStats observed = raw_row_stats(layout.columns, metadata.big_endian);
  auto observe = [&observed](std::uint64_t index, std::span<const std::uint8_t> bytes) {
    raw_row_stats_visitor(observed, index, bytes);
  };

  const auto started = std::chrono::steady_clock::now();
  sas7bdat::Result<sas7bdat::ScanStats> scanned = [&] {
    sas7bdat::ScanProgressCallback callback;
    if (file_progress) {
      callback = sas7bdat::make_progress_callback(
          [file = *file_progress](const sas7bdat::ScanProgress& progress) {
            report_scan_progress(file, progress);
          });
    }
    const sas7bdat::ScanRequest request = scan_request_for_mode(
        dataset, options.mode, options.limit, options.batch_rows, projection, std::move(callback));
    return run_scan_mode(request, options.mode, sas7bdat::RawRowVisitor(observe));
  }();
  if (!scanned) return fail(scanned.error().display());

  finish();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  row.elapsed_ns = ns > 0 ? static_cast<u128>(ns) : 0;

  const sas7bdat::ScanStats& stats = *scanned;
  row.rows_seen = stats.rows_seen;
  row.rows_emitted = stats.rows_emitted;
  row.pages_seen = stats.pages_seen;
  row.fused_pages = stats.fused_pages;
  row.indexed_pages = stats.indexed_pages;
  row.compressed_pages = stats.compressed_pages;
  row.raw_bytes_read = stats.raw_bytes_read;
  row.row_bytes_materialized = stats.row_bytes_materialized;
  row.decode_batches = stats.decode_batches;
  fill_scan_rates(row);

  record.outcome.value =
      FixtureOutcome::Profiled{build_structure_profile(metadata, layout, observed.stats)};
  return result;
}

}  // namespace

FixtureScanRecord profile_file_scan(const std::filesystem::path& path, const ScanRunLabels& labels,
                                    const ScanOptions& options,
                                    std::optional<FileProgress> file_progress) {
  bool finished = false;
  auto finish = [&] {
    if (file_progress && !finished) finish_file_progress(*file_progress);
    finished = true;
  };
  // Memory that runs out outside the reader (which reports it itself) fails this file alone.
  try {
    return scan_file(path, labels, options, file_progress, finish);
  } catch (const std::bad_alloc&) {
    const std::string message = sas7bdat::out_of_memory().display();
    FixtureScanRecord result = scan_record_of(unopened_entry_record(path, message), labels);
    fail_scan_record(result, message);
    finish();
    return result;
  }
}

std::vector<FixtureScanRecord> profile_scans_parallel(std::span<const WorkItem> items,
                                                      const ProgressContext& progress,
                                                      const ScanRunLabels& labels,
                                                      const ScanOptions& options) {
  return parallel_map(items, [&](const WorkItem& item) {
    start_file_progress(progress, kScanRunLabel);
    FileProgress file;
    file.progress = progress;
    file.run_label = std::string(kScanRunLabel);
    file.weight = item.weight;
    file.step = scan_progress_step(item.weight);
    if (item.walk_error) {
      FixtureScanRecord result =
          scan_record_of(unopened_entry_record(item.path, *item.walk_error), labels);
      fail_scan_record(result, *item.walk_error);
      finish_file_progress(file);
      return result;
    }
    return profile_file_scan(item.path, labels, options, std::move(file));
  });
}

}  // namespace profiler
