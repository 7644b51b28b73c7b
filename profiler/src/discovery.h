// Input selection: the walk that finds SAS7BDAT files under the given paths, the selection of
// failed files from an earlier CSV report, path order, the size-ordered work list, and the facts
// of a selected file that its records show (path text, file name, corpus group, size). Paths are
// used exactly as found or given: nothing is made absolute, resolved or case-folded.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

// The final name component of a path text (trailing separators and "." ignored), a view into
// it; none when the path ends in "..", a root or ".", or is empty.
[[nodiscard]] std::optional<std::string_view> final_file_name(std::string_view path);

// A file name split at its last '.': the stem before it and the extension after it. A name
// without '.', a name whose only '.' is its first byte, and ".." are their own stem and have no
// extension.
struct FileNameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
[[nodiscard]] FileNameParts split_file_name(std::string_view name);

// True when the final name of the path has the extension "sas7bdat" in any ASCII letter case.
// A name without '.', a name whose only '.' is its first byte, and ".." have no extension.
[[nodiscard]] bool has_sas7bdat_extension(std::string_view path);

// "{path}: {operating system's message}": a path the walk could not examine, named.
[[nodiscard]] std::string path_error_text(const std::filesystem::path& path, int error_code);

// An entry inside a walked directory that the walk could not examine: its metadata cannot be
// read (a dangling link, a path over the system's length limit, an entry that access rights
// hide) or it is a directory that cannot be listed. Its kind is unknown and data sets may lie
// behind it, so it is reported (as an error record) instead of being dropped or ending the walk.
struct UnreadableEntry {
  std::filesystem::path path;
  std::string message;  // path_error_text of the entry
  friend bool operator==(const UnreadableEntry&, const UnreadableEntry&) = default;
};

// The paths a selection yields: the data-set files to profile and the unreadable entries.
struct CorpusSelection {
  std::vector<std::filesystem::path> files;
  std::vector<UnreadableEntry> unreadable;
  [[nodiscard]] bool empty() const { return files.empty() && unreadable.empty(); }
};

// Appends to found, in walk order, every path under `path` (following links; directories depth
// first, entries in byte order of their names, so the paths of one walk come in path order; the
// path itself when it is no directory) whose final name has the
// extension "sas7bdat", and every unreadable entry met inside a walked directory; the walk goes
// on after one. Fails only for the input itself, whose metadata cannot be read or which is a
// directory that cannot be listed (path_error_text of it), and with a "directory loop" message
// when a directory is reached again inside itself through a link. The walk is iterative, so
// depth never exhausts the stack.
[[nodiscard]] std::expected<void, std::string> collect_sas7bdat_files(
    const std::filesystem::path& path, CorpusSelection& found);

// Walks every input in order and returns the files and the unreadable entries found, each list
// in path order without duplicates, or the first error's description.
[[nodiscard]] std::expected<CorpusSelection, std::string> select_corpus_files(
    std::span<const std::filesystem::path> inputs);

// The paths of the rows whose "status" is exactly "error" in a CSV report with "status" and
// "path" columns, in path order without duplicates; when inputs are given only paths that start
// with the text of one of them (the report holds texts), component by component. The report is
// read front to back, so a pipe serves as well as a file. Rows too short, not failed or without a
// path are skipped. Failures: "failed to read {report}: {os message}", "failed to read CSV headers
// from {report}: {reason}", "{report} does not contain a status column", "{report} does not contain
// a path column", "failed to read CSV row from {report}: {reason}".
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> read_failed_from(
    const std::filesystem::path& report, std::span<const std::filesystem::path> inputs);

// The selection of a run over the failed rows of a report: each path as a file to profile, except
// a path that is a directory now (an entry a walk could not list before), which is walked like an
// input, and is an unreadable entry again when that walk fails. In path order without duplicates.
[[nodiscard]] CorpusSelection select_failed_paths(std::vector<std::filesystem::path> paths);

// One entry of the work list: a selected file with the size from its one stat, or an unreadable
// entry of a walk.
struct WorkItem {
  std::filesystem::path path;  // as selected, bytes unchanged: what is opened
  std::uint64_t size = 0;      // file length (links followed); 0 when unreadable
  std::uint64_t weight = 1;    // size, but at least 1: the unit of progress and byte totals
  // Set for an unreadable entry: the error text of its record. Such an item is never opened.
  std::optional<std::string> walk_error;
  friend bool operator==(const WorkItem&, const WorkItem&) = default;
};

// The work item of one selected file: its size from one stat of the path.
[[nodiscard]] WorkItem work_item_for(const std::filesystem::path& file);

// The work list of the files and the unreadable entries (size 0): size descending, equal sizes
// in path order. Never fails.
[[nodiscard]] std::vector<WorkItem> build_work_items(
    std::span<const std::filesystem::path> files, std::span<const UnreadableEntry> unreadable = {});

// The work items of a selection in path order, files and unreadable entries merged.
[[nodiscard]] std::vector<WorkItem> work_items_in_path_order(const CorpusSelection& selected);

// What the records and tables show of a work item's file: the path as text, its file name and
// corpus group, and its size. Derived once per file; the records carry it.
struct FileFacts {
  std::string path;          // the path's text, invalid UTF-8 sequences as U+FFFD
  std::string file_name;     // its final name component converted the same way; empty when none
  std::string source_group;  // source_group_for(path)
  std::uint64_t size_bytes = 0;
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

[[nodiscard]] FileFacts file_facts(const WorkItem& item);

// The corpus group of a path: the component after the first component named exactly
// "raw_data" (".." for a parent reference, "raw_data" when nothing follows); without such a
// component, the name of the directory holding the file, or "root" when there is none.
[[nodiscard]] std::string source_group_for(const std::filesystem::path& path);

}  // namespace profiler
