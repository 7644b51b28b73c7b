/*
 * Builds bulkgauge's structural CSV. render_corpus_csv makes a row per record, or a single row
 * with no record for summary-only, all sharing the joined roots. It hands the rows and
 * corpus_csv_columns to render_csv_table, which calls the column function for each row.
 * file_columns and class_columns describe the columns shared with the other table.
 * write_corpus_csv renders the table, writes it, and only then writes the summary text beside a
 * named output file.
 */
#include "corpus_csv.h"

#include <algorithm>

#include "format/numbers.h"
#include "summary_text.h"

namespace profiler {

namespace {

// One row of the structural table: the run's two corpus cells and the record it shows; the
// summary-only row shows none.
struct CorpusCsvRow {
  // Views the joined string owned by render_corpus_csv, which stays alive until the table is
  // rendered.
  std::string_view corpus_roots;
  std::uint64_t corpus_sample_rows = 0;
  const FixtureRecord* record = nullptr;
};

// A function-local static, built once, with empty texts and zero figures. Rows without a profile
// read their columns from it, so the column code needs no null checks.
const StructureProfile& no_structure() {
  static const StructureProfile empty;
  return empty;
}

// The structural table, column by column. A failed record shows no figures and "unknown"
// classes; the summary-only row shows only the corpus cells, its class cells empty.
void corpus_csv_columns(CsvCells& cells, const CorpusCsvRow& row) {
  const FixtureRecord* record = row.record;
  // The profile is null both for a failed record and for the summary-only row; the cases are told
  // apart by record.
  const StructureProfile* profile = record != nullptr ? record->outcome.profile() : nullptr;
  const StructureProfile& p = profile != nullptr ? *profile : no_structure();

  cells("corpus_roots", row.corpus_roots);
  cells("corpus_sample_rows", row.corpus_sample_rows);
  if (record != nullptr) {
    const std::string* error = record->outcome.error();
    file_columns(cells, *record, record->outcome.status(),
                 error != nullptr ? std::string_view(*error) : std::string_view(), p);
  } else {
    // The summary-only row shows default file facts, with an empty status and an empty error.
    file_columns(cells, FileFacts{}, "", "", p);
  }
  const SampleStats& s = p.sample;
  cells("rows_sampled", s.rows_sampled);
  cells("string_cells", s.string_cells);
  cells("empty_string_cells", s.empty_string_cells);
  // Each ratio is 0 when its whole is 0. With 3 empty cells out of 7 string cells, the ratio is
  // round6 of 0.428571...
  cells("empty_string_ratio", rounded_ratio(s.empty_string_cells, s.string_cells));
  cells("ascii_string_cells", s.ascii_string_cells);
  cells("ascii_ratio", rounded_ratio(s.ascii_string_cells, s.string_cells));
  cells("non_ascii_string_cells", s.non_ascii_string_cells);
  cells("avg_trimmed_string_len", rounded_ratio(s.total_trimmed_string_len, s.string_cells));
  cells("max_trimmed_string_len", s.max_trimmed_string_len);
  cells("numeric_like_cells", s.numeric_like_cells);
  cells("null_numeric_like_cells", s.null_numeric_like_cells);
  cells("missing_numeric_ratio", rounded_ratio(s.null_numeric_like_cells, s.numeric_like_cells));
  // A profiled file gets its computed classes. A failed record gets the default "unknown" in all
  // five. The summary-only row gets empty cells.
  if (profile != nullptr) {
    class_columns(cells, structure_classes(p));
  } else if (record != nullptr) {
    class_columns(cells, StructureClasses{});
  } else {
    class_columns(cells, StructureClasses{"", "", "", "", ""});
  }
  // Only a profile tagged "categorical-heavy" gives true; rows without a profile have no tags, so
  // they give false.
  cells("categorical_heavy", std::ranges::find(p.tags, "categorical-heavy") != p.tags.end());
}

}  // namespace

// The compression word is copied as given; the other four classes are derived from the profile's
// figures by their helper functions.
StructureClasses structure_classes(const StructureProfile& p) {
  StructureClasses c;
  c.compression_class = p.compression;
  c.encoding_class = encoding_class(p.encoding);
  c.size_class = size_class(p.page_size, p.page_count);
  c.width_class = width_class(p.column_count, p.row_len);
  c.content_class = content_class(p.logical_types, p.column_count);
  return c;
}

double rounded_ratio(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  return round6(static_cast<double>(part) / static_cast<double>(whole));
}

// Joined without escaping, so {"a", "b"} gives "a|b", a root that contains '|' cannot be told
// apart, and no roots give an empty cell.
std::string join_corpus_roots(std::span<const std::string> roots) {
  std::string joined;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) joined += '|';
    joined += roots[i];
  }
  return joined;
}

void file_columns(CsvCells& cells, const FileFacts& file, std::string_view status,
                  std::string_view error, const StructureProfile& structure) {
  cells("path", file.path);
  cells("file_name", file.file_name);
  cells("source_group", file.source_group);
  cells("status", status);
  cells("error", error);
  cells("size_megabytes", megabytes(file.size_bytes));

  const StructureProfile& p = structure;
  // An absent table name or encoding becomes an empty cell.
  cells("table_name", p.table_name ? std::string_view(*p.table_name) : std::string_view());
  cells("encoding", p.encoding ? std::string_view(*p.encoding) : std::string_view());
  cells("compression", p.compression);
  cells("row_count", p.row_count);
  cells("column_count", p.column_count);
  cells("row_len", p.row_len);
  cells("page_size", p.page_size);
  cells("page_count", p.page_count);

  const LogicalTypeCounts& t = p.logical_types;
  cells("string_columns", t.string);
  cells("integer_columns", t.integer);
  cells("float_columns", t.float_);
  cells("date_columns", t.date);
  cells("datetime_columns", t.datetime);
  cells("time_columns", t.time);
  cells("bytes_columns", t.bytes);
  // numeric_like() is the profile's combined count, written beside the per-type counts.
  cells("numeric_like_columns", t.numeric_like());

  const WidthStats& w = p.widths;
  cells("string_width_sum", w.string_width_sum);
  cells("string_width_max", w.string_width_max);
  cells("numeric_width_sum", w.numeric_width_sum);
  cells("numeric_width_max", w.numeric_width_max);

  const TemporalFormats& f = p.temporal_formats;
  cells("date_format_columns", f.date_format_columns);
  cells("datetime_format_columns", f.datetime_format_columns);
  cells("time_format_columns", f.time_format_columns);
  cells("date_formats", format_count_list(f.date_formats));
  cells("datetime_formats", format_count_list(f.datetime_formats));
  cells("time_formats", format_count_list(f.time_formats));
}

void class_columns(CsvCells& cells, const StructureClasses& classes) {
  cells("compression_class", classes.compression_class);
  cells("encoding_class", classes.encoding_class);
  cells("size_class", classes.size_class);
  cells("width_class", classes.width_class);
  cells("content_class", classes.content_class);
}

std::string render_corpus_csv(std::span<const FixtureRecord> records,
                              std::span<const std::string> roots, std::uint64_t sample_rows,
                              bool summary_only) {
  const std::string corpus_roots = join_corpus_roots(roots);
  std::vector<CorpusCsvRow> rows;
  if (summary_only) {
    // With summary_only, the records are ignored, and the one row carries only the corpus cells.
    rows.push_back(CorpusCsvRow{corpus_roots, sample_rows, nullptr});
  } else {
    rows.reserve(records.size());
    for (const FixtureRecord& record : records) {
      rows.push_back(CorpusCsvRow{corpus_roots, sample_rows, &record});
    }
  }
  // Without rows (no records and no summary_only), the result is empty, with no header either.
  return render_csv_table(rows, corpus_csv_columns);
}

std::vector<std::filesystem::path> corpus_csv_output_paths(const std::filesystem::path& out) {
  // Listed in the order write_corpus_csv writes them.
  return {out, summary_path_for(out)};
}

WriteResult write_corpus_csv(std::vector<FixtureRecord> records, std::span<const std::string> roots,
                             std::uint64_t sample_rows, const CorpusSummary& summary,
                             bool summary_only, const std::optional<std::filesystem::path>& out) {
  const std::string table = render_corpus_csv(records, roots, sample_rows, summary_only);
  // The records are taken by value and cleared once the table text exists, so their contents are
  // released before the writes.
  records.clear();
  // The table is written first; if that fails, the function returns before writing any summary.
  if (auto written = write_document(table, out); !written) return written;
  // Writing to standard output leaves no path to put a summary beside, so none is written.
  if (!out) return {};
  return write_to_file(summary_path_for(*out), render_corpus_summary(summary, roots, sample_rows));
}

}  // namespace profiler
