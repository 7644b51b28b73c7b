// timegauge: times repeated scans of one data-set file in one scan mode over one projection
// preset and prints the timing report as pretty-printed JSON on standard output. Only the scan
// call is inside the clock readings; the visitors keep nothing, so the time is the reader's.
#include <sas7bdat/dataset.h>
#include <sas7bdat/visit.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "format/json.h"
#include "format/numbers.h"
#include "format/output.h"
#include "scan_modes.h"

namespace {

using profiler::MainResult;
using profiler::ScanMode;
using profiler::ScanProjection;
using profiler::u128;

// Printed after "usage: " by print_usage when -h or --help is given.
constexpr std::string_view kProgram = "timegauge";
constexpr std::string_view kSynopsis =
    "--fixture PATH --mode "
    "raw_rows|typed_rows|typed_lossless_rows|typed_batches|typed_lossless_batches "
    "[--projection full|numeric|strings|mixed] [--repeat N] [--limit N] [--batch-rows N] "
    "[--io-backend auto|mmap-preferred|buffered-preferred|buffered-only]";

// Defaults used when an option is absent: TypedRows mode, the Full projection, one repetition,
// every row and 256-row batches on the Auto backend. fixture_path stays empty until --fixture is
// read, and run_scan_timing rejects that case.
struct TimingOptions {
  // The path as given, for opening, and as text, for the report.
  std::optional<std::string> fixture_path;
  std::string fixture_text;
  ScanMode mode = ScanMode::TypedRows;
  ScanProjection projection = ScanProjection::Full;
  std::uint64_t repeat = 1;
  std::uint64_t limit = 0;  // 0: every row
  // Passed to scan_request_for_mode as given; the parser rejects zero only for --repeat.
  std::uint64_t batch_rows = 256;
  sas7bdat::IoBackend io_backend = sas7bdat::IoBackend::Auto;
};

// What the command line asks for: a run with these options, or the usage text.
struct ParsedCommandLine {
  bool help = false;
  TimingOptions options;
};

// Builds "invalid {option} value: {value}" with the option as typed, e.g. "invalid --mode value:
// fast".
std::string invalid_value(std::string_view option, std::string_view value) {
  std::string text = "invalid ";
  text.append(option);
  text.append(" value: ");
  text.append(value);
  return text;
}

// Reads the arguments left to right; the first bad argument ends the reading with its text,
// and "-h"/"--help" ends it with the usage request.
std::expected<ParsedCommandLine, std::string> parse_command_line(
    std::span<const std::string> raw_args) {
  ParsedCommandLine parsed;
  TimingOptions& options = parsed.options;
  profiler::ArgumentCursor args(raw_args);
  while (!args.at_end()) {
    const std::string arg = args.next_text();
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    }
    // Every value-taking option is checked first, so an unknown argument fails before the cursor
    // takes its neighbour: in "--verbose 3" the error names "--verbose".
    const bool takes_value = arg == "--fixture" || arg == "--mode" || arg == "--projection" ||
                             arg == "--repeat" || arg == "--limit" || arg == "--batch-rows" ||
                             arg == "--io-backend";
    if (!takes_value) return std::unexpected(profiler::unexpected_argument(arg));
    // --fixture keeps its raw bytes for opening the file. The continue skips the text-value read
    // that the other options share.
    if (arg == "--fixture") {
      // A path need not be valid UTF-8: it is opened as given and shown as text.
      auto path = profiler::next_option_raw_value(args, arg);
      if (!path) return std::unexpected(std::move(path.error()));
      options.fixture_text = profiler::argument_text(*path);
      options.fixture_path = std::move(*path);
      continue;
    }
    // Other values are read as text, with invalid UTF-8 turned into U+FFFD. A trailing option with
    // no value gives "missing value after {option}". A repeated option overrides its earlier
    // value.
    auto value = profiler::next_option_value(args, arg);
    if (!value) return std::unexpected(std::move(value.error()));

    if (arg == "--mode") {
      const auto mode = profiler::parse_scan_mode(*value);
      if (!mode) return std::unexpected(invalid_value(arg, *value));
      options.mode = *mode;
    } else if (arg == "--projection") {
      const auto projection = profiler::parse_scan_projection(*value);
      if (!projection) return std::unexpected(invalid_value(arg, *value));
      options.projection = *projection;
    } else if (arg == "--io-backend") {
      const auto backend = sas7bdat::parse_io_backend(*value);
      if (!backend) return std::unexpected(invalid_value(arg, *value));
      options.io_backend = *backend;
    } else {
      const auto number = profiler::parse_unsigned(*value);
      // A --repeat of 0 is refused because timing_report divides the total time by repeat.
      if (!number || (arg == "--repeat" && *number == 0)) {
        return std::unexpected(invalid_value(arg, *value));
      }
      if (arg == "--repeat") {
        options.repeat = *number;
      } else if (arg == "--limit") {
        options.limit = *number;
      } else {
        options.batch_rows = *number;
      }
    }
  }
  return parsed;
}

// Converts the gap between two steady_clock readings to nanoseconds. A count of zero or less
// clamps to 0, so the cast to unsigned cannot wrap.
std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point end) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::string timing_report(const TimingOptions& options, const std::string& fixture, u128 total_ns,
                          const sas7bdat::ScanStats& last) {
  // The u128 division truncates, e.g. a total of 10 ns over 3 repeats gives an average of 3. Both
  // rates pair the average time with the last scan's counters: 3e9 ns over 3 repeats is 1 s, so
  // 500 rows emitted give 500 rows per second.
  const u128 avg_ns = total_ns / options.repeat;
  const double avg_seconds = static_cast<double>(avg_ns) / 1e9;
  double rows_per_second = 0.0;
  double bytes_per_second = 0.0;
  // When the average is 0 ns, both rates stay 0 instead of dividing by zero.
  if (avg_seconds > 0.0) {
    rows_per_second = static_cast<double>(last.rows_emitted) / avg_seconds;
    bytes_per_second = static_cast<double>(last.raw_bytes_read) / avg_seconds;
  }

  profiler::JsonWriter json(1024);
  json.begin_object();
  json.member("fixture", fixture);
  json.member("mode", profiler::scan_mode_name(options.mode));
  json.member("projection", profiler::scan_projection_name(options.projection));
  json.member("io_backend", sas7bdat::io_backend_name(options.io_backend));
  // A limit of 0 (every row) is written as null; otherwise the number is written.
  json.member("limit", options.limit == 0 ? std::nullopt : std::optional(options.limit));
  json.member("repeat", options.repeat);
  json.member("elapsed_ns_total", total_ns);
  json.member("elapsed_ns_avg", avg_ns);
  json.member("rows_per_second", rows_per_second);
  json.member("bytes_per_second", bytes_per_second);
  // These counters come from the final repetition only; they are not summed over the repeats.
  json.key("stats_last");
  json.begin_object();
  json.member("rows_seen", last.rows_seen);
  json.member("rows_emitted", last.rows_emitted);
  json.member("pages_seen", last.pages_seen);
  json.member("fused_pages", last.fused_pages);
  json.member("indexed_pages", last.indexed_pages);
  json.member("compressed_pages", last.compressed_pages);
  json.member("raw_bytes_read", last.raw_bytes_read);
  json.member("row_bytes_materialized", last.row_bytes_materialized);
  json.member("decode_batches", last.decode_batches);
  json.end_object();
  json.end_object();
  return std::move(json).finish();
}

MainResult run_scan_timing(std::span<const std::string> raw_args) {
  auto parsed = parse_command_line(raw_args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->help) {
    profiler::print_usage(kProgram, kSynopsis);
    return {};
  }
  const TimingOptions& options = parsed->options;
  if (!options.fixture_path) return std::unexpected(std::string("missing required --fixture"));

  // The I/O backend is fixed when the file is opened, so every repetition uses the same one.
  auto dataset = sas7bdat::open_dataset(*options.fixture_path, {.io_backend = options.io_backend});
  if (!dataset) return std::unexpected(dataset.error().display());
  // Column selection runs once, before the loop, and outside every clock reading.
  const auto projection = profiler::select_projection_columns(*dataset, options.projection);
  const std::optional<std::uint64_t> limit =
      options.limit == 0 ? std::nullopt : std::optional(options.limit);

  // Each elapsed value fits in 64 bits, and so does the repeat count, so their product fits in 128
  // bits and the total cannot overflow.
  u128 total_ns = 0;
  sas7bdat::ScanStats last;
  for (std::uint64_t i = 0; i < options.repeat; ++i) {
    // The request is rebuilt for each repetition before the first clock reading, so building it is
    // never timed.
    const sas7bdat::ScanRequest request = profiler::scan_request_for_mode(
        *dataset, options.mode, limit, options.batch_rows, projection);
    const auto start = std::chrono::steady_clock::now();
    auto stats = profiler::run_scan_mode(request, options.mode);
    const auto end = std::chrono::steady_clock::now();
    // A failing scan ends the run with its error text. The timings gathered so far are dropped and
    // no report is written.
    if (!stats) return std::unexpected(stats.error().display());
    total_ns += elapsed_ns(start, end);
    last = *stats;
  }

  const std::string report = timing_report(options, options.fixture_text, total_ns, last);
  return profiler::write_json_document(report, std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = profiler::process_arguments(argc, argv);
  return profiler::cli_main([&] { return run_scan_timing(args); });
}
