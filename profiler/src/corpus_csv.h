// The structural CSV of bulkgauge: one 52-column row per FixtureRecord (or one corpus-level row
// with summary-only), in the programs' CSV dialect, with the structure summary text beside a
// named output file. Also the columns both bulkgauge tables show of a file (its facts, status,
// structure figures and class words), described once for the two tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_summary.h"
#include "discovery.h"
#include "fixture_record.h"
#include "format/csv.h"
#include "format/output.h"
#include "structure_profile.h"

namespace profiler {

// The five class words of a profiled file; a file without profile is "unknown" in all five.
struct StructureClasses {
  std::string_view compression_class = "unknown";
  std::string_view encoding_class = "unknown";
  std::string_view size_class = "unknown";
  std::string_view width_class = "unknown";
  std::string_view content_class = "unknown";
};
[[nodiscard]] StructureClasses structure_classes(const StructureProfile& profile);

// round6(part / whole) in double arithmetic, or 0 when whole is 0.
[[nodiscard]] double rounded_ratio(std::uint64_t part, std::uint64_t whole);

// The roots joined with "|": the corpus_roots cell.
[[nodiscard]] std::string join_corpus_roots(std::span<const std::string> roots);

// The 32 columns from "path" to "time_formats" that both tables show of a file: its facts
// (size in megabytes), its status and error text, and the structure figures of its data set
// (absent texts as empty cells, format lists as list cells; an empty profile gives empty texts
// and zeros).
void file_columns(CsvCells& cells, const FileFacts& file, std::string_view status,
                  std::string_view error, const StructureProfile& structure);
// The five class columns, "compression_class" to "content_class".
void class_columns(CsvCells& cells, const StructureClasses& classes);

// The table: one row per record in order, or the one summary-only row; empty (no header either)
// without rows.
[[nodiscard]] std::string render_corpus_csv(std::span<const FixtureRecord> records,
                                            std::span<const std::string> roots,
                                            std::uint64_t sample_rows, bool summary_only);

// The files write_corpus_csv writes for `out`: the table, then its summary text.
[[nodiscard]] std::vector<std::filesystem::path> corpus_csv_output_paths(
    const std::filesystem::path& out);

// Writes the table to standard output or to `out` (created or truncated) and, only with `out`
// and once the table is written, the structure summary text at summary_path_for(out).
// Failures are the operating system's error text; a failed table writes no summary.
[[nodiscard]] WriteResult write_corpus_csv(std::vector<FixtureRecord> records,
                                           std::span<const std::string> roots,
                                           std::uint64_t sample_rows, const CorpusSummary& summary,
                                           bool summary_only,
                                           const std::optional<std::filesystem::path>& out);

}  // namespace profiler
