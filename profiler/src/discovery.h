// Input selection: the walk that finds SAS7BDAT files under the given paths, the selection of
// failed files from an earlier CSV report, path order, and the size-ordered work list. Paths are
// used exactly as found or given: nothing is made absolute, resolved or case-folded.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace profiler {

// One component of a path. The components of a path are its root (if any) and the names between
// separators; runs of separators count as one, a trailing separator is ignored, and "." is a
// component only at the start of a relative path.
struct PathComponent {
  // Declared in comparison order.
  enum class Kind : std::uint8_t { Root, CurDir, ParentDir, Name };
  Kind kind = Kind::Name;
  std::string_view name;  // the bytes of a Name (and "/", ".", ".." for the others)
  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// The components of a path text, views into it.
[[nodiscard]] std::vector<PathComponent> path_components(std::string_view path);

// Path order: component by component (root, ".", "..", then names as byte strings), a path whose
// components are a prefix of the other's first. a//b equals a/b; ./a and a differ.
[[nodiscard]] std::strong_ordering compare_path_order(std::string_view a, std::string_view b);
[[nodiscard]] std::strong_ordering compare_path_order(const std::filesystem::path& a,
                                                      const std::filesystem::path& b);
struct PathOrderLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return compare_path_order(a, b) < 0;
  }
};
// True when every component of prefix equals the component of path at the same position.
[[nodiscard]] bool path_starts_with(std::string_view path, std::string_view prefix);

// The path's text for messages and documents: invalid UTF-8 sequences as U+FFFD.
[[nodiscard]] std::string path_display(const std::filesystem::path& path);

// True when the final name of the path has the extension "sas7bdat" in any ASCII letter case.
// A name without '.', a name whose only '.' is its first byte, and ".." have no extension.
[[nodiscard]] bool has_sas7bdat_extension(std::string_view path);

// Appends to found, in walk order, every path under `path` (following links; directories depth
// first in listing order; the path itself when it is no directory) whose final name has the
// extension "sas7bdat". Returns the description of the first error that stopped the walk: the
// operating system's message for a path whose metadata cannot be read or a directory that cannot
// be listed, or a "directory loop" message when a directory is reached again inside itself
// through a link. The walk is iterative, so depth never exhausts the stack.
[[nodiscard]] std::expected<void, std::string> collect_sas7bdat_files(
    const std::filesystem::path& path, std::vector<std::filesystem::path>& found);

// Walks every input in order and returns the files found in path order without duplicates, or the
// first error's description (without the path).
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> select_corpus_files(
    std::span<const std::filesystem::path> inputs);

// The paths of the rows whose "status" is exactly "error" in a CSV report with "status" and
// "path" columns, in path order without duplicates; when inputs are given only paths that start
// with one of them, component by component. Rows too short, not failed or without a path are
// skipped. Failures: "failed to read {report}: {os message}", "failed to read CSV headers from
// {report}: {reason}", "{report} does not contain a status column", "{report} does not contain a
// path column", "failed to read CSV row from {report}: {reason}".
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> read_failed_from(
    const std::filesystem::path& report, std::span<const std::filesystem::path> inputs);

// One entry of the work list.
struct WorkItem {
  std::filesystem::path path;
  std::uint64_t size = 0;    // file length (links followed); 0 when unreadable
  std::uint64_t weight = 1;  // size, but at least 1: the unit of progress and byte totals
  friend bool operator==(const WorkItem&, const WorkItem&) = default;
};

// The work list: size descending, equal sizes in path order. Never fails.
[[nodiscard]] std::vector<WorkItem> build_work_items(std::span<const std::filesystem::path> files);

}  // namespace profiler
