// The per-file work of bulkgauge's scan run: open one file with the chosen back-end, take its
// structural figures, time one scan in the chosen mode while the progress bar moves page by page
// and every emitted row's raw bytes are counted, and derive rates. A file's failure is part of
// its record, never an error of the call; the parallel map returns records in work-list order.
#pragma once

#include <sas7bdat/visit.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "discovery.h"
#include "fixture_record.h"
#include "format/numbers.h"
#include "progress.h"
#include "scan_modes.h"
#include "structure_profile.h"

namespace profiler {

// A scan run's settings as texts, built once per run: the run's cells of every scan CSV row and
// the settings lines of the scan summary.
struct ScanRunLabels {
  std::string roots;       // the roots joined with "|"
  std::string mode;        // ScanMode word
  std::string projection;  // ScanProjection word
  std::string io_backend;  // IoBackend word
  std::string limit;       // decimal digits, empty without a limit
  std::uint64_t batch_rows = 0;
  friend bool operator==(const ScanRunLabels&, const ScanRunLabels&) = default;
};

// One file's row of the scan CSV: what the table and the scan summary read of the file. The run's
// cells come from the run's ScanRunLabels, the class words and the rates are derived from the
// fields when the row is written.
struct CorpusScanCsvRow : FileFacts {
  std::string status;  // "profiled" or "error"
  std::string error;
  // The structure figures of the opened data set (its sample unused), kept when the scan fails;
  // empty when the file was not opened.
  StructureProfile structure;
  // Over the projected columns, or over every column without a projection.
  std::uint64_t projected_columns = 0;
  std::uint64_t projected_string_columns = 0;
  std::uint64_t projected_numeric_like_columns = 0;
  std::uint64_t projected_physical_width_sum = 0;
  std::uint64_t projected_string_width_sum = 0;
  std::uint64_t projected_numeric_width_sum = 0;
  u128 elapsed_ns = 0;        // the timed section; 0 unless profiled
  sas7bdat::ScanStats stats;  // the scan's counters; 0 unless profiled
  friend bool operator==(const CorpusScanCsvRow&, const CorpusScanCsvRow&) = default;
};

// The rates and ratios of a scan row, each rounded by round6; 0 for a zero divisor (the three
// per-second rates when elapsed_ns is 0).
struct ScanRates {
  double rows_per_second = 0.0;
  double bytes_per_second = 0.0;
  double pages_per_second = 0.0;
  double rows_per_page = 0.0;
  double raw_bytes_per_row = 0.0;
  double materialized_bytes_per_row = 0.0;
  double materialization_ratio = 0.0;
  friend bool operator==(const ScanRates&, const ScanRates&) = default;
};
[[nodiscard]] ScanRates scan_rates(const CorpusScanCsvRow& row);

// One file's result: its scan row and its structural record, whose profile's sample counts
// every row the scan emitted (or the error that stopped the file).
struct FixtureScanRecord {
  CorpusScanCsvRow row;
  FixtureRecord record;
};

// The smallest advance of a file's estimated bytes worth a bar update: the whole weight up to
// 4 MiB (1 for weight 0), else weight / 256 kept within [4 MiB, 64 MiB].
[[nodiscard]] std::uint64_t scan_progress_step(std::uint64_t weight);

// The body of a scan's progress callback: estimates the file's bytes done from the scan's
// bytes read, and once the estimate has advanced by `step` (or reached the weight) moves the
// shared byte counter and the bar by the difference. Never touches files_done or active.
void report_scan_progress(const FileProgress& file, const sas7bdat::ScanProgress& progress);

// Profiles one work item's file; its failures are in the record (an unreadable entry is not
// opened: its record is an error with the item's walk error). Without `file_progress` no
// callback is installed and no progress is finished.
[[nodiscard]] FixtureScanRecord profile_file_scan(const WorkItem& item, const ScanOptions& options,
                                                  std::optional<FileProgress> file_progress);

// Every work item on the global worker pool, one worker per file from start to end; the
// records in work-list order.
[[nodiscard]] std::vector<FixtureScanRecord> profile_scans_parallel(std::span<const WorkItem> items,
                                                                    const ProgressContext& progress,
                                                                    const ScanOptions& options);

}  // namespace profiler
