/*
 * Builds the StructureProfile of one data set and supplies the class words that become its tags.
 * build_structure_profile copies the table facts, then makes one pass over the layout's columns.
 * That pass counts logical types, sums and maxes widths by kind, and tallies trimmed temporal
 * formats in a CountMap per kind. sorted_counts then turns each map into a ranked list. Last, the
 * tags are appended in a fixed order from the classifier functions, each a pure function of its
 * arguments.
 */
#include "structure_profile.h"

#include <sas7bdat/utf8.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace profiler {

namespace {

using sas7bdat::LogicalType;

// One MiB in bytes, the unit of the size-class thresholds.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// The double nearest to 0.7: exactly 7 of 10 columns reaches it.
constexpr double kHeavyShare = 0.7;

// Each of the seven LogicalType values has its own counter, which keeps the counts summing to the
// column count.
void count_type(LogicalTypeCounts& counts, LogicalType type) {
  switch (type) {
    case LogicalType::Integer:
      ++counts.integer;
      break;
    case LogicalType::Float:
      ++counts.float_;
      break;
    case LogicalType::String:
      ++counts.string;
      break;
    case LogicalType::Date:
      ++counts.date;
      break;
    case LogicalType::DateTime:
      ++counts.datetime;
      break;
    case LogicalType::Time:
      ++counts.time;
      break;
    case LogicalType::Bytes:
      ++counts.bytes;
      break;
  }
}

bool is_utf8_name(const std::optional<std::string>& encoding) {
  // The match is exact and case-sensitive, so "utf-8" or "UTF8" is classed as legacy.
  return encoding.has_value() && *encoding == "UTF-8";
}

}  // namespace

bool name_count_before(const NameCount& a, const NameCount& b) {
  if (a.count != b.count) return a.count > b.count;
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  return a.name < b.name;
}

// Keys are unique, so ties in count are always settled by name. For example, {"DATE9.":2,
// "YYMMDD10.":5} gives YYMMDD10. first. The map is left empty.
std::vector<NameCount> sorted_counts(CountMap&& counts) {
  std::vector<NameCount> list;
  list.reserve(counts.size());
  while (!counts.empty()) {
    auto node = counts.extract(counts.begin());
    list.push_back(NameCount{std::move(node.key()), node.mapped()});
  }
  std::stable_sort(list.begin(), list.end(), name_count_before);
  return list;
}

std::string_view encoding_tag(const std::optional<std::string>& encoding) {
  if (!encoding.has_value()) return "encoding-unknown";
  return is_utf8_name(encoding) ? "utf8" : "legacy-encoding";
}

std::string_view encoding_class(const std::optional<std::string>& encoding) {
  if (!encoding.has_value()) return "unknown";
  return is_utf8_name(encoding) ? "utf8" : "legacy";
}

std::string_view size_class(std::uint32_t page_size, std::uint64_t page_count) {
  std::uint64_t page_bytes = 0;
  // For example, 4096 × 300 = 1,228,800 bytes, which is at least 1 MiB and so "small". A product
  // that overflows 64 bits goes straight to "huge".
  if (__builtin_mul_overflow(std::uint64_t{page_size}, page_count, &page_bytes)) return "huge";
  if (page_bytes < kMiB) return "tiny";
  if (page_bytes < 16 * kMiB) return "small";
  if (page_bytes < 256 * kMiB) return "medium";
  if (page_bytes < 1024 * kMiB) return "large";
  return "huge";
}

std::string_view width_class(std::uint64_t column_count, std::uint32_t row_len) {
  // The tests run widest first, so the wide rules win over narrow. 10 columns with row_len 300 is
  // "wide"; 20 columns with row_len 60 is "medium", since narrow needs both limits.
  if (column_count >= 1025 || row_len >= 4097) return "ultra-wide";
  if (column_count >= 65 || row_len >= 257) return "wide";
  if (column_count <= 16 && row_len <= 64) return "narrow";
  return "medium";
}

std::string_view content_class(const LogicalTypeCounts& counts, std::uint64_t column_count) {
  if (column_count == 0) return "empty";
  const auto columns = static_cast<double>(column_count);
  // Bytes columns count as string-like, and the string test runs first. For example, 7 string-like
  // columns of 10 gives 0.7, which is "string-heavy".
  if (static_cast<double>(counts.string_like()) / columns >= kHeavyShare) return "string-heavy";
  if (static_cast<double>(counts.numeric_like()) / columns >= kHeavyShare) return "numeric-heavy";
  return "mixed";
}

std::string_view tier_tag(std::uint64_t page_count, std::uint64_t row_count,
                          std::uint64_t column_count) {
  // For example, 100 pages, 500 rows and 5 columns is "benchmark-standard".
  if (page_count >= 4096 || column_count >= 1024) return "benchmark-macro";
  if (page_count >= 64 || row_count >= 10000 || column_count >= 16) return "benchmark-standard";
  return "correctness-only";
}

bool is_categorical_heavy(const LogicalTypeCounts& counts, const SampleStats& sample) {
  // For example, 5 String against 2 Integer plus 1 Float passes this test. Then 10 sampled cells
  // totalling 30 trimmed bytes average 3.0, which is categorical-heavy.
  if (counts.string <= counts.integer + counts.float_) return false;
  if (sample.string_cells == 0) return true;
  const double average = static_cast<double>(sample.total_trimmed_string_len) /
                         static_cast<double>(sample.string_cells);
  return average <= 4.0;
}

StructureProfile build_structure_profile(const sas7bdat::DatasetMetadata& metadata,
                                         const sas7bdat::DatasetLayout& layout,
                                         const SampleStats& sample) {
  StructureProfile profile;
  profile.table_name = metadata.table_name;
  profile.encoding = metadata.encoding;
  profile.compression = std::string(sas7bdat::compression_name(metadata.compression));
  profile.row_count = metadata.row_count;
  // The column count comes from the layout, not the metadata, so it matches the columns counted
  // below.
  profile.column_count = layout.columns.size();
  profile.row_len = metadata.row_len;
  profile.page_size = metadata.page_size;
  profile.page_count = metadata.page_count;
  profile.sample = sample;

  CountMap date_formats;
  CountMap datetime_formats;
  CountMap time_formats;
  TemporalFormats& temporal = profile.temporal_formats;
  WidthStats& widths = profile.widths;
  for (const sas7bdat::ColumnInfo& column : layout.columns) {
    count_type(profile.logical_types, column.logical_type);

    // A type that is neither numeric-like nor string-like adds to no width figure.
    if (sas7bdat::is_numeric_like(column.logical_type)) {
      widths.numeric_width_sum += column.width;
      widths.numeric_width_max = std::max(widths.numeric_width_max, column.width);
    } else if (sas7bdat::is_string_like(column.logical_type)) {
      widths.string_width_sum += column.width;
      widths.string_width_max = std::max(widths.string_width_max, column.width);
    }

    // Types and widths are already counted by this point, so a column without a format still
    // counts there.
    if (!column.format.has_value()) continue;
    CountMap* formats = nullptr;
    std::uint64_t* format_columns = nullptr;
    switch (column.logical_type) {
      case LogicalType::Date:
        formats = &date_formats;
        format_columns = &temporal.date_format_columns;
        break;
      case LogicalType::DateTime:
        formats = &datetime_formats;
        format_columns = &temporal.datetime_format_columns;
        break;
      case LogicalType::Time:
        formats = &time_formats;
        format_columns = &temporal.time_format_columns;
        break;
      default:
        continue;
    }
    const std::string_view trimmed = sas7bdat::trim_unicode_white_space(*column.format);
    // Blank formats are skipped before the counter is raised, so each format_columns equals the
    // sum of its list's counts.
    if (trimmed.empty()) continue;
    ++*format_columns;
    // try_emplace inserts 0 only for a new key; a repeated format raises its existing count.
    auto it = formats->try_emplace(std::string(trimmed), 0).first;
    ++it->second;
  }
  temporal.date_formats = sorted_counts(std::move(date_formats));
  temporal.datetime_formats = sorted_counts(std::move(datetime_formats));
  temporal.time_formats = sorted_counts(std::move(time_formats));

  const std::uint64_t columns = profile.column_count;
  std::vector<std::string>& tags = profile.tags;
  // At most eight tags: seven always, plus the optional "categorical-heavy".
  tags.reserve(8);
  tags.push_back(profile.compression);
  tags.emplace_back(encoding_tag(metadata.encoding));
  tags.emplace_back(size_class(metadata.page_size, metadata.page_count));
  tags.emplace_back(width_class(columns, metadata.row_len));
  tags.emplace_back(content_class(profile.logical_types, columns));
  if (is_categorical_heavy(profile.logical_types, sample)) tags.emplace_back("categorical-heavy");
  // "empty" here means zero rows, separate from content_class's "empty" for zero columns.
  tags.emplace_back(metadata.row_count > 0 ? "correctness" : "empty");
  tags.emplace_back(tier_tag(metadata.page_count, metadata.row_count, columns));
  return profile;
}

}  // namespace profiler
