// Writing finished documents in one piece to standard output or to a file, and reading a whole
// file. Failures are the operating system's error text, without prefix.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace profiler {

using WriteResult = std::expected<void, std::string>;

// Writes the bytes to standard output and flushes it.
[[nodiscard]] WriteResult write_to_stdout(std::string_view bytes);
// Creates the file or replaces its content, and writes the bytes unchanged.
[[nodiscard]] WriteResult write_to_file(const std::filesystem::path& path, std::string_view bytes);

// A JSON document goes to standard output followed by one line feed, or to the named file
// unchanged, with no trailing line feed.
[[nodiscard]] WriteResult write_json_document(std::string_view document,
                                              const std::optional<std::filesystem::path>& out);
// A CSV table (or any text) goes unchanged to standard output or to the named file.
[[nodiscard]] WriteResult write_document(std::string_view document,
                                         const std::optional<std::filesystem::path>& out);

// Makes sure every file can be written before a run spends its time on the documents, so no
// finished run is lost to an output path that was never writable. An existing file must open
// for writing, and is neither truncated nor changed (it keeps its content until its new document
// is ready); a missing file must be creatable, and is removed again at once. The first path that
// fails gives the operating system's text, the same text its write would give. A device or a
// FIFO is not opened here (that could wait for a reader or act on the device): its write reports.
[[nodiscard]] WriteResult check_output_paths(std::span<const std::filesystem::path> paths);

// The whole content of a file, read front to back (a pipe serves as well as a file).
[[nodiscard]] std::expected<std::string, std::string> read_whole_file(
    const std::filesystem::path& path);

}  // namespace profiler
