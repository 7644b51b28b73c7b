#include "scan_run.h"

#include <utility>

#include "corpus_csv.h"
#include "corpus_summary.h"
#include "discovery.h"
#include "format/csv.h"
#include "format/numbers.h"
#include "progress.h"
#include "scan_summary.h"
#include "summary_text.h"
#include "utf8.h"

namespace profiler {

namespace {

constexpr std::string_view kFallbackScanStem = "bulkgauge_scan_profile";
constexpr std::string_view kScanProfileSuffix = "_scan_profile";

bool is_utf8(std::string_view text) { return sas7bdat::is_valid_utf8(sas7bdat::as_bytes(text)); }

}  // namespace

ScanRunLabels scan_run_labels(std::span<const std::string> roots, const ScanOptions& options) {
  ScanRunLabels labels;
  labels.roots = join_corpus_roots(roots);
  labels.mode = scan_mode_name(options.mode);
  labels.projection = scan_projection_name(options.projection);
  labels.io_backend = sas7bdat::io_backend_name(options.io_backend);
  if (options.limit) append_unsigned(labels.limit, *options.limit);
  labels.batch_rows = options.batch_rows;
  return labels;
}

std::string render_scan_csv(std::span<const CorpusScanCsvRow> rows) {
  CsvWriter csv(
      std::vector<std::string>(kCorpusScanCsvColumns.begin(), kCorpusScanCsvColumns.end()));
  for (const CorpusScanCsvRow& r : rows) {
    csv.field(r.corpus_roots);
    csv.field(r.corpus_mode);
    csv.field(r.corpus_projection);
    csv.field(r.corpus_io_backend);
    csv.field(r.corpus_batch_rows);
    csv.field(r.corpus_limit);
    csv.field(r.path);
    csv.field(r.file_name);
    csv.field(r.source_group);
    csv.field(r.status);
    csv.field(r.error);
    csv.field(r.size_megabytes);
    csv.field(r.table_name);
    csv.field(r.encoding);
    csv.field(r.compression);
    csv.field(r.row_count);
    csv.field(r.column_count);
    csv.field(r.row_len);
    csv.field(r.page_size);
    csv.field(r.page_count);
    csv.field(r.string_columns);
    csv.field(r.integer_columns);
    csv.field(r.float_columns);
    csv.field(r.date_columns);
    csv.field(r.datetime_columns);
    csv.field(r.time_columns);
    csv.field(r.bytes_columns);
    csv.field(r.numeric_like_columns);
    csv.field(r.string_width_sum);
    csv.field(r.string_width_max);
    csv.field(r.numeric_width_sum);
    csv.field(r.numeric_width_max);
    csv.field(r.date_format_columns);
    csv.field(r.datetime_format_columns);
    csv.field(r.time_format_columns);
    csv.field(r.date_formats);
    csv.field(r.datetime_formats);
    csv.field(r.time_formats);
    csv.field(r.projected_columns);
    csv.field(r.projected_string_columns);
    csv.field(r.projected_numeric_like_columns);
    csv.field(r.projected_physical_width_sum);
    csv.field(r.projected_string_width_sum);
    csv.field(r.projected_numeric_width_sum);
    csv.field(r.compression_class);
    csv.field(r.encoding_class);
    csv.field(r.size_class);
    csv.field(r.width_class);
    csv.field(r.content_class);
    csv.field(r.elapsed_ns);
    csv.field(r.rows_per_second);
    csv.field(r.bytes_per_second);
    csv.field(r.rows_seen);
    csv.field(r.rows_emitted);
    csv.field(r.pages_seen);
    csv.field(r.fused_pages);
    csv.field(r.indexed_pages);
    csv.field(r.compressed_pages);
    csv.field(r.raw_bytes_read);
    csv.field(r.row_bytes_materialized);
    csv.field(r.decode_batches);
    csv.field(r.pages_per_second);
    csv.field(r.rows_per_page);
    csv.field(r.raw_bytes_per_row);
    csv.field(r.materialized_bytes_per_row);
    csv.field(r.materialization_ratio);
    csv.end_record();
  }
  return std::move(csv).finish();
}

std::filesystem::path structural_output_path(const std::filesystem::path& output) {
  std::string_view stem = kFallbackScanStem;
  std::optional<std::string_view> extension;
  if (auto name = final_file_name(output)) {
    const FileNameParts parts = split_file_name(*name);
    if (is_utf8(parts.stem)) stem = parts.stem;
    if (parts.extension && is_utf8(*parts.extension)) extension = parts.extension;
  }
  std::string file_name;
  if (stem.size() >= kScanProfileSuffix.size() && stem.ends_with(kScanProfileSuffix)) {
    file_name = stem.substr(0, stem.size() - kScanProfileSuffix.size());
    file_name += "_profile";
  } else {
    file_name = stem;
    file_name += "_structural";
  }
  if (extension) {
    file_name += '.';
    file_name += *extension;
  }
  return with_file_name(output, file_name);
}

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
  for (FixtureScanRecord& r : records) structural.push_back(std::move(r.record));
  return structural;
}

WriteResult run_scan_profile(const CorpusSelection& selected, std::span<const std::string> roots,
                             const std::optional<std::filesystem::path>& out,
                             const ScanOptions& options) {
  if (out) {
    if (auto writable = check_output_paths(scan_output_paths(*out)); !writable) return writable;
  }
  const ScanRunLabels labels = scan_run_labels(roots, options);
  const std::vector<WorkItem> items = build_work_items(selected.files, selected.unreadable);
  std::uint64_t bytes_total = 0;
  for (const WorkItem& item : items) sas7bdat::saturating_add(bytes_total, item.weight);

  std::vector<FixtureScanRecord> records;
  {
    ProgressContext progress = progress_span(kScanRunLabel, items.size(), bytes_total);
    records = profile_scans_parallel(items, progress, labels, options);
    complete_progress(std::move(progress), kScanFinishMessage);
  }

  std::vector<CorpusScanCsvRow> rows;
  rows.reserve(records.size());
  for (FixtureScanRecord& r : records) rows.push_back(std::move(r.row));
  const std::string table = render_scan_csv(rows);
  if (!out) return write_to_stdout(table);

  if (auto written = write_to_file(*out, table); !written) return written;
  const ScanSummary summary = summarize_scan_rows(items.size(), rows);
  if (auto written =
          write_to_file(summary_path_for(*out), render_scan_summary(summary, roots, labels));
      !written) {
    return written;
  }
  std::vector<FixtureRecord> structural = scan_records_to_structural(std::move(records));
  const CorpusSummary corpus_summary = summarize_corpus(structural);
  return write_corpus_csv(std::move(structural), roots, 0, corpus_summary, false,
                          structural_output_path(*out));
}

}  // namespace profiler
