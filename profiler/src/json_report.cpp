/*
 * Renders fixture records, corpus summaries, count maps and top lists through one JsonWriter, and
 * builds the two report documents from them. Helpers that take a key write a whole member into the
 * object already open; write_fixture and write_corpus_summary write a bare value, so their callers
 * write the key first. The corpus report can take fixtures rendered beforehand by render_fixture
 * at kCorpusFixtureDepth and paste them in with raw_value, which works only because that depth is
 * exactly where the "fixtures" array puts them. write_json_report lends its vectors to a
 * CorpusReport, renders it, and passes the text to write_json_document.
 */
#include "json_report.h"

#include <cassert>
#include <string>
#include <utility>
#include <vector>

namespace profiler {

namespace {

// A non-empty `rendered` replaces the records entirely; with both empty the member is "fixtures":
// [].
void write_fixtures(JsonWriter& json, std::span<const FixtureRecord> fixtures,
                    std::span<const std::string> rendered = {}) {
  json.key("fixtures");
  json.begin_array();
  if (!rendered.empty()) {
    // Here the top-level object and the "fixtures" array are open, so depth() is 2. raw_value
    // inserts text unchanged, so a text rendered at any other depth would come out with the wrong
    // indentation.
    assert(rendered.size() == fixtures.size() && json.depth() == kCorpusFixtureDepth);
    for (const std::string& fixture : rendered) json.raw_value(fixture);
  } else {
    for (const FixtureRecord& record : fixtures) write_fixture(json, record);
  }
  json.end_array();
}

void write_roots(JsonWriter& json, std::span<const std::string> roots) {
  json.key("roots");
  json.begin_array();
  for (const std::string& root : roots) json.value(root);
  json.end_array();
}

void write_sample_stats(JsonWriter& json, const SampleStats& s) {
  json.key("sample");
  json.begin_object();
  json.member("rows_sampled", s.rows_sampled);
  json.member("string_cells", s.string_cells);
  json.member("empty_string_cells", s.empty_string_cells);
  json.member("ascii_string_cells", s.ascii_string_cells);
  json.member("non_ascii_string_cells", s.non_ascii_string_cells);
  json.member("total_trimmed_string_len", s.total_trimmed_string_len);
  json.member("max_trimmed_string_len", s.max_trimmed_string_len);
  json.member("numeric_like_cells", s.numeric_like_cells);
  json.member("null_numeric_like_cells", s.null_numeric_like_cells);
  json.end_object();
}

}  // namespace

// Members follow the map's iteration order. An empty map gives "{}".
void write_count_map(JsonWriter& json, std::string_view key, const CountMap& counts) {
  json.key(key);
  json.begin_object();
  for (const auto& [name, count] : counts) json.member(name, count);
  json.end_object();
}

void write_name_counts(JsonWriter& json, std::string_view key, std::span<const NameCount> counts) {
  json.key(key);
  json.begin_array();
  for (const NameCount& entry : counts) {
    json.begin_object();
    json.member("name", entry.name);
    json.member("count", entry.count);
    json.end_object();
  }
  json.end_array();
}

void write_top_entries(JsonWriter& json, std::string_view key, std::span<const TopEntry> entries) {
  json.key(key);
  json.begin_array();
  for (const TopEntry& entry : entries) {
    json.begin_object();
    json.member("path", entry.path);
    json.member("file_name", entry.file_name);
    json.member("value", entry.value);
    json.end_object();
  }
  json.end_array();
}

// Opens and closes no object of its own, so the caller must have one open; write_fixture opens it
// just before.
void write_structure_profile_members(JsonWriter& json, const StructureProfile& p) {
  json.member("table_name", p.table_name);
  json.member("encoding", p.encoding);
  json.member("compression", p.compression);
  json.member("row_count", p.row_count);
  json.member("column_count", p.column_count);
  json.member("row_len", p.row_len);
  json.member("page_size", p.page_size);
  json.member("page_count", p.page_count);

  const LogicalTypeCounts& t = p.logical_types;
  json.key("logical_types");
  json.begin_object();
  json.member("string", t.string);
  json.member("integer", t.integer);
  json.member("float", t.float_);
  json.member("date", t.date);
  json.member("datetime", t.datetime);
  json.member("time", t.time);
  json.member("bytes", t.bytes);
  json.end_object();

  const WidthStats& w = p.widths;
  json.key("widths");
  json.begin_object();
  json.member("string_width_sum", w.string_width_sum);
  json.member("string_width_max", w.string_width_max);
  json.member("numeric_width_sum", w.numeric_width_sum);
  json.member("numeric_width_max", w.numeric_width_max);
  json.end_object();

  const TemporalFormats& f = p.temporal_formats;
  json.key("temporal_formats");
  json.begin_object();
  json.member("date_format_columns", f.date_format_columns);
  json.member("datetime_format_columns", f.datetime_format_columns);
  json.member("time_format_columns", f.time_format_columns);
  write_name_counts(json, "date_formats", f.date_formats);
  write_name_counts(json, "datetime_formats", f.datetime_formats);
  write_name_counts(json, "time_formats", f.time_formats);
  json.end_object();

  write_sample_stats(json, p.sample);
  json.member("tags", p.tags);
}

// The caller must have written a key already if an object is open; inside an array no key is
// needed.
void write_fixture(JsonWriter& json, const FixtureRecord& record) {
  json.begin_object();
  json.member("path", record.path);
  json.member("file_name", record.file_name);
  json.member("source_group", record.source_group);
  json.member("size_bytes", record.size_bytes);
  json.member("status", record.outcome.status());
  // A fixture without a profile must carry an error, because the branch below dereferences it
  // unchecked; the object then ends right after "status" and "error".
  if (const StructureProfile* profile = record.outcome.profile()) {
    write_structure_profile_members(json, *profile);
  } else {
    json.member("error", *record.outcome.error());
  }
  json.end_object();
}

void write_corpus_summary(JsonWriter& json, const CorpusSummary& s) {
  json.begin_object();
  json.member("discovered_files", s.discovered_files);
  json.member("profiled_files", s.profiled_files);
  json.member("failed_files", s.failed_files);
  json.member("total_size_bytes", s.total_size_bytes);
  json.member("total_rows", s.total_rows);
  json.member("total_columns", s.total_columns);
  json.member("total_string_columns", s.total_string_columns);
  json.member("total_numeric_like_columns", s.total_numeric_like_columns);
  json.member("total_sampled_string_cells", s.total_sampled_string_cells);
  json.member("total_sampled_empty_string_cells", s.total_sampled_empty_string_cells);
  json.member("total_sampled_ascii_string_cells", s.total_sampled_ascii_string_cells);
  write_count_map(json, "compression_counts", s.compression_counts);
  write_count_map(json, "encoding_counts", s.encoding_counts);
  write_count_map(json, "tag_counts", s.tag_counts);
  write_top_entries(json, "top_by_size_bytes", s.top_by_size_bytes);
  write_top_entries(json, "top_by_row_count", s.top_by_row_count);
  write_top_entries(json, "top_by_column_count", s.top_by_column_count);
  write_top_entries(json, "top_by_string_columns", s.top_by_string_columns);
  json.end_object();
}

std::string render_corpus_report(const CorpusReport& report) {
  // Room for the rendered fixtures (each with its separator and indentation) and the rest, so
  // that the document is not copied over and over as it grows.
  std::size_t reserve = 65536;
  for (const std::string& fixture : report.rendered_fixtures) {
    // Each pasted fixture needs its own bytes, 2 more for its separator and line break, and 2
    // spaces per level of indentation: a 1000-byte fixture adds 1000 + 2 + 4 = 1006.
    reserve += fixture.size() + 2 + 2 * kCorpusFixtureDepth;
  }
  JsonWriter json(reserve);
  json.begin_object();
  write_roots(json, report.roots);
  json.member("sample_rows", report.sample_rows);
  json.key("summary");
  // summary is dereferenced without a check, so a CorpusReport must point it at a summary.
  write_corpus_summary(json, *report.summary);
  write_fixtures(json, report.fixtures, report.rendered_fixtures);
  json.end_object();
  return std::move(json).finish();
}

// No summary member, and fixtures are always rendered here; the writer starts from its default
// buffer and grows as needed.
std::string render_catalog_report(const CatalogReport& report) {
  JsonWriter json;
  json.begin_object();
  write_roots(json, report.roots);
  json.member("sample_rows", report.sample_rows);
  write_fixtures(json, report.fixtures);
  json.end_object();
  return std::move(json).finish();
}

std::string render_fixture(const FixtureRecord& record, std::size_t depth) {
  // The depth makes the fixture's inner lines carry the indentation they will have once pasted
  // with raw_value.
  JsonWriter json(4096, depth);
  write_fixture(json, record);
  return std::move(json).finish();
}

WriteResult write_json_report(std::vector<FixtureRecord> records,
                              std::span<const std::string> roots, std::uint64_t sample_rows,
                              const CorpusSummary& summary, bool summary_only,
                              const std::optional<std::filesystem::path>& out,
                              std::vector<std::string> rendered) {
  CorpusReport report;
  report.roots = roots;
  report.sample_rows = sample_rows;
  report.summary = &summary;
  // With summary_only both spans stay empty, so even a non-empty `rendered` is ignored and the
  // array is empty.
  if (!summary_only) {
    report.fixtures = records;
    report.rendered_fixtures = rendered;
  }
  // report.fixtures and report.rendered_fixtures point into `records` and `rendered`, so the
  // document has to be rendered while both are still intact.
  const std::string document = render_corpus_report(report);
  // Destroying the records frees what they own before the write starts. After this point `report`
  // must not read the fixtures again.
  records.clear();
  return write_json_document(document, out);
}

}  // namespace profiler
