// A file that shrinks after it was opened, in the two per-file paths of a bulkgauge run: the
// structure run's sample and the scan run's timed scan (every mode, with the raw-row observer).
// Each ends with the reader's error for that file; nothing ends the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dataset.h"
#include "fixture_record.h"
#include "scan_modes.h"
#include "scan_observers.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

namespace w = sastest;

// About 2.5 MB of rows: more than a scan reads ahead at once.
std::filesystem::path write_table(const std::string& name) {
  w::DatasetRecipe table;
  const auto columns = w::with_offsets({w::numeric("x"), w::string("s", 24)});
  table.columns = columns;
  table.generated_rows = 80000;
  table.generator = [columns](std::uint64_t i, std::span<std::uint8_t> row) {
    w::encode_row_into(columns, {double(i), "text " + std::to_string(i)}, false, row);
  };
  const auto path = w::scratch_dir("shrunk_" + name) / "shrinks.sas7bdat";
  w::write_file(path, w::build_dataset(table));
  return path;
}

void cut(const std::filesystem::path& path) { ASSERT_EQ(::truncate(path.c_str(), 16384), 0); }

const char* expected_error(sas7bdat::IoBackend backend) {
  return backend == sas7bdat::IoBackend::BufferedOnly
             ? "io error: failed to fill whole buffer"
             : "unsupported: page slice exceeds source bounds";
}

TEST(ShrunkFile, TheStructureSampleEndsWithTheReadersError) {
  const auto path = write_table("sample");
  auto dataset = sas7bdat::open_dataset(path.string());  // as the structure run opens it
  ASSERT_TRUE(dataset.has_value()) << dataset.error().display();
  cut(path);
  auto sample = sample_dataset(*dataset, 300);
  ASSERT_FALSE(sample.has_value());
  EXPECT_EQ(sample.error().display(), expected_error(sas7bdat::IoBackend::Auto));
}

TEST(ShrunkFile, EveryScanModeEndsWithTheReadersErrorWhenCutMidScan) {
  int n = 0;
  for (auto backend : {sas7bdat::IoBackend::Auto, sas7bdat::IoBackend::BufferedOnly}) {
    for (ScanMode mode : {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedLosslessRows,
                          ScanMode::TypedBatches, ScanMode::TypedLosslessBatches}) {
      SCOPED_TRACE(std::string(sas7bdat::io_backend_name(backend)) + " " +
                   std::string(scan_mode_name(mode)));
      const auto path = write_table(std::to_string(n++));
      auto dataset = sas7bdat::open_dataset(path.string(), {backend});
      ASSERT_TRUE(dataset.has_value()) << dataset.error().display();
      RawRowStats stats = raw_row_stats(dataset->layout->columns, dataset->layout->big_endian);
      bool cut_done = false;
      auto observer = [&](std::uint64_t row_index, std::span<const std::uint8_t> row) {
        if (!cut_done) {
          cut(path);
          cut_done = true;
        }
        raw_row_stats_visitor(stats, row_index, row);
      };
      const auto request = scan_request_for_mode(*dataset, mode, std::nullopt, 256, std::nullopt);
      auto scanned = run_scan_mode(request, mode, observer);
      ASSERT_FALSE(scanned.has_value()) << scanned->rows_emitted << " rows";
      EXPECT_EQ(scanned.error().display(), expected_error(backend));
    }
  }
}

}  // namespace
}  // namespace profiler
