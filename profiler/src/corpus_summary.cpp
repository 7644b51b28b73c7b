/*
 * Builds the corpus summary in one pass over the records. Every record adds to the file count, the
 * total size and the size top list. Only profiled records add to row, column and cell totals, to
 * the compression, encoding and tag counts, and to the other three top lists. Totals saturate at
 * the 64-bit maximum instead of wrapping. top_entries then sorts only the first kTopEntries
 * candidates of each list and copies them out.
 */
#include "corpus_summary.h"

#include <sas7bdat/visit.h>

#include <algorithm>

namespace profiler {

namespace {

using sas7bdat::saturating_add;

// The order of the top lists: larger values first, equal values by path in byte order
// (std::string compares through char_traits<char>, i.e. as unsigned bytes).
int top_order(std::uint64_t a_value, const std::string& a_path, std::uint64_t b_value,
              const std::string& b_path) {
  // Returns a negative value when a comes first: for values 5 and 3, the 5 sorts ahead whatever
  // the paths.
  if (a_value != b_value) return a_value > b_value ? -1 : 1;
  return a_path.compare(b_path);
}

// A record's value for one top list.
struct TopCandidate {
  std::uint64_t value = 0;
  std::size_t record = 0;
};

// The first kTopEntries candidates in top_entry_before order, ties in record order (as a stable
// sort of every entry would leave them), as entries: only those are copied.
std::vector<TopEntry> top_entries(std::span<const FixtureRecord> records,
                                  std::vector<TopCandidate>& candidates) {
  // With fewer than kTopEntries candidates, all of them are kept.
  const std::size_t n = std::min(candidates.size(), kTopEntries);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n),
                    candidates.end(), [&](const TopCandidate& a, const TopCandidate& b) {
                      const int order = top_order(a.value, records[a.record].path, b.value,
                                                  records[b.record].path);
                      // partial_sort is not stable, so equal values with equal paths fall back to
                      // the record index, which keeps the input order.
                      return order != 0 ? order < 0 : a.record < b.record;
                    });
  std::vector<TopEntry> top;
  top.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FixtureRecord& record = records[candidates[i].record];
    top.push_back({record.path, record.file_name, candidates[i].value});
  }
  return top;
}

}  // namespace

bool top_entry_before(const TopEntry& a, const TopEntry& b) {
  return top_order(a.value, a.path, b.value, b.path) < 0;
}

// Returns the name of the last directory in the path. "data/x/f" gives "source:x", "x/f" gives
// "source:x", "/f" gives "source:", and a path without '/' gives none.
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
  // Counts every record, failed ones included.
  s.discovered_files = records.size();
  std::vector<TopCandidate> by_size, by_rows, by_columns, by_string_columns;
  by_size.reserve(records.size());
  by_rows.reserve(records.size());
  by_columns.reserve(records.size());
  by_string_columns.reserve(records.size());
  for (std::size_t index = 0; index < records.size(); ++index) {
    const FixtureRecord& record = records[index];
    // Failed records still add their size, so the size total covers every discovered file.
    saturating_add(s.total_size_bytes, record.size_bytes);
    by_size.push_back({record.size_bytes, index});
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
    // A profile with no encoding is counted under "unknown".
    s.encoding_counts[profile->encoding.value_or("unknown")] += 1;
    for (const std::string& tag : profile->tags) s.tag_counts[tag] += 1;
    // The source tag is counted in tag_counts together with the profile's own tags.
    if (auto source = source_tag_for(record.path)) s.tag_counts[*source] += 1;
    by_rows.push_back({profile->row_count, index});
    by_columns.push_back({profile->column_count, index});
    by_string_columns.push_back({profile->logical_types.string, index});
  }
  s.top_by_size_bytes = top_entries(records, by_size);
  s.top_by_row_count = top_entries(records, by_rows);
  s.top_by_column_count = top_entries(records, by_columns);
  s.top_by_string_columns = top_entries(records, by_string_columns);
  return s;
}

}  // namespace profiler
