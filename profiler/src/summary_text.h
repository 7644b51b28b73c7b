// The plain-text summaries written beside bulkgauge's output files: the structure summary of a
// CorpusSummary (25 lines), the name of a summary file ("{stem}_summary.txt" beside the output),
// the one-line cells of lists and maps joined with "|", and the line conventions that the scan
// summary shares ("key: value", megabytes in plain decimal). Pure functions; writing is the
// caller's task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "corpus_summary.h"
#include "discovery.h"
#include "structure_profile.h"

namespace profiler {

// The program name that stands in for an output stem that is missing or not valid UTF-8.
inline constexpr std::string_view kSummaryFallbackStem = "bulkgauge";

// Items "name=count" in list order, joined with "|"; nothing is escaped.
[[nodiscard]] std::string format_count_list(std::span<const NameCount> counts);
// Items "key=count" in ascending key order, joined with "|".
[[nodiscard]] std::string format_count_map(const CountMap& counts);
// Items "file_name:value@path" in list order, joined with "|".
[[nodiscard]] std::string format_top_list(std::span<const TopEntry> entries);

// round6(bytes / 1000000) in plain decimal, an integral value without point: 3, 0.000003, 0.
[[nodiscard]] std::string megabytes_text(std::uint64_t bytes);

// Title line, a line of "=" as long as the title (in characters), and an empty line.
void append_summary_title(std::string& out, std::string_view title);
// "key: value" and a line feed; an empty value leaves the line ending right after ": ".
void append_summary_line(std::string& out, std::string_view key, std::string_view value);

// The structure summary of a run, line by line as people read it.
[[nodiscard]] std::string render_corpus_summary(const CorpusSummary& summary,
                                                std::span<const std::string> roots,
                                                std::uint64_t sample_rows);

// The path with its final name component replaced by `name`, or with `name` appended as a new
// last component when the path has no final name.
[[nodiscard]] std::filesystem::path with_file_name(const std::filesystem::path& path,
                                                   std::string_view name);

// "{stem}_summary.txt" beside the output path; the stem is `bulkgauge` when the path has no
// file name or its stem is not valid UTF-8 (out/report.csv gives out/report_summary.txt).
[[nodiscard]] std::filesystem::path summary_path_for(const std::filesystem::path& output);

}  // namespace profiler
