// The scan summary of bulkgauge: the totals and two top-20 rankings of the profiled rows of a
// scan run (ScanSummary) and the 22-line text written beside the scan CSV. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/numbers.h"
#include "scan_profile.h"

namespace profiler {

// A profiled row ranked by one value: its elapsed_ns or its raw_bytes_read.
struct ScanTopEntry {
  u128 value = 0;
  std::string path;
  std::string file_name;
  friend bool operator==(const ScanTopEntry&, const ScanTopEntry&) = default;
};

// Entries kept per ranking.
inline constexpr std::size_t kScanTopEntries = 20;

struct ScanSummary {
  std::uint64_t discovered_files = 0;
  std::uint64_t profiled_files = 0;  // rows whose status is exactly "profiled"
  std::uint64_t failed_files = 0;
  u128 total_elapsed_ns = 0;  // totals over profiled rows, saturating
  std::uint64_t total_rows_emitted = 0;
  std::uint64_t total_raw_bytes_read = 0;
  std::uint64_t total_row_bytes_materialized = 0;
  std::uint64_t total_pages_seen = 0;
  std::uint64_t total_compressed_pages = 0;
  std::vector<ScanTopEntry> slowest_by_elapsed;
  std::vector<ScanTopEntry> largest_by_raw_bytes;
  friend bool operator==(const ScanSummary&, const ScanSummary&) = default;
};

// Ranking order: value descending, then path ascending by bytes (a prefix first).
[[nodiscard]] bool scan_top_entry_before(const ScanTopEntry& a, const ScanTopEntry& b);

[[nodiscard]] ScanSummary summarize_scan_rows(std::uint64_t work_items,
                                              std::span<const CorpusScanCsvRow> rows);

// Items "file_name:value@path" in list order, joined with "|"; nothing is escaped.
[[nodiscard]] std::string format_scan_top_list(std::span<const ScanTopEntry> entries);

// The 22-line scan summary text, every line ended by a line feed.
[[nodiscard]] std::string render_scan_summary(const ScanSummary& summary,
                                              std::span<const std::string> roots,
                                              const ScanRunLabels& labels);

}  // namespace profiler
