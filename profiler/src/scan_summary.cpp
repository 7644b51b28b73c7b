/*
 * Folds scan CSV rows into a ScanSummary and renders it as text. summarize_scan_rows counts
 * profiled and failed rows and adds the profiled rows' counters with saturation. It also pushes
 * one entry per profiled row into each ranking, and rank then sorts each ranking and cuts it to
 * kScanTopEntries. render_scan_summary prints the labels, the counts and totals, and both rankings
 * through format_scan_top_list, with a blank line between the three blocks.
 */
#include "scan_summary.h"

#include <sas7bdat/visit.h>

#include <algorithm>
#include <limits>

#include "summary_text.h"

namespace profiler {

namespace {

void saturating_add_128(u128& total, u128 amount) {
  // On overflow the builtin stores the wrapped sum and returns true, so the total is reset to all
  // ones, the largest u128.
  if (__builtin_add_overflow(total, amount, &total)) total = ~u128{0};
}

void rank(std::vector<ScanTopEntry>& entries) {
  // The sort comes before the cut, so the kept entries are the first by ranking order: of 25
  // entries, the top 20 stay. The stable sort keeps row order for entries equal in both value and
  // path.
  std::stable_sort(entries.begin(), entries.end(), scan_top_entry_before);
  if (entries.size() > kScanTopEntries) entries.resize(kScanTopEntries);
}

std::string decimal(u128 value) {
  std::string text;
  append_unsigned(text, value);
  return text;
}

}  // namespace

bool scan_top_entry_before(const ScanTopEntry& a, const ScanTopEntry& b) {
  // Higher values rank first, so 9 comes before 5. Between two entries of 5, "a/b" comes before
  // "a/c".
  if (a.value != b.value) return a.value > b.value;
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  return a.path < b.path;
}

ScanSummary summarize_scan_rows(std::uint64_t work_items, std::span<const CorpusScanCsvRow> rows) {
  ScanSummary summary;
  summary.discovered_files = work_items;
  for (const CorpusScanCsvRow& row : rows) {
    // Any status other than exactly "profiled", including an empty one, counts as failed and adds
    // nothing to the totals or rankings.
    if (row.status != "profiled") {
      ++summary.failed_files;
      continue;
    }
    ++summary.profiled_files;
    saturating_add_128(summary.total_elapsed_ns, row.elapsed_ns);
    sas7bdat::saturating_add(summary.total_rows_emitted, row.stats.rows_emitted);
    sas7bdat::saturating_add(summary.total_raw_bytes_read, row.stats.raw_bytes_read);
    sas7bdat::saturating_add(summary.total_row_bytes_materialized,
                             row.stats.row_bytes_materialized);
    sas7bdat::saturating_add(summary.total_pages_seen, row.stats.pages_seen);
    sas7bdat::saturating_add(summary.total_compressed_pages, row.stats.compressed_pages);
    // Failed rows never reach the rankings, so a run with no profiled rows renders both lists as
    // empty text.
    summary.slowest_by_elapsed.push_back(ScanTopEntry{row.elapsed_ns, row.path, row.file_name});
    summary.largest_by_raw_bytes.push_back(
        ScanTopEntry{row.stats.raw_bytes_read, row.path, row.file_name});
  }
  rank(summary.slowest_by_elapsed);
  rank(summary.largest_by_raw_bytes);
  return summary;
}

std::string format_scan_top_list(std::span<const ScanTopEntry> entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // For example, {a,10,/x} and {b,3,/y} give "a:10@/x|b:3@/y".
    if (i > 0) text += '|';
    text += entries[i].file_name;
    text += ':';
    append_unsigned(text, entries[i].value);
    text += '@';
    text += entries[i].path;
  }
  return text;
}

std::string render_scan_summary(const ScanSummary& summary, std::span<const std::string> roots,
                                const ScanRunLabels& labels) {
  std::string roots_text;
  // The roots are joined here with ", " straight from the raw list, not taken from labels.roots.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) roots_text += ", ";
    roots_text += roots[i];
  }

  std::string out;
  append_summary_title(out, "Bulkgauge Scan Summary");
  append_summary_line(out, "roots", roots_text);
  append_summary_line(out, "mode", labels.mode);
  append_summary_line(out, "projection", labels.projection);
  append_summary_line(out, "io_backend", labels.io_backend);
  append_summary_line(out, "batch_rows", decimal(labels.batch_rows));
  append_summary_line(out, "limit", labels.limit.empty() ? "all" : labels.limit);
  out += '\n';
  append_summary_line(out, "discovered_files", decimal(summary.discovered_files));
  append_summary_line(out, "profiled_files", decimal(summary.profiled_files));
  append_summary_line(out, "failed_files", decimal(summary.failed_files));
  append_summary_line(out, "total_elapsed_ns", decimal(summary.total_elapsed_ns));
  append_summary_line(out, "total_rows_emitted", decimal(summary.total_rows_emitted));
  append_summary_line(out, "total_raw_bytes_read", decimal(summary.total_raw_bytes_read));
  append_summary_line(out, "total_row_bytes_materialized",
                      decimal(summary.total_row_bytes_materialized));
  append_summary_line(out, "total_pages_seen", decimal(summary.total_pages_seen));
  append_summary_line(out, "total_compressed_pages", decimal(summary.total_compressed_pages));
  out += '\n';
  append_summary_line(out, "slowest_by_elapsed", format_scan_top_list(summary.slowest_by_elapsed));
  append_summary_line(out, "largest_by_raw_bytes",
                      format_scan_top_list(summary.largest_by_raw_bytes));
  return out;
}

}  // namespace profiler
