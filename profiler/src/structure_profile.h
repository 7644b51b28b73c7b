// The structural description of one data set: table facts, column counts by logical type,
// widths, temporal formats, sampled cell statistics and the classification tags. Built from
// the reader's metadata and layout plus caller-filled sample counters; pure and infallible.
#pragma once

#include <sas7bdat/dataset.h>
#include <sas7bdat/layout.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace profiler {

// Counters of sampled cells. A fresh record is all zeros; ascii_string_cells and
// non_ascii_string_cells add up to string_cells.
struct SampleStats {
  std::uint64_t rows_sampled = 0;
  std::uint64_t string_cells = 0;
  std::uint64_t empty_string_cells = 0;
  std::uint64_t ascii_string_cells = 0;
  std::uint64_t non_ascii_string_cells = 0;
  std::uint64_t total_trimmed_string_len = 0;
  std::uint64_t max_trimmed_string_len = 0;
  std::uint64_t numeric_like_cells = 0;
  std::uint64_t null_numeric_like_cells = 0;
  friend bool operator==(const SampleStats&, const SampleStats&) = default;
};

// Columns per logical type; the seven counts add up to the column count. `float` is a keyword,
// so that count is `float_` (its document key stays "float").
struct LogicalTypeCounts {
  std::uint64_t string = 0;
  std::uint64_t integer = 0;
  std::uint64_t float_ = 0;
  std::uint64_t date = 0;
  std::uint64_t datetime = 0;
  std::uint64_t time = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const LogicalTypeCounts&, const LogicalTypeCounts&) = default;

  [[nodiscard]] std::uint64_t string_like() const { return string + bytes; }
  [[nodiscard]] std::uint64_t numeric_like() const {
    return integer + float_ + date + datetime + time;
  }
};

// Declared widths of the string-like (String, Bytes) and numeric-like columns; a maximum is 0
// when there is no column of its kind.
struct WidthStats {
  std::uint64_t string_width_sum = 0;
  std::uint32_t string_width_max = 0;
  std::uint64_t numeric_width_sum = 0;
  std::uint32_t numeric_width_max = 0;
  friend bool operator==(const WidthStats&, const WidthStats&) = default;
};

// A text with a count. Lists of them are in name-count order: count descending, then name
// ascending by bytes.
struct NameCount {
  std::string name;
  std::uint64_t count = 0;
  friend bool operator==(const NameCount&, const NameCount&) = default;
};

// Formats of the Date, DateTime and Time columns, trimmed of Unicode white space; columns whose
// trimmed format is empty or absent are not counted.
struct TemporalFormats {
  std::uint64_t date_format_columns = 0;
  std::uint64_t datetime_format_columns = 0;
  std::uint64_t time_format_columns = 0;
  std::vector<NameCount> date_formats;
  std::vector<NameCount> datetime_formats;
  std::vector<NameCount> time_formats;
  friend bool operator==(const TemporalFormats&, const TemporalFormats&) = default;
};

struct StructureProfile {
  std::optional<std::string> table_name;
  std::optional<std::string> encoding;
  std::string compression;
  std::uint64_t row_count = 0;
  std::uint64_t column_count = 0;
  std::uint32_t row_len = 0;
  std::uint32_t page_size = 0;
  std::uint64_t page_count = 0;
  LogicalTypeCounts logical_types;
  WidthStats widths;
  TemporalFormats temporal_formats;
  SampleStats sample;
  // Seven or eight tags: compression word, encoding tag, size class, width class, content
  // class, optionally "categorical-heavy", "correctness" or "empty", tier.
  std::vector<std::string> tags;
  friend bool operator==(const StructureProfile&, const StructureProfile&) = default;
};

// An ordered map from text to count, keys in ascending byte order.
using CountMap = std::map<std::string, std::uint64_t>;

[[nodiscard]] StructureProfile build_structure_profile(const sas7bdat::DatasetMetadata& metadata,
                                                       const sas7bdat::DatasetLayout& layout,
                                                       const SampleStats& sample);

// One entry per key, in name-count order; the keys are moved out of the map.
[[nodiscard]] std::vector<NameCount> sorted_counts(CountMap&& counts);

// Name-count order: true when a sorts before b.
[[nodiscard]] bool name_count_before(const NameCount& a, const NameCount& b);

// Class words. The size, width and content words are both tags and the structural table's
// class columns; the encoding has a tag word and a separate table word.

// "encoding-unknown" without a name, "utf8" for exactly "UTF-8", else "legacy-encoding".
[[nodiscard]] std::string_view encoding_tag(const std::optional<std::string>& encoding);
// "unknown" without a name, "utf8" for exactly "UTF-8", else "legacy".
[[nodiscard]] std::string_view encoding_class(const std::optional<std::string>& encoding);
// From page_size × page_count: "tiny" < 1 MiB ≤ "small" < 16 MiB ≤ "medium" < 256 MiB ≤ "large"
// < 1 GiB ≤ "huge"; a product beyond 64 bits is "huge".
[[nodiscard]] std::string_view size_class(std::uint32_t page_size, std::uint64_t page_count);
// "ultra-wide", "wide", "medium" or "narrow" from the column count and the row length.
[[nodiscard]] std::string_view width_class(std::uint64_t column_count, std::uint32_t row_len);
// "empty" without columns, else "string-heavy", "numeric-heavy" or "mixed" by the 0.7 share.
[[nodiscard]] std::string_view content_class(const LogicalTypeCounts& counts,
                                             std::uint64_t column_count);
// "benchmark-macro", "benchmark-standard" or "correctness-only".
[[nodiscard]] std::string_view tier_tag(std::uint64_t page_count, std::uint64_t row_count,
                                        std::uint64_t column_count);
// More String columns (Bytes excluded) than Integer plus Float ones, and an average trimmed
// sampled string length of at most 4 (or no sampled string cells).
[[nodiscard]] bool is_categorical_heavy(const LogicalTypeCounts& counts, const SampleStats& sample);

}  // namespace profiler
