#include "corpus_csv.h"

#include "format/csv.h"
#include "format/numbers.h"
#include "summary_text.h"

namespace profiler {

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

std::string join_corpus_roots(std::span<const std::string> roots) {
  std::string joined;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) joined += '|';
    joined += roots[i];
  }
  return joined;
}

CorpusCsvRow summary_only_csv_row(std::string_view corpus_roots, std::uint64_t sample_rows) {
  CorpusCsvRow row;
  row.corpus_roots = corpus_roots;
  row.corpus_sample_rows = sample_rows;
  return row;
}

CorpusCsvRow corpus_csv_row(const FixtureRecord& record, std::string_view corpus_roots,
                            std::uint64_t sample_rows) {
  CorpusCsvRow row = summary_only_csv_row(corpus_roots, sample_rows);
  row.path = record.path;
  row.file_name = record.file_name;
  row.source_group = record.source_group;
  row.status = record.outcome.status();
  row.size_megabytes = megabytes(record.size_bytes);

  StructureClasses classes;
  if (const StructureProfile* p = record.outcome.profile()) {
    row.table_name = p->table_name.value_or("");
    row.encoding = p->encoding.value_or("");
    row.compression = p->compression;
    row.row_count = p->row_count;
    row.column_count = p->column_count;
    row.row_len = p->row_len;
    row.page_size = p->page_size;
    row.page_count = p->page_count;

    const LogicalTypeCounts& t = p->logical_types;
    row.string_columns = t.string;
    row.integer_columns = t.integer;
    row.float_columns = t.float_;
    row.date_columns = t.date;
    row.datetime_columns = t.datetime;
    row.time_columns = t.time;
    row.bytes_columns = t.bytes;
    row.numeric_like_columns = t.numeric_like();

    row.string_width_sum = p->widths.string_width_sum;
    row.string_width_max = p->widths.string_width_max;
    row.numeric_width_sum = p->widths.numeric_width_sum;
    row.numeric_width_max = p->widths.numeric_width_max;

    const TemporalFormats& f = p->temporal_formats;
    row.date_format_columns = f.date_format_columns;
    row.datetime_format_columns = f.datetime_format_columns;
    row.time_format_columns = f.time_format_columns;
    row.date_formats = format_count_list(f.date_formats);
    row.datetime_formats = format_count_list(f.datetime_formats);
    row.time_formats = format_count_list(f.time_formats);

    const SampleStats& s = p->sample;
    row.rows_sampled = s.rows_sampled;
    row.string_cells = s.string_cells;
    row.empty_string_cells = s.empty_string_cells;
    row.empty_string_ratio = rounded_ratio(s.empty_string_cells, s.string_cells);
    row.ascii_string_cells = s.ascii_string_cells;
    row.ascii_ratio = rounded_ratio(s.ascii_string_cells, s.string_cells);
    row.non_ascii_string_cells = s.non_ascii_string_cells;
    row.avg_trimmed_string_len = rounded_ratio(s.total_trimmed_string_len, s.string_cells);
    row.max_trimmed_string_len = s.max_trimmed_string_len;
    row.numeric_like_cells = s.numeric_like_cells;
    row.null_numeric_like_cells = s.null_numeric_like_cells;
    row.missing_numeric_ratio = rounded_ratio(s.null_numeric_like_cells, s.numeric_like_cells);

    classes = structure_classes(*p);
    for (const std::string& tag : p->tags) {
      if (tag == "categorical-heavy") row.categorical_heavy = true;
    }
  } else {
    row.error = *record.outcome.error();
  }
  row.compression_class = classes.compression_class;
  row.encoding_class = classes.encoding_class;
  row.size_class = classes.size_class;
  row.width_class = classes.width_class;
  row.content_class = classes.content_class;
  return row;
}

std::vector<CorpusCsvRow> build_corpus_csv_rows(std::span<const FixtureRecord> records,
                                                std::span<const std::string> roots,
                                                std::uint64_t sample_rows, bool summary_only) {
  const std::string corpus_roots = join_corpus_roots(roots);
  std::vector<CorpusCsvRow> rows;
  if (summary_only) {
    rows.push_back(summary_only_csv_row(corpus_roots, sample_rows));
    return rows;
  }
  rows.reserve(records.size());
  for (const FixtureRecord& record : records) {
    rows.push_back(corpus_csv_row(record, corpus_roots, sample_rows));
  }
  return rows;
}

std::string render_corpus_csv(std::span<const CorpusCsvRow> rows) {
  CsvWriter csv(std::vector<std::string>(kCorpusCsvColumns.begin(), kCorpusCsvColumns.end()));
  for (const CorpusCsvRow& r : rows) {
    csv.field(r.corpus_roots);
    csv.field(r.corpus_sample_rows);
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
    csv.field(r.rows_sampled);
    csv.field(r.string_cells);
    csv.field(r.empty_string_cells);
    csv.field(r.empty_string_ratio);
    csv.field(r.ascii_string_cells);
    csv.field(r.ascii_ratio);
    csv.field(r.non_ascii_string_cells);
    csv.field(r.avg_trimmed_string_len);
    csv.field(r.max_trimmed_string_len);
    csv.field(r.numeric_like_cells);
    csv.field(r.null_numeric_like_cells);
    csv.field(r.missing_numeric_ratio);
    csv.field(r.compression_class);
    csv.field(r.encoding_class);
    csv.field(r.size_class);
    csv.field(r.width_class);
    csv.field(r.content_class);
    csv.field(r.categorical_heavy);
    csv.end_record();
  }
  return std::move(csv).finish();
}

std::vector<std::filesystem::path> corpus_csv_output_paths(const std::filesystem::path& out) {
  return {out, summary_path_for(out)};
}

WriteResult write_corpus_csv(std::vector<FixtureRecord> records, std::span<const std::string> roots,
                             std::uint64_t sample_rows, const CorpusSummary& summary,
                             bool summary_only, const std::optional<std::filesystem::path>& out) {
  const std::vector<CorpusCsvRow> rows =
      build_corpus_csv_rows(records, roots, sample_rows, summary_only);
  records.clear();
  if (auto written = write_document(render_corpus_csv(rows), out); !written) return written;
  if (!out) return {};
  return write_to_file(summary_path_for(*out), render_corpus_summary(summary, roots, sample_rows));
}

}  // namespace profiler
