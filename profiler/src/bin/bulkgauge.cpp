// bulkgauge: profiles a corpus of SAS7BDAT files in parallel. Without a scan mode it runs the
// structure run (one structure record per file, written as the JSON report or the structural
// CSV); with one it runs the scan run (one timed scan per file, written as the scan CSV). The
// files come from the input paths or from the failed rows of an earlier CSV report.
#include <sas7bdat/dataset.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.h"
#include "corpus_csv.h"
#include "corpus_summary.h"
#include "discovery.h"
#include "format/output.h"
#include "json_report.h"
#include "parallel.h"
#include "progress.h"
#include "scan_modes.h"
#include "scan_run.h"
#include "structure_run.h"

namespace {

namespace fs = std::filesystem;
using profiler::MainResult;

constexpr std::string_view kProgram = "bulkgauge";
constexpr std::string_view kSynopsis =
    "INPUT [INPUT ...] [--failed-from PATH] [--sample-rows N] [--format json|csv] "
    "[--summary-only] [--out PATH] [--scan-mode "
    "raw_rows|typed_rows|typed_lossless_rows|typed_batches|typed_lossless_batches] "
    "[--scan-projection full|numeric|strings|mixed] [--scan-batch-rows N] [--scan-io-backend "
    "auto|mmap-preferred|buffered-preferred|buffered-only] [--scan-limit N]";

enum class OutputFormat : std::uint8_t { Json = 0, Csv = 1 };

// The settings read from the command line; a later occurrence of an option replaces the
// earlier one.
struct CliOptions {
  std::vector<fs::path> inputs;  // command-line order, duplicates kept, bytes as given
  std::optional<fs::path> out;
  OutputFormat output_format = OutputFormat::Json;
  bool format_given = false;
  std::optional<fs::path> failed_from;
  std::uint64_t sample_rows = profiler::kDefaultSampleRows;
  bool summary_only = false;
  std::optional<profiler::ScanMode> scan_mode;
  profiler::ScanProjection projection = profiler::ScanProjection::Full;
  std::uint64_t batch_rows = 256;
  sas7bdat::IoBackend io_backend = sas7bdat::IoBackend::Auto;
  std::optional<std::uint64_t> limit;
};

// What the command line asks for: a run with these options, or the usage text.
struct ParsedCommandLine {
  bool help = false;
  CliOptions options;
};

std::string invalid_value_error(std::string_view option) {
  std::string text = "invalid ";
  text.append(option);
  text.append(" value");
  return text;
}

// The scan options and their short forms, each naming the long form it stands for.
std::string_view scan_option_name(std::string_view arg) {
  if (arg == "--scan-mode" || arg == "--mode") return "--scan-mode";
  if (arg == "--scan-projection" || arg == "--projection") return "--scan-projection";
  if (arg == "--scan-batch-rows" || arg == "--batch-rows") return "--scan-batch-rows";
  if (arg == "--scan-io-backend" || arg == "--io-backend") return "--scan-io-backend";
  if (arg == "--scan-limit" || arg == "--limit") return "--scan-limit";
  return {};
}

// Reads the arguments left to right. The first bad argument ends the reading with its text;
// "-h"/"--help" ends it with the usage request, whatever follows.
std::expected<ParsedCommandLine, std::string> parse_command_line(
    std::span<const std::string> raw_args) {
  ParsedCommandLine parsed;
  CliOptions& options = parsed.options;
  profiler::ArgumentCursor args(raw_args);
  while (!args.at_end()) {
    // Options are matched on the text; an input path keeps the bytes the system gave.
    const std::string& raw = args.next_raw();
    const std::string arg = profiler::argument_text(raw);
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    }
    if (arg == "--out" || arg == "--failed-from") {
      // Paths keep the operating system's bytes as given.
      auto value = profiler::next_option_raw_value(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      (arg == "--out" ? options.out : options.failed_from) = fs::path(std::move(*value));
      continue;
    }
    if (arg == "--format") {
      auto value = profiler::next_option_value(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      if (*value == "json") {
        options.output_format = OutputFormat::Json;
      } else if (*value == "csv") {
        options.output_format = OutputFormat::Csv;
      } else {
        return std::unexpected("unsupported --format value: " + *value);
      }
      options.format_given = true;
      continue;
    }
    if (arg == "--sample-rows") {
      auto value = profiler::next_option_value(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      const auto number = profiler::parse_unsigned(*value);
      if (!number) return std::unexpected(invalid_value_error(arg));
      options.sample_rows = *number;
      continue;
    }
    if (arg == "--summary-only") {
      options.summary_only = true;
      continue;
    }
    if (const std::string_view scan_option = scan_option_name(arg); !scan_option.empty()) {
      // Messages name the option as typed, short form or long.
      auto value = profiler::next_option_value(args, arg);
      if (!value) return std::unexpected(std::move(value.error()));
      if (scan_option == "--scan-mode") {
        const auto mode = profiler::parse_scan_mode(*value);
        if (!mode) return std::unexpected(invalid_value_error(arg));
        options.scan_mode = *mode;
      } else if (scan_option == "--scan-projection") {
        const auto projection = profiler::parse_scan_projection(*value);
        if (!projection) return std::unexpected(invalid_value_error(arg));
        options.projection = *projection;
      } else if (scan_option == "--scan-io-backend") {
        const auto backend = sas7bdat::parse_io_backend(*value);
        if (!backend) return std::unexpected(invalid_value_error(arg));
        options.io_backend = *backend;
      } else {
        const auto number = profiler::parse_unsigned(*value);
        if (!number) return std::unexpected(invalid_value_error(arg));
        if (scan_option == "--scan-batch-rows") {
          options.batch_rows = *number;
        } else {
          options.limit = *number == 0 ? std::nullopt : number;
        }
      }
      continue;
    }
    if (arg.starts_with("--")) return std::unexpected(profiler::unexpected_argument(arg));
    options.inputs.emplace_back(raw);
  }
  return parsed;
}

// The root text a document shows for an input: its display text without trailing separators
// (a text of one byte at most stays as it is, so "/" remains "/").
std::string display_root(const fs::path& path) {
  std::string text = profiler::path_display(path);
  if (text.size() <= 1) return text;
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

std::vector<std::string> corpus_roots(const CliOptions& options) {
  std::vector<std::string> roots;
  roots.reserve(options.inputs.size() + 1);
  for (const fs::path& input : options.inputs) roots.push_back(display_root(input));
  if (options.failed_from) roots.push_back("failed-from:" + display_root(*options.failed_from));
  return roots;
}

profiler::ScanOptions scan_options_of(const CliOptions& options) {
  return {
      .limit = options.limit,
      .batch_rows = options.batch_rows,
      .projection = options.projection,
      .io_backend = options.io_backend,
      .mode = *options.scan_mode,
  };
}

// Checks that the output files can be written, profiles every file in parallel, shows the
// progress on standard error, and writes the JSON report or the structural CSV.
MainResult run_structure_profile(const profiler::CorpusSelection& selected,
                                 std::span<const std::string> roots, const CliOptions& options) {
  if (options.out) {
    const std::vector<fs::path> outputs = options.output_format == OutputFormat::Csv
                                              ? profiler::corpus_csv_output_paths(*options.out)
                                              : std::vector<fs::path>{*options.out};
    if (auto writable = profiler::check_output_paths(outputs); !writable) return writable;
  }
  const std::vector<profiler::WorkItem> items =
      profiler::build_work_items(selected.files, selected.unreadable);
  std::uint64_t bytes_total = 0;
  for (const auto& item : items) {
    // Weights are sizes; a sum past 2^64 - 1 stays at the largest value.
    bytes_total = item.weight > UINT64_MAX - bytes_total ? UINT64_MAX : bytes_total + item.weight;
  }
  std::vector<profiler::FixtureRecord> records;
  // The JSON report's fixtures are rendered by the workers, each beside its file's profile.
  const bool render_fixtures = options.output_format == OutputFormat::Json && !options.summary_only;
  std::vector<std::string> rendered;
  {
    profiler::ProgressContext progress =
        profiler::progress_span(profiler::kStructureRunLabel, items.size(), bytes_total);
    records = profiler::profile_structures_parallel(items, progress, options.sample_rows,
                                                    render_fixtures ? &rendered : nullptr);
    profiler::complete_progress(std::move(progress), profiler::kStructureFinishMessage);
  }
  const profiler::CorpusSummary summary = profiler::summarize_corpus(records);
  if (options.output_format == OutputFormat::Csv) {
    return profiler::write_corpus_csv(std::move(records), roots, options.sample_rows, summary,
                                      options.summary_only, options.out);
  }
  return profiler::write_json_report(std::move(records), roots, options.sample_rows, summary,
                                     options.summary_only, options.out, std::move(rendered));
}

MainResult run_cli(std::span<const std::string> raw_args) {
  auto parsed = parse_command_line(raw_args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->help) {
    profiler::print_usage(kProgram, kSynopsis);
    return {};
  }
  const CliOptions& options = parsed->options;
  if (options.inputs.empty() && !options.failed_from) {
    return std::unexpected(std::string("usage requires at least one input path"));
  }
  const std::vector<std::string> roots = corpus_roots(options);

  std::expected<profiler::CorpusSelection, std::string> selected;
  if (options.failed_from) {
    auto failed = profiler::read_failed_from(*options.failed_from, options.inputs);
    if (!failed) return std::unexpected(std::move(failed.error()));
    selected = profiler::select_failed_paths(std::move(*failed));
  } else {
    selected = profiler::select_corpus_files(options.inputs);
  }
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (selected->empty()) return std::unexpected(std::string("no files selected for profiling"));

  if (options.scan_mode) {
    if (options.format_given && options.output_format == OutputFormat::Json) {
      return std::unexpected(std::string("scan profiling currently supports only --format csv"));
    }
    if (options.summary_only) {
      return std::unexpected(std::string("--summary-only is not supported with --scan-mode"));
    }
    return profiler::run_scan_profile(*selected, roots, options.out, scan_options_of(options));
  }
  return run_structure_profile(*selected, roots, options);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = profiler::process_arguments(argc, argv);
  profiler::end_process(profiler::cli_main([&] {
    // Before the pool starts: under an address-space limit it gets only the threads the limit
    // has room for.
    profiler::limit_workers_to_address_space();
    return run_cli(args);
  }));
}
