// What the programs' mains share: the entry routine that turns the main operation's outcome
// into an exit status (a failure text goes to standard error with a line feed, status 1), the
// text of a command-line argument, and the unsigned numbers that options take.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace profiler {

// Success, or the one failure text of a program's main operation.
using RunResult = std::expected<void, std::string>;

// Runs the main operation; on failure writes its text and "\n" to standard error and returns 1,
// else returns 0. Prints nothing else.
[[nodiscard]] int cli_main(const std::function<RunResult()>& run);

// Writes the text to standard error unchanged (a usage line, a failure text).
void write_to_stderr(std::string_view text);

// An argument's text, each invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string argument_text(std::string_view argument);

// An optional '+' followed by one or more decimal digits, at most 2^64 - 1; nothing else.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace profiler
