/*
 * Implements the command-line routines declared in cli.h. A program's main collects its arguments
 * with process_arguments, and its parser reads them through ArgumentCursor with next_option_value
 * or next_option_raw_value. Numbers go through parse_unsigned. finish_main turns the run's outcome
 * into the exit status and the one error line. end_process flushes all output streams before it
 * ends the process, because the fast exit path skips the C library's flushing.
 */
#include "cli.h"

#include <sas7bdat/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Defined when the build uses AddressSanitizer or ThreadSanitizer, detected through GCC's macros
// or Clang's __has_feature; end_process then takes the std::exit path.
#define SASGAUGE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SASGAUGE_SANITIZED 1
#endif
#endif

namespace profiler {

void end_process(int status) {
  // A null argument flushes every open output stream; this is needed because _exit would drop any
  // buffered output.
  std::fflush(nullptr);
#if defined(SASGAUGE_SANITIZED)
  std::exit(status);
#else
  ::_exit(status);
#endif
}

int finish_main(const MainResult& outcome) {
  if (outcome) return 0;
  // The error text goes out as one write with its line feed, so the line is not split.
  std::string line = outcome.error();
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

std::string out_of_memory_text() {
  return std::error_code(ENOMEM, std::system_category()).message();
}

void write_to_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::vector<std::string> process_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // argc counts the program name, which is skipped, so argc - 1 slots are reserved; with argc of 0
  // or 1 nothing is reserved and the result is empty.
  if (argc > 1) args.reserve(static_cast<std::size_t>(argc) - 1);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::string argument_text(std::string_view raw) {
  const auto bytes = sas7bdat::as_bytes(raw);
  // Valid UTF-8 is copied unchanged; only invalid input pays for the lossy conversion.
  if (sas7bdat::is_valid_utf8(bytes)) return std::string(raw);
  return sas7bdat::utf8_lossy(bytes);
}

std::expected<std::string, std::string> next_option_value(ArgumentCursor& args,
                                                          std::string_view option) {
  if (args.at_end()) return std::unexpected("missing value after " + std::string(option));
  return args.next_text();
}

std::expected<std::string, std::string> next_option_raw_value(ArgumentCursor& args,
                                                              std::string_view option) {
  if (args.at_end()) return std::unexpected("missing value after " + std::string(option));
  return args.next_raw();
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Only one leading '+' is removed, so "+" alone becomes empty and gives none, and "++5" fails on
  // the second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit checks both the multiply and the add for overflow: "18446744073709551615" fits,
    // while "18446744073709551616" overflows on its last add and gives none.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::string unexpected_argument(std::string_view argument) {
  return "unexpected argument: " + std::string(argument);
}

void print_usage(std::string_view program, std::string_view synopsis) {
  std::string line = "usage: ";
  line.append(program);
  line.push_back(' ');
  line.append(synopsis);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace profiler
