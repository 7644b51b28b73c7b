// The per-file work of bulkgauge's scan run: open one file with the chosen back-end, take its
// structural figures, time one scan in the chosen mode while the progress bar moves page by page
// and every emitted row's raw bytes are counted, and derive rates. A file's failure is part of
// its record, never an error of the call; the parallel map returns records in work-list order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "discovery.h"
#include "fixture_record.h"
#include "format/numbers.h"
#include "progress.h"
#include "scan/raw.h"
#include "scan_modes.h"

namespace profiler {

// A scan run's settings as texts, built once per run and shared read-only by the workers.
struct ScanRunLabels {
  std::string roots;       // the roots joined with "|"
  std::string mode;        // ScanMode word
  std::string projection;  // ScanProjection word
  std::string io_backend;  // IoBackend word
  std::string limit;       // decimal digits, empty without a limit
  std::uint64_t batch_rows = 0;
  friend bool operator==(const ScanRunLabels&, const ScanRunLabels&) = default;
};

// One row of the scan CSV; the fields are the columns, in order.
struct CorpusScanCsvRow {
  std::string corpus_roots;
  std::string corpus_mode;
  std::string corpus_projection;
  std::string corpus_io_backend;
  std::uint64_t corpus_batch_rows = 0;
  std::string corpus_limit;
  std::string path;
  std::string file_name;
  std::string source_group;
  std::string status;  // "profiled" or "error"
  std::string error;
  double size_megabytes = 0.0;
  std::string table_name;
  std::string encoding;
  std::string compression;
  std::uint64_t row_count = 0;
  std::uint64_t column_count = 0;
  std::uint32_t row_len = 0;
  std::uint32_t page_size = 0;
  std::uint64_t page_count = 0;
  std::uint64_t string_columns = 0;
  std::uint64_t integer_columns = 0;
  std::uint64_t float_columns = 0;
  std::uint64_t date_columns = 0;
  std::uint64_t datetime_columns = 0;
  std::uint64_t time_columns = 0;
  std::uint64_t bytes_columns = 0;
  std::uint64_t numeric_like_columns = 0;
  std::uint64_t string_width_sum = 0;
  std::uint32_t string_width_max = 0;
  std::uint64_t numeric_width_sum = 0;
  std::uint32_t numeric_width_max = 0;
  std::uint64_t date_format_columns = 0;
  std::uint64_t datetime_format_columns = 0;
  std::uint64_t time_format_columns = 0;
  std::string date_formats;  // "name=count|..." in name-count order
  std::string datetime_formats;
  std::string time_formats;
  std::uint64_t projected_columns = 0;
  std::uint64_t projected_string_columns = 0;
  std::uint64_t projected_numeric_like_columns = 0;
  std::uint64_t projected_physical_width_sum = 0;
  std::uint64_t projected_string_width_sum = 0;
  std::uint64_t projected_numeric_width_sum = 0;
  std::string compression_class = "unknown";
  std::string encoding_class = "unknown";
  std::string size_class = "unknown";
  std::string width_class = "unknown";
  std::string content_class = "unknown";
  u128 elapsed_ns = 0;
  double rows_per_second = 0.0;
  double bytes_per_second = 0.0;
  std::uint64_t rows_seen = 0;
  std::uint64_t rows_emitted = 0;
  std::uint64_t pages_seen = 0;
  std::uint64_t fused_pages = 0;
  std::uint64_t indexed_pages = 0;
  std::uint64_t compressed_pages = 0;
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t row_bytes_materialized = 0;
  std::uint64_t decode_batches = 0;
  double pages_per_second = 0.0;
  double rows_per_page = 0.0;
  double raw_bytes_per_row = 0.0;
  double materialized_bytes_per_row = 0.0;
  double materialization_ratio = 0.0;
  friend bool operator==(const CorpusScanCsvRow&, const CorpusScanCsvRow&) = default;
};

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

// The rates and ratios of the row from its elapsed_ns and scan counters (round6, 0 for a zero
// divisor).
void fill_scan_rates(CorpusScanCsvRow& row);

// Profiles one file; its failures are in the record. Without `file_progress` no callback is
// installed and no progress is finished.
[[nodiscard]] FixtureScanRecord profile_file_scan(const std::filesystem::path& path,
                                                  const ScanRunLabels& labels,
                                                  const ScanOptions& options,
                                                  std::optional<FileProgress> file_progress);

// Every work item on the global worker pool, one worker per file from start to end; the
// records in work-list order. An unreadable entry is not opened: its record is an error with
// the item's walk error.
[[nodiscard]] std::vector<FixtureScanRecord> profile_scans_parallel(std::span<const WorkItem> items,
                                                                    const ProgressContext& progress,
                                                                    const ScanRunLabels& labels,
                                                                    const ScanOptions& options);

}  // namespace profiler
