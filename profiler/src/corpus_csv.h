// The structural CSV of bulkgauge: one 52-column CorpusCsvRow per FixtureRecord (or one
// corpus-level row with summary-only), in the programs' CSV dialect, with the structure summary
// text beside a named output file. Also the class words and rounded ratios that the scan table
// derives the same way.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_summary.h"
#include "fixture_record.h"
#include "format/output.h"
#include "structure_profile.h"

namespace profiler {

struct CorpusCsvRow {
  std::string corpus_roots;  // the roots joined with "|"
  std::uint64_t corpus_sample_rows = 0;
  std::string path;
  std::string file_name;
  std::string source_group;
  std::string status;  // "profiled", "error", or empty in the summary-only row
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
  std::string date_formats;  // format_count_list of the profile's lists
  std::string datetime_formats;
  std::string time_formats;
  std::uint64_t rows_sampled = 0;
  std::uint64_t string_cells = 0;
  std::uint64_t empty_string_cells = 0;
  double empty_string_ratio = 0.0;
  std::uint64_t ascii_string_cells = 0;
  double ascii_ratio = 0.0;
  std::uint64_t non_ascii_string_cells = 0;
  double avg_trimmed_string_len = 0.0;
  std::uint64_t max_trimmed_string_len = 0;
  std::uint64_t numeric_like_cells = 0;
  std::uint64_t null_numeric_like_cells = 0;
  double missing_numeric_ratio = 0.0;
  std::string compression_class;
  std::string encoding_class;
  std::string size_class;
  std::string width_class;
  std::string content_class;
  bool categorical_heavy = false;
  friend bool operator==(const CorpusCsvRow&, const CorpusCsvRow&) = default;
};

// The header cells, in column order.
inline constexpr std::array<std::string_view, 52> kCorpusCsvColumns = {
    "corpus_roots",
    "corpus_sample_rows",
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
    "rows_sampled",
    "string_cells",
    "empty_string_cells",
    "empty_string_ratio",
    "ascii_string_cells",
    "ascii_ratio",
    "non_ascii_string_cells",
    "avg_trimmed_string_len",
    "max_trimmed_string_len",
    "numeric_like_cells",
    "null_numeric_like_cells",
    "missing_numeric_ratio",
    "compression_class",
    "encoding_class",
    "size_class",
    "width_class",
    "content_class",
    "categorical_heavy",
};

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

// The row of one record (profiled or failed).
[[nodiscard]] CorpusCsvRow corpus_csv_row(const FixtureRecord& record,
                                          std::string_view corpus_roots, std::uint64_t sample_rows);
// The single corpus-level row of summary-only: the two corpus cells, empty texts, zeros, false.
[[nodiscard]] CorpusCsvRow summary_only_csv_row(std::string_view corpus_roots,
                                                std::uint64_t sample_rows);
// Every row of a table: one per record in order, or the one summary-only row.
[[nodiscard]] std::vector<CorpusCsvRow> build_corpus_csv_rows(
    std::span<const FixtureRecord> records, std::span<const std::string> roots,
    std::uint64_t sample_rows, bool summary_only);

// The table: the header and the rows; empty (no header either) without rows.
[[nodiscard]] std::string render_corpus_csv(std::span<const CorpusCsvRow> rows);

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
