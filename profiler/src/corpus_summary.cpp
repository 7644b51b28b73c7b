#include "corpus_summary.h"

#include <sas7bdat/visit.h>

#include <algorithm>

namespace profiler {

namespace {

using sas7bdat::saturating_add;

void stable_top(std::vector<TopEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), top_entry_before);
  if (entries.size() > kTopEntries) entries.resize(kTopEntries);
}

}  // namespace

bool top_entry_before(const TopEntry& a, const TopEntry& b) {
  if (a.value != b.value) return a.value > b.value;
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  return a.path < b.path;
}

std::optional<std::string> source_tag_for(std::string_view path_text) {
  const std::size_t last = path_text.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::size_t before = path_text.rfind('/', last == 0 ? std::string_view::npos : last - 1);
  const std::size_t start = (last == 0 || before == std::string_view::npos) ? 0 : before + 1;
  std::string key = "source:";
  key.append(path_text.substr(start, last - start));
  return key;
}

CorpusSummary summarize_corpus(std::span<const FixtureRecord> records) {
  CorpusSummary s;
  s.discovered_files = records.size();
  s.top_by_size_bytes.reserve(records.size());
  for (const FixtureRecord& record : records) {
    saturating_add(s.total_size_bytes, record.size_bytes);
    s.top_by_size_bytes.push_back({record.path, record.file_name, record.size_bytes});
    const StructureProfile* profile = record.outcome.profile();
    if (profile == nullptr) {
      s.failed_files += 1;
      continue;
    }
    s.profiled_files += 1;
    saturating_add(s.total_rows, profile->row_count);
    saturating_add(s.total_columns, profile->column_count);
    saturating_add(s.total_string_columns, profile->logical_types.string);
    saturating_add(s.total_numeric_like_columns, profile->logical_types.numeric_like());
    saturating_add(s.total_sampled_string_cells, profile->sample.string_cells);
    saturating_add(s.total_sampled_empty_string_cells, profile->sample.empty_string_cells);
    saturating_add(s.total_sampled_ascii_string_cells, profile->sample.ascii_string_cells);
    s.compression_counts[profile->compression] += 1;
    s.encoding_counts[profile->encoding.value_or("unknown")] += 1;
    for (const std::string& tag : profile->tags) s.tag_counts[tag] += 1;
    if (auto source = source_tag_for(record.path)) s.tag_counts[*source] += 1;
    s.top_by_row_count.push_back({record.path, record.file_name, profile->row_count});
    s.top_by_column_count.push_back({record.path, record.file_name, profile->column_count});
    s.top_by_string_columns.push_back(
        {record.path, record.file_name, profile->logical_types.string});
  }
  stable_top(s.top_by_size_bytes);
  stable_top(s.top_by_row_count);
  stable_top(s.top_by_column_count);
  stable_top(s.top_by_string_columns);
  return s;
}

}  // namespace profiler
