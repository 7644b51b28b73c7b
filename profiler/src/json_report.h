// The JSON form of fixture records (profile members inline after "status", or "error" for a
// failed file), corpus summaries, count maps and top lists, and the two documents built from
// them: bulkgauge's CorpusReport and listgauge's CatalogReport. Members are written in their
// fixed order and never omitted; absent values are null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_summary.h"
#include "fixture_record.h"
#include "format/json.h"
#include "format/output.h"
#include "structure_profile.h"

namespace profiler {

// bulkgauge's structure-run document; every part is borrowed.
struct CorpusReport {
  std::span<const std::string> roots;
  std::uint64_t sample_rows = 0;
  const CorpusSummary* summary = nullptr;  // required
  std::span<const FixtureRecord> fixtures;
  // When not empty, the fixtures already rendered (render_fixture at kCorpusFixtureDepth), one per
  // fixture in the same order, placed as they are instead of being rendered again.
  std::span<const std::string> rendered_fixtures = {};
};

// The depth of the structure-run document's fixtures: inside its object and its "fixtures" array.
inline constexpr std::size_t kCorpusFixtureDepth = 2;

// listgauge's document; every part is borrowed.
struct CatalogReport {
  std::span<const std::string> roots;
  std::uint64_t sample_rows = 0;
  std::span<const FixtureRecord> fixtures;
};

// The pretty-printed documents, without trailing line feed.
[[nodiscard]] std::string render_corpus_report(const CorpusReport& report);
[[nodiscard]] std::string render_catalog_report(const CatalogReport& report);

// Writes the CorpusReport of a structure run to standard output (followed by one line feed) or
// to the file `out` (created or truncated, no trailing line feed). With summary_only the
// "fixtures" array is empty. `rendered` is empty or holds the records already rendered (see
// CorpusReport). Failures are the operating system's error text.
[[nodiscard]] WriteResult write_json_report(std::vector<FixtureRecord> records,
                                            std::span<const std::string> roots,
                                            std::uint64_t sample_rows, const CorpusSummary& summary,
                                            bool summary_only,
                                            const std::optional<std::filesystem::path>& out,
                                            std::vector<std::string> rendered = {});

// One fixture object rendered apart, as it stands `depth` levels deep in a document.
[[nodiscard]] std::string render_fixture(const FixtureRecord& record, std::size_t depth);

// One fixture object as the value in the current position of the writer.
void write_fixture(JsonWriter& json, const FixtureRecord& record);
// The members of a profile, from "table_name" to "tags", into the current object.
void write_structure_profile_members(JsonWriter& json, const StructureProfile& profile);
// The summary object as the value in the current position of the writer.
void write_corpus_summary(JsonWriter& json, const CorpusSummary& summary);
// A member whose value is an object of the map's keys (ascending bytes) and counts.
void write_count_map(JsonWriter& json, std::string_view key, const CountMap& counts);
// A member whose value is an array of {"name", "count"} objects, in list order.
void write_name_counts(JsonWriter& json, std::string_view key, std::span<const NameCount> counts);
// A member whose value is an array of {"path", "file_name", "value"} objects, in list order.
void write_top_entries(JsonWriter& json, std::string_view key, std::span<const TopEntry> entries);

}  // namespace profiler
