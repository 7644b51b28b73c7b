// textgauge over every corpus file that opens and has String columns: the run succeeds, lists
// every String column, and each column's sampled cells equal the rows a raw scan of the same
// window delivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dataset.h"
#include "scan/raw.h"
#include "support/corpus.h"
#include "support/run_program.h"
#include "support/test_paths.h"

namespace {

// `sample_rows` is expected to equal this when a file has at least this many rows, since the
// program is run without a sample option.
constexpr std::uint64_t kDefaultSampleRows = 2048;

TEST(TextgaugeCorpus, EveryOpenableFileWithStringColumnsIsMeasured) {
  const auto corpus = sastest::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "corpus folder absent";
  const auto program = sastest::binary_dir() / "textgauge";
  ASSERT_TRUE(std::filesystem::exists(program)) << "textgauge not built at " << program;
  const auto manifest = sastest::read_manifest(corpus);
  ASSERT_TRUE(manifest) << manifest.error();

  std::size_t measured = 0;
  std::size_t without_strings = 0;
  std::size_t unopenable = 0;
  for (const auto& entry : *manifest) {
    const std::string path = entry.file(corpus).string();
    // Files that do not open are only counted here. Whether they should open is checked in the
    // open and raw-scan tests.
    auto dataset = sas7bdat::open_dataset(path);
    if (!dataset) {
      ++unopenable;
      continue;
    }
    const auto& columns = dataset->layout->columns;
    const auto strings = std::ranges::count_if(
        columns, [](const auto& c) { return c.logical_type == sas7bdat::LogicalType::String; });
    if (strings == 0) {
      ++without_strings;
      continue;
    }

    // A file with 500 rows samples 500; one with 10000 samples 2048.
    const std::uint64_t sample = std::min(kDefaultSampleRows, dataset->metadata->row_count);
    sas7bdat::ScanRequest request(*dataset);
    // The raw scan of window [0, sample) gives the number of rows actually delivered. Every
    // per-column count below is checked against that number, not against `sample`.
    request.row_range = std::pair<std::uint64_t, std::uint64_t>{0, sample};
    auto raw =
        sas7bdat::visit_raw_rows(request, [](std::uint64_t, std::span<const std::uint8_t>) {});
    ASSERT_TRUE(raw) << entry.path << ": " << raw.error().display();
    const std::uint64_t rows = raw->rows_emitted;

    // A `--top` far above any column count makes the program list every String column, which the
    // size check below relies on.
    const auto run = sastest::run_program(program, {"--fixture", path, "--top", "1000000"});
    ASSERT_EQ(run.exit_status, 0) << entry.path << ": " << run.err;
    EXPECT_EQ(run.err, "") << entry.path;
    // Parsing with exceptions off yields a discarded value on invalid output, so the ASSERT
    // reports the file instead of throwing.
    const auto doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << entry.path;
    EXPECT_EQ(doc["sample_rows"], sample) << entry.path;
    EXPECT_EQ(doc["total_string_columns"], strings) << entry.path;
    // Every sampled row has one cell per String column; for example, 2048 rows and 3 String
    // columns give 6144 cells.
    EXPECT_EQ(doc["total_string_cells"], rows * strings) << entry.path;
    ASSERT_EQ(doc["top_columns_by_non_empty"].size(), static_cast<std::size_t>(strings))
        << entry.path;
    for (const auto& column : doc["top_columns_by_non_empty"]) {
      EXPECT_EQ(column["sampled_cells"], rows) << entry.path << " column " << column["name"];
      // Each cell is counted as exactly one of empty or non-empty.
      EXPECT_EQ(column["empty_cells"].get<std::uint64_t>() +
                    column["non_empty_cells"].get<std::uint64_t>(),
                rows)
          << entry.path;
    }
    ++measured;
  }
  std::printf("textgauge corpus: %zu files measured, %zu without String columns, %zu not opened\n",
              measured, without_strings, unopenable);
  EXPECT_GT(measured, 0u);
}

}  // namespace
