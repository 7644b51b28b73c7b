#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "utf8.h"

namespace profiler {

void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failure of standard error
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int cli_main(const std::function<RunResult()>& run) {
  const RunResult result = run();
  if (result) return 0;
  std::fflush(stdout);
  std::string line = result.error();
  line += '\n';
  write_to_stderr(line);
  return 1;
}

std::string argument_text(std::string_view argument) {
  return sas7bdat::utf8_lossy(sas7bdat::as_bytes(argument));
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace profiler
