/*
 * Builds the plain-text pieces of a run summary and the path of the summary file. join_cells turns
 * lists and maps into one "|"-separated cell, and render_corpus_summary lays out the title and the
 * "key: value" lines with append_summary_title and append_summary_line, using blank lines between
 * groups. summary_path_for picks a stem, and with_file_name puts the resulting file name in place
 * of the output path's final name. Paths are edited as strings on their native form, with '/' as
 * the only separator.
 */
#include "summary_text.h"

#include <sas7bdat/utf8.h>

#include "discovery.h"
#include "format/numbers.h"

namespace profiler {

namespace {

// The only separator the path edits below recognise; they work on the native string, not on path
// components.
constexpr char kSeparator = '/';

// Counts the characters of valid UTF-8 text (its bytes that do not continue a sequence).
std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx are skipped: "Café" has five bytes (C3 A9 for é) and counts 4,
  // since 0xA9 & 0xC0 is 0x80.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The separator goes before every item but the first, so an empty range gives an empty string;
// items are not escaped, so an item holding '|' cannot be told apart from two items.
template <typename Range, typename AppendItem>
std::string join_cells(const Range& items, AppendItem append_item) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += '|';
    first = false;
    append_item(out, item);
  }
  return out;
}

// Where the final name of a path text ends once trailing separators and "." pieces are dropped.
std::size_t trimmed_end(std::string_view s) {
  std::size_t end = s.size();
  for (;;) {
    // end > 1 keeps a lone leading separator, so "/" keeps its root. Trace of "a/b/./": end goes 6
    // to 5 (trailing '/'), then to 3 (the "/." piece), and stops at 'b', so the name ends at 3.
    if (end > 1 && s[end - 1] == kSeparator) {
      --end;
    } else if (end > 2 && s[end - 1] == '.' && s[end - 2] == kSeparator) {
      end -= 2;
    } else {
      return end;
    }
  }
}

}  // namespace

std::string format_count_list(std::span<const NameCount> counts) {
  return join_cells(counts, [](std::string& out, const NameCount& c) {
    out += c.name;
    out += '=';
    append_unsigned(out, c.count);
  });
}

std::string format_count_map(const CountMap& counts) {
  return join_cells(counts, [](std::string& out, const auto& entry) {
    out += entry.first;
    out += '=';
    append_unsigned(out, entry.second);
  });
}

std::string format_top_list(std::span<const TopEntry> entries) {
  return join_cells(entries, [](std::string& out, const TopEntry& e) {
    out += e.file_name;
    out += ':';
    append_unsigned(out, e.value);
    out += '@';
    out += e.path;
  });
}

std::string megabytes_text(std::uint64_t bytes) { return plain_double(megabytes(bytes)); }

void append_summary_title(std::string& out, std::string_view title) {
  out += title;
  out += '\n';
  // Counting characters rather than bytes makes the underline as wide as a non-ASCII title looks.
  out.append(character_count(title), '=');
  out += "\n\n";
}

void append_summary_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  out += value;
  out += '\n';
}

std::string render_corpus_summary(const CorpusSummary& s, std::span<const std::string> roots,
                                  std::uint64_t sample_rows) {
  // Formats counts through append_unsigned, the same helper the count and top lists use.
  auto number = [](std::uint64_t v) {
    std::string text;
    append_unsigned(text, v);
    return text;
  };
  // Roots are joined with ", " in the order given; no roots leaves the value empty.
  std::string roots_text;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) roots_text += ", ";
    roots_text += roots[i];
  }

  std::string out;
  append_summary_title(out, "Bulkgauge Summary");
  append_summary_line(out, "roots", roots_text);
  append_summary_line(out, "sample_rows", number(sample_rows));
  append_summary_line(out, "discovered_files", number(s.discovered_files));
  append_summary_line(out, "profiled_files", number(s.profiled_files));
  append_summary_line(out, "failed_files", number(s.failed_files));
  append_summary_line(out, "total_size_megabytes", megabytes_text(s.total_size_bytes));
  append_summary_line(out, "total_rows", number(s.total_rows));
  append_summary_line(out, "total_columns", number(s.total_columns));
  append_summary_line(out, "total_string_columns", number(s.total_string_columns));
  append_summary_line(out, "total_numeric_like_columns", number(s.total_numeric_like_columns));
  append_summary_line(out, "total_sampled_string_cells", number(s.total_sampled_string_cells));
  append_summary_line(out, "total_sampled_empty_string_cells",
                      number(s.total_sampled_empty_string_cells));
  append_summary_line(out, "total_sampled_ascii_string_cells",
                      number(s.total_sampled_ascii_string_cells));
  // Blank lines split the output into totals, count maps and top lists.
  out += '\n';
  append_summary_line(out, "compression_counts", format_count_map(s.compression_counts));
  append_summary_line(out, "encoding_counts", format_count_map(s.encoding_counts));
  append_summary_line(out, "tag_counts", format_count_map(s.tag_counts));
  out += '\n';
  append_summary_line(out, "top_by_size_megabytes",
                      join_cells(s.top_by_size_bytes, [](std::string& o, const TopEntry& e) {
                        o += e.file_name;
                        o += ':';
                        o += megabytes_text(e.value);
                        o += '@';
                        o += e.path;
                      }));
  append_summary_line(out, "top_by_row_count", format_top_list(s.top_by_row_count));
  append_summary_line(out, "top_by_column_count", format_top_list(s.top_by_column_count));
  append_summary_line(out, "top_by_string_columns", format_top_list(s.top_by_string_columns));
  return out;
}

std::filesystem::path with_file_name(const std::filesystem::path& path, std::string_view name) {
  const std::string& s = path.native();
  std::string result;
  if (final_file_name(s)) {
    const std::size_t end = trimmed_end(s);
    // The parent runs through the last separator before the trimmed name. "out/report.csv" gives
    // slash 3 and parent_end 4, so the result is "out/" followed by the new name.
    const std::size_t slash = s.rfind(kSeparator, end - 1);
    std::size_t parent_end = slash == std::string::npos ? 0 : slash + 1;
    // Separators between the parent and the name go, a root separator stays.
    while (parent_end > 1 && s[parent_end - 1] == kSeparator && s[parent_end - 2] == kSeparator) {
      --parent_end;
    }
    result.assign(s, 0, parent_end);
  } else {
    // Without a final name, `name` becomes a new last component: a '/' is added unless the text is
    // empty or already ends with one, so an empty path gives just `name`.
    result = s;
    if (!result.empty() && result.back() != kSeparator) result += kSeparator;
  }
  result += name;
  return std::filesystem::path(std::move(result));
}

std::filesystem::path summary_path_for(const std::filesystem::path& output) {
  std::string_view stem = kSummaryFallbackStem;
  if (auto name = final_file_name(output.native())) {
    const std::string_view candidate = split_file_name(*name).stem;
    // A stem that is not valid UTF-8 is dropped in favour of the fallback, so the summary name is
    // always valid text.
    if (sas7bdat::is_valid_utf8(sas7bdat::as_bytes(candidate))) stem = candidate;
  }
  std::string file_name(stem);
  file_name += "_summary.txt";
  return with_file_name(output, file_name);
}

}  // namespace profiler
