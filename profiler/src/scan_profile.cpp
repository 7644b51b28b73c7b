/*
 * Profiles files by scan: profile_file_scan opens a file, records its structure and
 * projected-column figures, builds the raw-row observer, times one run_scan_mode and fills the row
 * and record, while any failing step turns the result into an error record through
 * fail_scan_record. A finish callback guarded by a flag ends the file's progress once on every
 * path, the out-of-memory catch included. During the scan report_scan_progress turns bytes read
 * into a share of the file's weight and moves the shared counter and bar in steps sized by
 * scan_progress_step. profile_scans_parallel builds each file's progress state and maps the items
 * through parallel_map.
 */
#include "scan_profile.h"

#include <sas7bdat/dataset.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "corpus_csv.h"
#include "parallel.h"
#include "scan_observers.h"

namespace profiler {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kMinLargeStep = 4 * kMiB;
constexpr std::uint64_t kMaxStep = 64 * kMiB;

// The projected figures over the projected columns, or over every column without a projection.
void fill_projected_fields(CorpusScanCsvRow& row, std::span<const sas7bdat::ColumnInfo> columns,
                           const std::optional<sas7bdat::Projection>& projection) {
  // Every column counts in the totals; a column that is neither string-like nor numeric-like
  // counts only there.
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
  // A projection that carries its column list decides the figures; otherwise the data set's whole
  // layout does.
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
  // Callers pass only a positive number of seconds: scan_rates checks elapsed_ns first.
  return round6(static_cast<double>(count) / seconds);
}

// A file's scan record before anything is known of its content: the file's facts in the row and
// the record, status "error".
FixtureScanRecord scan_record_of(FixtureRecord record) {
  FixtureScanRecord result;
  // Copies the file facts into the row before the record is moved below; reversing the two lines
  // would copy from a moved-from record.
  static_cast<FileFacts&>(result.row) = record;
  result.row.status = "error";
  result.record = std::move(record);
  return result;
}

// Turns the record into an error record with the message: no scan figures (the structure
// figures of an opened data set stay).
void fail_scan_record(FixtureScanRecord& result, std::string message) {
  CorpusScanCsvRow& row = result.row;
  row.status = "error";
  row.error = message;
  // A failed row reports no timing and zero counters; its structure figures stay as they were.
  row.elapsed_ns = 0;
  row.stats = {};
  result.record.outcome.value = FixtureOutcome::Error{std::move(message)};
}

// The error record of an item that is not opened, or whose scan ran out of memory.
FixtureScanRecord unopened_scan_record(const WorkItem& item, const std::string& message) {
  FixtureScanRecord result = scan_record_of(unopened_entry_record(item, message));
  fail_scan_record(result, message);
  return result;
}

}  // namespace

std::uint64_t scan_progress_step(std::uint64_t weight) {
  // A weight up to 4 MiB is one step, so the bar moves once at the end: weight 3 MiB gives step 3
  // MiB, weight 0 gives 1.
  if (weight <= kMinLargeStep) return weight == 0 ? 1 : weight;
  // 512 MiB / 256 is 2 MiB, raised to 4 MiB; 32 GiB / 256 is 128 MiB, lowered to 64 MiB.
  return std::clamp(weight / 256, kMinLargeStep, kMaxStep);
}

void report_scan_progress(const FileProgress& file, const sas7bdat::ScanProgress& progress) {
  std::uint64_t estimate = 0;
  if (progress.raw_bytes_total != 0 && file.weight != 0) {
    // The product is taken in 128 bits so weight times bytes read cannot overflow; weight 100 with
    // 30 of 60 bytes read gives 50. The result is then capped at the weight.
    const u128 scaled =
        static_cast<u128>(file.weight) * progress.raw_bytes_read / progress.raw_bytes_total;
    estimate = static_cast<std::uint64_t>(
        std::min<u128>(scaled, std::numeric_limits<std::uint64_t>::max()));
    estimate = std::min(estimate, file.weight);
  }
  const std::uint64_t reported = file.reported_bytes->load();
  // Below the weight an update waits until the estimate has moved a full step past the stored
  // value; reaching the weight always passes, so the file's last bytes are reported.
  if (estimate < file.weight) {
    const std::uint64_t advance = estimate > reported ? estimate - reported : 0;
    if (advance < file.step) return;
  }
  // Only a rise over the value stored before this call is added to the shared counter.
  const std::uint64_t previous = file.reported_bytes->exchange(estimate);
  if (estimate <= previous) return;

  const ProgressContext& context = file.progress;
  // add_done_bytes returns the run's new byte total, which becomes the bar's position.
  const std::uint64_t shown = add_done_bytes(context, estimate - previous);
  if (context.span.is_disabled()) return;
  context.span.set_position(shown);
  context.span.set_message(progress_message(file.run_label, context.files_done->load(),
                                            context.files_total, shown, context.bytes_total,
                                            context.active->load()));
}

ScanRates scan_rates(const CorpusScanCsvRow& row) {
  const sas7bdat::ScanStats& stats = row.stats;
  const double seconds = static_cast<double>(row.elapsed_ns) / 1'000'000'000.0;
  // An untimed row gets zero per-second rates instead of a division by zero.
  const bool timed = row.elapsed_ns != 0;
  ScanRates rates;
  rates.rows_per_second = timed ? per_second(stats.rows_emitted, seconds) : 0.0;
  rates.bytes_per_second = timed ? per_second(stats.raw_bytes_read, seconds) : 0.0;
  rates.pages_per_second = timed ? per_second(stats.pages_seen, seconds) : 0.0;
  rates.rows_per_page = rounded_ratio(stats.rows_emitted, stats.pages_seen);
  rates.raw_bytes_per_row = rounded_ratio(stats.raw_bytes_read, stats.rows_emitted);
  rates.materialized_bytes_per_row =
      rounded_ratio(stats.row_bytes_materialized, stats.rows_emitted);
  rates.materialization_ratio = rounded_ratio(stats.row_bytes_materialized, stats.raw_bytes_read);
  return rates;
}

namespace {

// The scan of one file; `finish` ends the file's progress (once, whoever calls it first).
template <typename Finish>
FixtureScanRecord scan_file(const WorkItem& item, const ScanOptions& options,
                            const std::optional<FileProgress>& file_progress, Finish& finish) {
  FixtureScanRecord result = scan_record_of(FixtureRecord{file_facts(item), {}});
  FixtureRecord& record = result.record;
  CorpusScanCsvRow& row = result.row;

  // Every failure after this point ends the progress first and then returns the error record.
  auto fail = [&](std::string message) {
    fail_scan_record(result, std::move(message));
    finish();
    return std::move(result);
  };

  sas7bdat::OpenOptions open_options;
  open_options.io_backend = options.io_backend;
  auto opened = sas7bdat::open_dataset(item.path.native(), open_options);
  if (!opened) return fail(opened.error().display());
  const sas7bdat::Dataset& dataset = *opened;
  const sas7bdat::DatasetMetadata& metadata = *dataset.metadata;
  const sas7bdat::DatasetLayout& layout = *dataset.layout;

  // The structure is built before the scan with an empty sample, so a scan that fails still keeps
  // it.
  row.status = "profiled";
  row.structure = build_structure_profile(metadata, layout, SampleStats{});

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
    // The observer sees every column's bytes whatever the projection.
    return run_scan_mode(request, options.mode, sas7bdat::RawRowVisitor(observe));
  }();
  if (!scanned) return fail(scanned.error().display());

  // Finish runs before the clock is read, so its cost falls inside elapsed_ns.
  finish();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A zero or negative count is stored as 0, which scan_rates treats as untimed.
  row.elapsed_ns = ns > 0 ? static_cast<u128>(ns) : 0;
  row.stats = *scanned;

  // Rebuilt with the observer's counts, so the record's sample covers every row the scan emitted.
  record.outcome.value =
      FixtureOutcome::Profiled{build_structure_profile(metadata, layout, observed.stats)};
  return result;
}

}  // namespace

FixtureScanRecord profile_file_scan(const WorkItem& item, const ScanOptions& options,
                                    std::optional<FileProgress> file_progress) {
  bool finished = false;
  auto finish = [&] {
    if (file_progress && !finished) finish_file_progress(*file_progress);
    finished = true;
  };
  // An entry the walk could not read is never opened.
  if (item.walk_error) {
    FixtureScanRecord result = unopened_scan_record(item, *item.walk_error);
    finish();
    return result;
  }
  // Memory that runs out outside the reader (which reports it itself) fails this file alone.
  try {
    return scan_file(item, options, file_progress, finish);
  } catch (const std::bad_alloc&) {
    // The record scan_file was building is lost with the exception, so a new one is built from the
    // item's file facts.
    const std::string message = sas7bdat::out_of_memory().display();
    FixtureScanRecord result =
        scan_record_of(FixtureRecord{file_facts(item), {FixtureOutcome::Error{message}}});
    fail_scan_record(result, message);
    finish();
    return result;
  }
}

std::vector<FixtureScanRecord> profile_scans_parallel(std::span<const WorkItem> items,
                                                      const ProgressContext& progress,
                                                      const ScanOptions& options) {
  return parallel_map(items, [&](const WorkItem& item) {
    // Each file's progress starts on its worker just before that file is profiled.
    start_file_progress(progress, kScanRunLabel);
    FileProgress file;
    file.progress = progress;
    file.run_label = std::string(kScanRunLabel);
    file.weight = item.weight;
    file.step = scan_progress_step(item.weight);
    return profile_file_scan(item, options, std::move(file));
  });
}

}  // namespace profiler
