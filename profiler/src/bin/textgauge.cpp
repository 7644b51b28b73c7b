// textgauge: measures the String columns of one data-set file over a sample of its first rows
// and prints the string statistics report as pretty-printed JSON on standard output. Only the
// String columns of the sampled rows are decoded.
#include <sas7bdat/dataset.h>

#include <csignal>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "format/output.h"
#include "text_stats.h"

namespace {

using profiler::MainResult;

constexpr std::string_view kProgram = "textgauge";
constexpr std::string_view kSynopsis = "--fixture PATH [--sample-rows N] [--top N]";

struct TextOptions {
  // The path as given, for opening, and as text, for the report.
  std::optional<std::string> fixture_path;
  std::string fixture_text;
  std::uint64_t sample_rows = 2048;
  std::uint64_t top = 20;
};

struct ParsedCommandLine {
  bool help = false;
  TextOptions options;
};

// Reads the arguments left to right; the first bad argument ends the reading with its text,
// and "-h"/"--help" ends it with the usage request.
std::expected<ParsedCommandLine, std::string> parse_command_line(
    std::span<const std::string> raw_args) {
  ParsedCommandLine parsed;
  TextOptions& options = parsed.options;
  profiler::ArgumentCursor args(raw_args);
  while (!args.at_end()) {
    const std::string arg = args.next_text();
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    }
    if (arg == "--fixture") {
      // A path need not be valid UTF-8: it is opened as given and shown as text.
      auto value = profiler::next_option_raw_value(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      options.fixture_text = profiler::argument_text(*value);
      options.fixture_path = std::move(*value);
    } else if (arg == "--sample-rows" || arg == "--top") {
      auto value = profiler::next_option_value(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      const auto number = profiler::parse_unsigned(*value);
      if (!number) return std::unexpected("invalid " + arg + " value: " + *value);
      (arg == "--top" ? options.top : options.sample_rows) = *number;
    } else {
      return std::unexpected(profiler::unexpected_argument(arg));
    }
  }
  return parsed;
}

MainResult run_string_stats(std::span<const std::string> raw_args) {
  auto parsed = parse_command_line(raw_args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->help) {
    profiler::print_usage(kProgram, kSynopsis);
    return {};
  }
  TextOptions& options = parsed->options;
  if (!options.fixture_path) return std::unexpected(std::string("missing required --fixture"));

  auto dataset = sas7bdat::open_dataset(*options.fixture_path);
  if (!dataset) return std::unexpected(dataset.error().display());
  const std::uint64_t sample_size =
      profiler::text_sample_size(options.sample_rows, *dataset->metadata);
  auto stats = profiler::sample_string_columns(*dataset, sample_size);
  if (!stats) return std::unexpected(stats.error().display());

  const profiler::TextStatsReport report = profiler::make_text_stats_report(
      std::move(options.fixture_text), *stats, sample_size, options.top);
  auto written =
      profiler::write_json_document(profiler::write_text_stats_report(report), std::nullopt);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that closes the pipe early makes the write fail with an error text and status 1,
  // instead of ending the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args = profiler::process_arguments(argc, argv);
  return profiler::cli_main([&] { return run_string_stats(args); });
}
