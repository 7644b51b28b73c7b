// Command-line plumbing shared by the programs: the entry routine that turns a main operation's
// outcome into an exit status, the process arguments as given and as text, a left-to-right
// argument cursor with option values, the unsigned value rule and the usage line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "out_of_memory.h"

namespace profiler {

// A main operation's outcome: success, or the one error text the program ends with.
using MainResult = std::expected<void, std::string>;
using RunResult = MainResult;

// Exit status 0 for success; for a failure, the text and a line feed go to standard error and
// the status is 1. Nothing else is printed.
[[nodiscard]] int finish_main(const MainResult& outcome);

// The program's failure text when memory runs out outside the reader: the system's text.
[[nodiscard]] std::string out_of_memory_text();

// The entry routine of every program: runs `run` (a callable returning MainResult) and turns
// its outcome into the exit status. Running out of memory outside the reader (which gives it
// as an error of the file it was reading) is a failure like any other.
template <typename Run>
[[nodiscard]] int cli_main(Run&& run) {
  try {
    const OutOfMemoryCaught caught;
    return finish_main(run());
  } catch (const std::bad_alloc&) {
    return finish_main(std::unexpected(out_of_memory_text()));
  }
}

// Ends the process with `status` once the standard streams are flushed, skipping the libraries'
// teardown at exit: ending the worker pool's threads and the allocator's clean-up touch nothing
// the program writes, and cost milliseconds. Under a sanitizer the process ends normally, so that
// the sanitizer's checks at exit still run.
[[noreturn]] void end_process(int status);

// The process arguments after the program name, as the operating system gave them.
[[nodiscard]] std::vector<std::string> process_arguments(int argc, const char* const* argv);

// An argument as text: every sequence that is not valid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string argument_text(std::string_view raw);

// Walks the arguments from left to right.
class ArgumentCursor {
 public:
  explicit ArgumentCursor(std::span<const std::string> raw) : args_(raw) {}

  [[nodiscard]] bool at_end() const { return position_ >= args_.size(); }
  // The next argument as given (not at the end).
  [[nodiscard]] const std::string& next_raw() { return args_[position_++]; }
  // The next argument as text (not at the end).
  [[nodiscard]] std::string next_text() { return argument_text(next_raw()); }

 private:
  std::span<const std::string> args_;
  std::size_t position_ = 0;
};

// The value of an option that takes one: the next argument as text, whatever it is, or
// "missing value after {option}" when no argument is left. `option` is the name as typed.
[[nodiscard]] std::expected<std::string, std::string> next_option_value(ArgumentCursor& args,
                                                                        std::string_view option);
// The same, keeping the argument as the operating system gave it (for paths).
[[nodiscard]] std::expected<std::string, std::string> next_option_raw_value(
    ArgumentCursor& args, std::string_view option);

// An optional '+' followed by one or more decimal digits whose value fits in 64 bits; anything
// else (empty, a sign alone, '-', spaces, other characters, overflow) is none.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// "unexpected argument: {argument}".
[[nodiscard]] std::string unexpected_argument(std::string_view argument);

// Writes the text to standard error unchanged (a usage line, a failure text).
void write_to_stderr(std::string_view text);

// Writes "usage: {program} {synopsis}" and a line feed to standard error.
void print_usage(std::string_view program, std::string_view synopsis);

}  // namespace profiler
