/*
 * Profiles every selected file with a parallel scan and writes the results as a scan CSV, on
 * standard output or, with an output path, as four files. run_scan_profile checks all output paths
 * before any scanning, turns the roots and options into text labels, builds the work list and
 * scans it under one progress span. Each scan record is split in two: its scan row goes into the
 * CSV and the summary, and its structural record goes into the side corpus table.
 * structural_output_path is the single source of the side table's name, so scan_output_paths
 * checks the same paths that the final write uses.
 */
#include "scan_run.h"

#include <sas7bdat/utf8.h>

#include <utility>

#include "corpus_csv.h"
#include "corpus_summary.h"
#include "discovery.h"
#include "format/csv.h"
#include "format/numbers.h"
#include "progress.h"
#include "scan_summary.h"
#include "summary_text.h"

namespace profiler {

namespace {

// The stem used when the output has no final file name or its stem is not valid UTF-8. It ends in
// the scan suffix, so it yields "bulkgauge_profile".
constexpr std::string_view kFallbackScanStem = "bulkgauge_scan_profile";
// A stem ending in this suffix has it replaced by "_profile" instead of gaining "_structural".
constexpr std::string_view kScanProfileSuffix = "_scan_profile";

bool is_utf8(std::string_view text) { return sas7bdat::is_valid_utf8(sas7bdat::as_bytes(text)); }

// The class words of a scan row: those of the opened data set once its scan succeeded, where an
// empty encoding name counts as no name; "unknown" otherwise.
StructureClasses scan_classes(const CorpusScanCsvRow& row) {
  if (row.status != "profiled") return StructureClasses{};
  StructureClasses classes = structure_classes(row.structure);
  const std::optional<std::string>& encoding = row.structure.encoding;
  // This overrides whatever structure_classes chose, so a present but empty encoding name is
  // classed like an absent one.
  if (!encoding || encoding->empty()) classes.encoding_class = "unknown";
  return classes;
}

// The scan CSV, column by column.
void scan_csv_columns(CsvCells& cells, const ScanRunLabels& labels, const CorpusScanCsvRow& row) {
  cells("corpus_roots", labels.roots);
  cells("corpus_mode", labels.mode);
  cells("corpus_projection", labels.projection);
  cells("corpus_io_backend", labels.io_backend);
  cells("corpus_batch_rows", labels.batch_rows);
  cells("corpus_limit", labels.limit);
  file_columns(cells, row, row.status, row.error, row.structure);
  cells("projected_columns", row.projected_columns);
  cells("projected_string_columns", row.projected_string_columns);
  cells("projected_numeric_like_columns", row.projected_numeric_like_columns);
  cells("projected_physical_width_sum", row.projected_physical_width_sum);
  cells("projected_string_width_sum", row.projected_string_width_sum);
  cells("projected_numeric_width_sum", row.projected_numeric_width_sum);
  // Rows that did not profile get default classes from scan_classes, so their class cells carry no
  // values from a failed open.
  class_columns(cells, scan_classes(row));

  const sas7bdat::ScanStats& stats = row.stats;
  // The rates are derived once from the row and then split across several cells below.
  const ScanRates rates = scan_rates(row);
  cells("elapsed_ns", row.elapsed_ns);
  cells("rows_per_second", rates.rows_per_second);
  cells("bytes_per_second", rates.bytes_per_second);
  cells("rows_seen", stats.rows_seen);
  cells("rows_emitted", stats.rows_emitted);
  cells("pages_seen", stats.pages_seen);
  cells("fused_pages", stats.fused_pages);
  cells("indexed_pages", stats.indexed_pages);
  cells("compressed_pages", stats.compressed_pages);
  cells("raw_bytes_read", stats.raw_bytes_read);
  cells("row_bytes_materialized", stats.row_bytes_materialized);
  cells("decode_batches", stats.decode_batches);
  cells("pages_per_second", rates.pages_per_second);
  cells("rows_per_page", rates.rows_per_page);
  cells("raw_bytes_per_row", rates.raw_bytes_per_row);
  cells("materialized_bytes_per_row", rates.materialized_bytes_per_row);
  cells("materialization_ratio", rates.materialization_ratio);
}

}  // namespace

ScanRunLabels scan_run_labels(std::span<const std::string> roots, const ScanOptions& options) {
  ScanRunLabels labels;
  labels.roots = join_corpus_roots(roots);
  labels.mode = scan_mode_name(options.mode);
  labels.projection = scan_projection_name(options.projection);
  labels.io_backend = sas7bdat::io_backend_name(options.io_backend);
  // Without a limit the text stays empty, which render_scan_summary prints as "all"; a limit of
  // 500 becomes "500".
  if (options.limit) append_unsigned(labels.limit, *options.limit);
  labels.batch_rows = options.batch_rows;
  return labels;
}

std::string render_scan_csv(const ScanRunLabels& labels, std::span<const CorpusScanCsvRow> rows) {
  // The lambda captures labels by reference, so the labels must outlive the render_csv_table call,
  // which they do here.
  return render_csv_table(rows, [&labels](CsvCells& cells, const CorpusScanCsvRow& row) {
    scan_csv_columns(cells, labels, row);
  });
}

std::filesystem::path structural_output_path(const std::filesystem::path& output) {
  std::string_view stem = kFallbackScanStem;
  std::optional<std::string_view> extension;
  // If there is no final file name, the fallback stem is used and no extension is added.
  if (auto name = final_file_name(output.native())) {
    const FileNameParts parts = split_file_name(*name);
    if (is_utf8(parts.stem)) stem = parts.stem;
    if (parts.extension && is_utf8(*parts.extension)) extension = parts.extension;
  }
  std::string file_name;
  // For example, "x_scan_profile.csv" gives "x_profile.csv" and "a.tsv" gives "a_structural.tsv".
  // A stem that is exactly the suffix gives "_profile".
  if (stem.size() >= kScanProfileSuffix.size() && stem.ends_with(kScanProfileSuffix)) {
    file_name = stem.substr(0, stem.size() - kScanProfileSuffix.size());
    file_name += "_profile";
  } else {
    file_name = stem;
    file_name += "_structural";
  }
  // An extension that is not valid UTF-8 is dropped, not replaced, so the side file then has no
  // extension at all.
  if (extension) {
    file_name += '.';
    file_name += *extension;
  }
  return with_file_name(output, file_name);
}

// The order and content must match the writes in run_scan_profile, because the output check tests
// exactly these paths.
std::vector<std::filesystem::path> scan_output_paths(const std::filesystem::path& out) {
  std::vector<std::filesystem::path> paths = {out, summary_path_for(out)};
  for (std::filesystem::path& side : corpus_csv_output_paths(structural_output_path(out))) {
    paths.push_back(std::move(side));
  }
  return paths;
}

std::vector<FixtureRecord> scan_records_to_structural(std::vector<FixtureScanRecord> records) {
  std::vector<FixtureRecord> structural;
  structural.reserve(records.size());
  // Records are taken by value, so each record is moved out and not copied.
  for (FixtureScanRecord& r : records) structural.push_back(std::move(r.record));
  return structural;
}

WriteResult run_scan_profile(const CorpusSelection& selected, std::span<const std::string> roots,
                             const std::optional<std::filesystem::path>& out,
                             const ScanOptions& options) {
  if (out) {
    // The check runs before the work list is built, so an unwritable destination fails the run
    // without any scanning.
    if (auto writable = check_output_paths(scan_output_paths(*out)); !writable) return writable;
  }
  const ScanRunLabels labels = scan_run_labels(roots, options);
  const std::vector<WorkItem> items = build_work_items(selected.files, selected.unreadable);
  std::uint64_t bytes_total = 0;
  // The sum saturates instead of wrapping, so a huge set of weights clamps at the maximum and
  // still gives a usable byte scale for the progress bar.
  for (const WorkItem& item : items) sas7bdat::saturating_add(bytes_total, item.weight);

  std::vector<FixtureScanRecord> records;
  {
    ProgressContext progress = progress_span(kScanRunLabel, items.size(), bytes_total);
    records = profile_scans_parallel(items, progress, options);
    complete_progress(std::move(progress), kScanFinishMessage);
  }

  std::vector<CorpusScanCsvRow> rows;
  rows.reserve(records.size());
  // Only the row is moved out. Each r.record stays intact for scan_records_to_structural below.
  for (FixtureScanRecord& r : records) rows.push_back(std::move(r.row));
  const std::string table = render_scan_csv(labels, rows);
  // Without an output path, no summary and no structural table are produced.
  if (!out) return write_to_stdout(table);

  if (auto written = write_to_file(*out, table); !written) return written;
  // discovered_files comes from the work list, not from the row count.
  const ScanSummary summary = summarize_scan_rows(items.size(), rows);
  if (auto written =
          write_to_file(summary_path_for(*out), render_scan_summary(summary, roots, labels));
      !written) {
    return written;
  }
  std::vector<FixtureRecord> structural = scan_records_to_structural(std::move(records));
  const CorpusSummary corpus_summary = summarize_corpus(structural);
  // Each step above returns on its first failed write, so a later file is never written after an
  // earlier one failed.
  return write_corpus_csv(std::move(structural), roots, 0, corpus_summary, false,
                          structural_output_path(*out));
}

}  // namespace profiler
