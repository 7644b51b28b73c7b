// The scan run of bulkgauge: every selected file scanned once in parallel with a progress bar,
// one 66-column scan CSV row per file in work-list order, on standard output or in the "--out"
// file; with "--out" also the scan summary text, the side structural table of the scanned
// records and that table's structure summary, written in that order, each only after the
// previous one succeeded.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery.h"
#include "fixture_record.h"
#include "format/output.h"
#include "scan_modes.h"
#include "scan_profile.h"

namespace profiler {

// The run's settings as texts: roots joined with "|", the option words, the limit in decimal
// digits (empty without a limit) and the batch-rows setting.
[[nodiscard]] ScanRunLabels scan_run_labels(std::span<const std::string> roots,
                                            const ScanOptions& options);

// The scan CSV: the header of the 66 columns and one record per row, in the given order, each
// with the run's cells of the labels; empty (no header either) without rows.
[[nodiscard]] std::string render_scan_csv(const ScanRunLabels& labels,
                                          std::span<const CorpusScanCsvRow> rows);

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
