// The scan run of bulkgauge: every selected file scanned once in parallel with a progress bar,
// one 66-column scan CSV row per file in work-list order, on standard output or in the "--out"
// file; with "--out" also the scan summary text, the side structural table of the scanned
// records and that table's structure summary, written in that order, each only after the
// previous one succeeded.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery.h"
#include "fixture_record.h"
#include "format/output.h"
#include "scan_modes.h"
#include "scan_profile.h"

namespace profiler {

// The header cells of the scan CSV, in column order (the field order of CorpusScanCsvRow).
inline constexpr std::array<std::string_view, 66> kCorpusScanCsvColumns = {
    "corpus_roots",
    "corpus_mode",
    "corpus_projection",
    "corpus_io_backend",
    "corpus_batch_rows",
    "corpus_limit",
    "path",
    "file_name",
    "source_group",
    "status",
    "error",
    "size_megabytes",
    "table_name",
    "encoding",
    "compression",
    "row_count",
    "column_count",
    "row_len",
    "page_size",
    "page_count",
    "string_columns",
    "integer_columns",
    "float_columns",
    "date_columns",
    "datetime_columns",
    "time_columns",
    "bytes_columns",
    "numeric_like_columns",
    "string_width_sum",
    "string_width_max",
    "numeric_width_sum",
    "numeric_width_max",
    "date_format_columns",
    "datetime_format_columns",
    "time_format_columns",
    "date_formats",
    "datetime_formats",
    "time_formats",
    "projected_columns",
    "projected_string_columns",
    "projected_numeric_like_columns",
    "projected_physical_width_sum",
    "projected_string_width_sum",
    "projected_numeric_width_sum",
    "compression_class",
    "encoding_class",
    "size_class",
    "width_class",
    "content_class",
    "elapsed_ns",
    "rows_per_second",
    "bytes_per_second",
    "rows_seen",
    "rows_emitted",
    "pages_seen",
    "fused_pages",
    "indexed_pages",
    "compressed_pages",
    "raw_bytes_read",
    "row_bytes_materialized",
    "decode_batches",
    "pages_per_second",
    "rows_per_page",
    "raw_bytes_per_row",
    "materialized_bytes_per_row",
    "materialization_ratio",
};

// The run's settings as texts: roots joined with "|", the option words, the limit in decimal
// digits (empty without a limit) and the batch-rows setting.
[[nodiscard]] ScanRunLabels scan_run_labels(std::span<const std::string> roots,
                                            const ScanOptions& options);

// The scan CSV: the header and one record per row, in the given order; empty without rows.
[[nodiscard]] std::string render_scan_csv(std::span<const CorpusScanCsvRow> rows);

// The path of the side structural table beside the scan CSV: scan.csv gives
// scan_structural.csv, out/bulkgauge_scan_profile.csv gives out/bulkgauge_profile.csv.
[[nodiscard]] std::filesystem::path structural_output_path(const std::filesystem::path& output);

// The files the scan run writes for `out`, in writing order: the scan CSV, its summary text,
// the side structural table and that table's summary text.
[[nodiscard]] std::vector<std::filesystem::path> scan_output_paths(
    const std::filesystem::path& out);

// The structural records of a run, in the same order; the scan rows are dropped.
[[nodiscard]] std::vector<FixtureRecord> scan_records_to_structural(
    std::vector<FixtureScanRecord> records);

// The whole scan run over the selected files and unreadable entries (never both empty when
// called by the program): with `out`, first a check that its four files can be written; then
// labels, work list, progress bar "profiling corpus scans", the parallel scans, and the scan CSV
// to standard output, or with `out` the four files. Single files never fail the run; the error
// is the text of the output check or of the first failed write (the operating system's, no
// prefix).
[[nodiscard]] WriteResult run_scan_profile(const CorpusSelection& selected,
                                           std::span<const std::string> roots,
                                           const std::optional<std::filesystem::path>& out,
                                           const ScanOptions& options);

}  // namespace profiler
