// listgauge: the JSON catalog of the SAS7BDAT files under the given paths (by default
// fixtures/raw_data and fixtures/ahs2013n.sas7bdat), one structure record per file in path
// order, profiled one after another on the main thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "discovery.h"
#include "fixture_record.h"
#include "format/output.h"
#include "json_report.h"

namespace {

using profiler::RunResult;

constexpr std::string_view kUsage = "usage: listgauge [paths...] [--sample-rows N] [--out PATH]\n";

struct CatalogOptions {
  std::vector<std::filesystem::path> roots;
  std::uint64_t sample_rows = profiler::kDefaultSampleRows;
  std::optional<std::filesystem::path> out;
};

RunResult run_catalog(std::span<char* const> args) {
  CatalogOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = profiler::argument_text(args[i]);
    if (arg == "-h" || arg == "--help") {
      profiler::write_to_stderr(kUsage);
      return {};
    }
    if (arg == "--out") {
      if (i + 1 >= args.size()) return std::unexpected("missing value after --out");
      // The output path keeps the operating system's bytes as given.
      options.out = std::filesystem::path(args[++i]);
      continue;
    }
    if (arg == "--sample-rows") {
      if (i + 1 >= args.size()) return std::unexpected("missing value after --sample-rows");
      const auto value = profiler::parse_unsigned(profiler::argument_text(args[++i]));
      if (!value) return std::unexpected("invalid --sample-rows value");
      options.sample_rows = *value;
      continue;
    }
    // A root keeps the bytes the system gave; only the report shows it as text.
    options.roots.emplace_back(args[i]);
  }
  if (options.roots.empty()) {
    options.roots = {"fixtures/raw_data", "fixtures/ahs2013n.sas7bdat"};
  }

  std::vector<std::string> root_texts;
  root_texts.reserve(options.roots.size());
  for (const auto& root : options.roots) root_texts.push_back(profiler::path_display(root));

  auto selected = profiler::select_corpus_files(options.roots);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (options.out) {
    if (auto writable = profiler::check_output_paths(std::span(&*options.out, 1)); !writable) {
      return writable;
    }
  }

  // One record per selected path, in path order: files are profiled, unreadable entries are
  // error records.
  std::vector<profiler::FixtureRecord> records;
  for (const profiler::WorkItem& item : profiler::work_items_in_path_order(*selected)) {
    records.push_back(profiler::build_fixture_record(item, options.sample_rows));
  }
  const std::string document =
      profiler::render_catalog_report({root_texts, options.sample_rows, records});
  return profiler::write_json_document(document, options.out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> args(argv + (argc > 0 ? 1 : 0),
                                    argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  return profiler::cli_main([args] { return run_catalog(args); });
}
