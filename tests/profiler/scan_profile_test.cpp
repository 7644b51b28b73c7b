#include "scan_profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/sas_compress.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(ScanProgressStep, SmallFilesMoveOnceLargeOnesInBoundedSteps) {
  struct Case {
    std::uint64_t weight;
    std::uint64_t step;
  };
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {4 * kMiB, 4 * kMiB},
      {4 * kMiB + 1, 4 * kMiB},
      {10 * kMiB, 4 * kMiB},
      {2 * kGiB, 8 * kMiB},
      {16 * kGiB, 64 * kMiB},
      {32 * kGiB, 64 * kMiB},
      {UINT64_MAX, 64 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weight);
    EXPECT_EQ(scan_progress_step(c.weight), c.step);
  }
}

TEST(FillScanRates, RoundedQuotientsAndZeroDivisors) {
  struct Case {
    const char* what;
    u128 elapsed_ns;
    std::uint64_t rows_emitted, pages_seen, raw_bytes_read, row_bytes_materialized;
    double rows_per_second, bytes_per_second, pages_per_second;
    double rows_per_page, raw_bytes_per_row, materialized_bytes_per_row, materialization_ratio;
  };
  const Case cases[] = {
      {"a compressed scan", 3'000'000'000, 2, 3, 4000, 6000,  //
       0.666667, 1333.333333, 1.0, 0.666667, 2000.0, 3000.0, 1.5},
      {"a clock that reports 0 ns", 0, 10, 2, 1000, 0,  //
       0.0, 0.0, 0.0, 5.0, 100.0, 0.0, 0.0},
      {"no rows", 1'000, 0, 1, 4096, 0,  //
       0.0, 4'096'000'000.0, 1'000'000.0, 0.0, 0.0, 0.0, 0.0},
      {"nothing read", 7, 0, 0, 0, 0,  //
       0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CorpusScanCsvRow row;
    row.elapsed_ns = c.elapsed_ns;
    row.rows_emitted = c.rows_emitted;
    row.pages_seen = c.pages_seen;
    row.raw_bytes_read = c.raw_bytes_read;
    row.row_bytes_materialized = c.row_bytes_materialized;
    fill_scan_rates(row);
    EXPECT_EQ(row.rows_per_second, c.rows_per_second);
    EXPECT_EQ(row.bytes_per_second, c.bytes_per_second);
    EXPECT_EQ(row.pages_per_second, c.pages_per_second);
    EXPECT_EQ(row.rows_per_page, c.rows_per_page);
    EXPECT_EQ(row.raw_bytes_per_row, c.raw_bytes_per_row);
    EXPECT_EQ(row.materialized_bytes_per_row, c.materialized_bytes_per_row);
    EXPECT_EQ(row.materialization_ratio, c.materialization_ratio);
  }
}

TEST(ReportScanProgress, MovesTheBarOnlyByWholeStepsAndAtTheEnd) {
  const ProgressDisplay display(-1, DisplaySettings{});
  ProgressContext context;
  context.span = display.new_span();
  context.files_total = 2;
  context.bytes_total = 150;
  context.bytes_done->store(40);  // another file's bytes
  context.active->store(2);
  FileProgress file;
  file.progress = context;
  file.run_label = std::string(kScanRunLabel);
  file.weight = 100;
  file.step = 10;

  struct Step {
    std::uint64_t read, total;
    std::uint64_t reported, bytes_done;
  };
  const Step steps[] = {
      {50, 1000, 0, 40},       // estimate 5: below the step
      {0, 0, 0, 40},           // nothing known of the total
      {150, 1000, 15, 55},     // estimate 15
      {200, 1000, 15, 55},     // estimate 20: 5 more only
      {100, 1000, 15, 55},     // an estimate behind the reported bytes
      {1000, 1000, 100, 140},  // the whole weight, whatever the step
      {2000, 1000, 100, 140},  // cut to the weight: nothing more
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.read << "/" << s.total);
    report_scan_progress(
        file, sas7bdat::ScanProgress{.raw_bytes_read = s.read, .raw_bytes_total = s.total});
    EXPECT_EQ(file.reported_bytes->load(), s.reported);
    EXPECT_EQ(context.bytes_done->load(), s.bytes_done);
  }
  EXPECT_EQ(context.files_done->load(), 0u);
  EXPECT_EQ(context.active->load(), 2u);
  const auto bar = context.span.snapshot();
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->position, 140u);
  EXPECT_EQ(bar->message, "profiling corpus scans 0/2 files, active 2, 140 B/150 B");

  // Finishing adds nothing more: the file already reported its whole weight.
  finish_file_progress(file);
  EXPECT_EQ(context.bytes_done->load(), 140u);
  EXPECT_EQ(context.files_done->load(), 1u);
  EXPECT_EQ(context.active->load(), 1u);
}

TEST(ReportScanProgress, ShownBytesStopAtTheTotal) {
  const ProgressDisplay display(-1, DisplaySettings{});
  FileProgress file;
  file.progress.span = display.new_span();
  file.progress.bytes_total = 50;
  file.progress.bytes_done->store(UINT64_MAX - 10);
  file.weight = 100;
  file.step = 1;
  report_scan_progress(file, sas7bdat::ScanProgress{.raw_bytes_read = 1, .raw_bytes_total = 2});
  EXPECT_EQ(file.reported_bytes->load(), 50u);
  EXPECT_EQ(file.progress.span.snapshot()->position, 50u);
}

// ---------------------------------------------------------------------------------------------
// Whole files written by the test-support writer.

sastest::DatasetSpec numbered_rows(std::uint64_t count) {
  sastest::DatasetSpec table;
  table.header.table_name = "NUMBERED";
  table.columns = {sastest::numeric("id"), sastest::string("name", 12),
                   sastest::numeric("when", " DATE9. "), sastest::numeric("again", "DATE9.")};
  for (std::uint64_t i = 0; i < count; ++i) {
    const double when = i % 10 == 0 ? sastest::sas_missing() : static_cast<double>(i);
    table.rows.push_back(
        {static_cast<double>(i), std::string(i % 5 == 0 ? "" : "  row"), when, 1.0});
  }
  return table;
}

std::filesystem::path write_table(const std::string& name, const sastest::DatasetSpec& table) {
  const auto path = sastest::scratch_dir("scan_profile_" + name) / (name + ".sas7bdat");
  sastest::write_file(path, sastest::build_dataset(table));
  return path;
}

ScanRunLabels test_labels() {
  return ScanRunLabels{.roots = "r1|r2",
                       .mode = "raw_rows",
                       .projection = "full",
                       .io_backend = "auto",
                       .limit = "",
                       .batch_rows = 256};
}

ScanOptions options_for(ScanMode mode, ScanProjection projection = ScanProjection::Full,
                        std::optional<std::uint64_t> limit = std::nullopt) {
  ScanOptions options;
  options.mode = mode;
  options.projection = projection;
  options.limit = limit;
  return options;
}

TEST(ProfileFileScan, ProfilesAFileInEveryMode) {
  const auto path = write_table("hundred", numbered_rows(100));
  for (const ScanMode mode : {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedLosslessRows,
                              ScanMode::TypedBatches, ScanMode::TypedLosslessBatches}) {
    SCOPED_TRACE(scan_mode_name(mode));
    const FixtureScanRecord result =
        profile_file_scan(path, test_labels(), options_for(mode), std::nullopt);
    const CorpusScanCsvRow& row = result.row;
    ASSERT_EQ(row.status, "profiled") << row.error;
    EXPECT_EQ(row.corpus_roots, "r1|r2");
    EXPECT_EQ(row.corpus_mode, "raw_rows");  // the labels, as given
    EXPECT_EQ(row.corpus_batch_rows, 256u);
    EXPECT_EQ(row.corpus_limit, "");
    EXPECT_EQ(row.path, path.native());
    EXPECT_EQ(row.file_name, "hundred.sas7bdat");
    EXPECT_EQ(row.source_group, "scan_profile_hundred");
    EXPECT_EQ(row.error, "");
    EXPECT_EQ(row.size_megabytes, megabytes(std::filesystem::file_size(path)));
    EXPECT_EQ(row.table_name, "NUMBERED");
    EXPECT_EQ(row.encoding, "UTF-8");
    EXPECT_EQ(row.compression, "uncompressed");
    EXPECT_EQ(row.row_count, 100u);
    EXPECT_EQ(row.column_count, 4u);
    EXPECT_EQ(row.row_len, 36u);
    EXPECT_EQ(row.string_columns, 1u);
    EXPECT_EQ(row.float_columns, 1u);
    EXPECT_EQ(row.date_columns, 2u);
    EXPECT_EQ(row.numeric_like_columns, 3u);
    EXPECT_EQ(row.string_width_sum, 12u);
    EXPECT_EQ(row.numeric_width_max, 8u);
    EXPECT_EQ(row.date_format_columns, 2u);
    EXPECT_EQ(row.date_formats, "DATE9.=2");
    EXPECT_EQ(row.datetime_formats, "");
    EXPECT_EQ(row.projected_columns, 4u);
    EXPECT_EQ(row.projected_physical_width_sum, 36u);
    EXPECT_EQ(row.compression_class, "uncompressed");
    EXPECT_EQ(row.encoding_class, "utf8");
    EXPECT_EQ(row.size_class, "tiny");
    EXPECT_EQ(row.width_class, "narrow");
    EXPECT_EQ(row.content_class, "numeric-heavy");
    EXPECT_EQ(row.rows_seen, 100u);
    EXPECT_EQ(row.rows_emitted, 100u);
    EXPECT_GE(row.pages_seen, 1u);
    EXPECT_EQ(row.raw_bytes_read, row.pages_seen * 4096);
    // Uncompressed rows are never materialised.
    EXPECT_EQ(row.row_bytes_materialized, 0u);
    EXPECT_EQ(row.materialized_bytes_per_row, 0.0);
    EXPECT_EQ(row.materialization_ratio, 0.0);
    EXPECT_GT(row.rows_per_page, 0.0);
    EXPECT_GT(row.raw_bytes_per_row, 0.0);
    EXPECT_EQ(row.decode_batches == 0,
              mode != ScanMode::TypedBatches && mode != ScanMode::TypedLosslessBatches);

    ASSERT_TRUE(result.record.outcome.is_profiled());
    EXPECT_EQ(result.record.path, row.path);
    EXPECT_EQ(result.record.size_bytes, std::filesystem::file_size(path));
    SampleStats expected;
    expected.rows_sampled = 100;
    expected.string_cells = 100;
    expected.empty_string_cells = 20;
    expected.ascii_string_cells = 100;
    expected.total_trimmed_string_len = 80 * 5;  // leading spaces count
    expected.max_trimmed_string_len = 5;
    expected.numeric_like_cells = 300;
    expected.null_numeric_like_cells = 10;
    EXPECT_EQ(result.record.outcome.profile()->sample, expected);
  }
}

TEST(ProfileFileScan, LimitsProjectionsAndEmptyTables) {
  const auto path = write_table("thousand", numbered_rows(1000));

  const FixtureScanRecord limited = profile_file_scan(
      path, test_labels(), options_for(ScanMode::TypedRows, ScanProjection::Full, 10), {});
  ASSERT_EQ(limited.row.status, "profiled");
  EXPECT_EQ(limited.row.rows_emitted, 10u);
  EXPECT_EQ(limited.record.outcome.profile()->sample.rows_sampled, 10u);

  // The numeric preset narrows the scan, never the counted cells.
  const FixtureScanRecord numeric = profile_file_scan(
      path, test_labels(), options_for(ScanMode::TypedBatches, ScanProjection::Numeric), {});
  ASSERT_EQ(numeric.row.status, "profiled");
  EXPECT_EQ(numeric.row.projected_columns, 3u);
  EXPECT_EQ(numeric.row.projected_string_columns, 0u);
  EXPECT_EQ(numeric.row.projected_numeric_like_columns, 3u);
  EXPECT_EQ(numeric.row.projected_numeric_width_sum, 24u);
  EXPECT_EQ(numeric.row.projected_string_width_sum, 0u);
  EXPECT_EQ(numeric.record.outcome.profile()->sample.string_cells, 1000u);

  const FixtureScanRecord strings = profile_file_scan(
      path, test_labels(), options_for(ScanMode::RawRows, ScanProjection::Strings), {});
  EXPECT_EQ(strings.row.projected_columns, 1u);
  EXPECT_EQ(strings.row.projected_string_width_sum, 12u);
  EXPECT_EQ(strings.row.projected_physical_width_sum, 12u);

  const FixtureScanRecord empty = profile_file_scan(
      write_table("empty", numbered_rows(0)), test_labels(), options_for(ScanMode::TypedRows), {});
  ASSERT_EQ(empty.row.status, "profiled") << empty.row.error;
  EXPECT_EQ(empty.row.rows_emitted, 0u);
  EXPECT_EQ(empty.row.raw_bytes_per_row, 0.0);
  EXPECT_EQ(empty.row.materialized_bytes_per_row, 0.0);
  EXPECT_EQ(empty.record.outcome.profile()->sample.rows_sampled, 0u);
  EXPECT_EQ(empty.record.outcome.profile()->tags.back(), "correctness-only");
}

void expect_progress_finished(const FileProgress& file, std::uint64_t weight) {
  EXPECT_EQ(file.progress.files_done->load(), 1u);
  EXPECT_EQ(file.progress.active->load(), 0u);
  EXPECT_EQ(file.progress.bytes_done->load(), weight);
}

FileProgress started_file(std::uint64_t weight) {
  FileProgress file;
  file.progress.files_total = 1;
  file.progress.bytes_total = weight;
  file.run_label = std::string(kScanRunLabel);
  file.weight = weight;
  file.step = scan_progress_step(weight);
  start_file_progress(file.progress, kScanRunLabel);
  return file;
}

TEST(ProfileFileScan, AFileThatCannotBeOpenedIsAnErrorRow) {
  const auto dir = sastest::scratch_dir("scan_profile_errors");
  const auto not_sas = dir / "notes.sas7bdat";
  const std::string text = "these are notes, not a data set, but long enough to hold a header";
  sastest::write_file(not_sas, sastest::to_bytes(text));
  const FileProgress file = started_file(text.size());
  const FixtureScanRecord bad =
      profile_file_scan(not_sas, test_labels(), options_for(ScanMode::RawRows), file);
  expect_progress_finished(file, text.size());

  CorpusScanCsvRow expected;
  expected.corpus_roots = "r1|r2";
  expected.corpus_mode = "raw_rows";
  expected.corpus_projection = "full";
  expected.corpus_io_backend = "auto";
  expected.corpus_batch_rows = 256;
  expected.path = not_sas.native();
  expected.file_name = "notes.sas7bdat";
  expected.source_group = "scan_profile_errors";
  expected.status = "error";
  expected.error = bad.row.error;
  expected.size_megabytes = megabytes(text.size());
  EXPECT_EQ(bad.row, expected);
  EXPECT_TRUE(bad.row.error.starts_with("header error: ")) << bad.row.error;
  ASSERT_NE(bad.record.outcome.error(), nullptr);
  EXPECT_EQ(*bad.record.outcome.error(), bad.row.error);

  const FixtureScanRecord missing = profile_file_scan(dir / "missing.sas7bdat", test_labels(),
                                                      options_for(ScanMode::RawRows), std::nullopt);
  EXPECT_EQ(missing.row.error, "io error: No such file or directory");
  EXPECT_EQ(missing.row.size_megabytes, 0.0);
  EXPECT_EQ(missing.record.size_bytes, 0u);
}

TEST(ProfileFileScan, AScanThatFailsKeepsTheOpenedFigures) {
  // Row 500 is stored as a broken RLE stream: opening works, the scan fails there.
  sastest::DatasetSpec table = numbered_rows(1000);
  table.storage = sastest::RowStorage::Compressed;
  table.compressor = [](std::span<const std::uint8_t> row) {
    sastest::Bytes packed = sastest::rle_compress(row);
    double id = 0;
    std::memcpy(&id, row.data(), sizeof id);
    if (id == 500) packed.resize(2);
    return packed;
  };
  const auto path = write_table("bad_row", table);
  const std::uint64_t size = std::filesystem::file_size(path);
  const FileProgress file = started_file(size);
  const FixtureScanRecord failed =
      profile_file_scan(path, test_labels(), options_for(ScanMode::TypedRows), file);
  expect_progress_finished(file, size);

  const CorpusScanCsvRow& row = failed.row;
  EXPECT_EQ(row.status, "error");
  EXPECT_TRUE(row.error.starts_with("compression error: ")) << row.error;
  EXPECT_EQ(row.table_name, "NUMBERED");
  EXPECT_EQ(row.compression, "compressed");
  EXPECT_EQ(row.row_count, 1000u);
  EXPECT_EQ(row.date_formats, "DATE9.=2");
  EXPECT_EQ(row.projected_columns, 4u);
  for (const std::string* cls : {&row.compression_class, &row.encoding_class, &row.size_class,
                                 &row.width_class, &row.content_class}) {
    EXPECT_EQ(*cls, "unknown");
  }
  EXPECT_TRUE(row.elapsed_ns == 0);
  EXPECT_EQ(row.rows_emitted, 0u);
  EXPECT_EQ(row.raw_bytes_read, 0u);
  EXPECT_EQ(row.pages_seen, 0u);
  EXPECT_EQ(row.rows_per_page, 0.0);
  ASSERT_NE(failed.record.outcome.error(), nullptr);
  EXPECT_EQ(*failed.record.outcome.error(), row.error);
}

TEST(ProfileScansParallel, KeepsWorkListOrderAndCountsEveryFile) {
  std::vector<std::filesystem::path> files;
  for (std::uint64_t rows : {5000u, 10u, 700u, 0u, 2000u}) {
    files.push_back(write_table("parallel_" + std::to_string(rows), numbered_rows(rows)));
  }
  files.push_back(sastest::scratch_dir("scan_profile_parallel_missing") / "gone.sas7bdat");
  const std::vector<WorkItem> items = build_work_items(files);
  std::uint64_t bytes_total = 0;
  for (const WorkItem& item : items) bytes_total += item.weight;

  ProgressContext context;
  context.files_total = items.size();
  context.bytes_total = bytes_total;
  const std::vector<FixtureScanRecord> records =
      profile_scans_parallel(items, context, test_labels(), options_for(ScanMode::TypedRows));
  ASSERT_EQ(records.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(records[i].row.path, items[i].path.native());
    EXPECT_EQ(records[i].record.path, items[i].path.native());
  }
  EXPECT_EQ(records.back().row.status, "error");  // the missing file weighs least
  EXPECT_EQ(records.front().row.rows_emitted, 5000u);
  EXPECT_EQ(context.files_done->load(), items.size());
  EXPECT_EQ(context.bytes_done->load(), bytes_total);
  EXPECT_EQ(context.active->load(), 0u);
}

TEST(ProfileScansParallel, ScansEveryCorpusFileAndCountsEveryEmittedRow) {
  const std::filesystem::path corpus = sastest::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the conformance corpus is absent";
  auto manifest = sastest::read_manifest(corpus);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  std::vector<std::filesystem::path> files;
  for (const sastest::ManifestRow& m : *manifest) files.push_back(m.file(corpus));
  const std::vector<WorkItem> items = build_work_items(files);

  for (const ScanMode mode : {ScanMode::RawRows, ScanMode::TypedLosslessBatches}) {
    SCOPED_TRACE(scan_mode_name(mode));
    ProgressContext context;
    context.files_total = items.size();
    const std::vector<FixtureScanRecord> records =
        profile_scans_parallel(items, context, test_labels(), options_for(mode));
    ASSERT_EQ(records.size(), items.size());
    std::size_t profiled = 0;
    for (const sastest::ManifestRow& m : *manifest) {
      SCOPED_TRACE(m.path);
      const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) {
        return r.row.path == m.file(corpus).native();
      });
      ASSERT_NE(it, records.end());
      const CorpusScanCsvRow& row = it->row;
      if (row.status != "profiled") {
        EXPECT_NE(m.should_open, "yes") << row.error;
        EXPECT_FALSE(row.error.empty());
        continue;
      }
      ++profiled;
      if (m.expected_rows) {
        EXPECT_EQ(row.row_count, *m.expected_rows);
        EXPECT_EQ(row.rows_emitted, *m.expected_rows);
      }
      if (m.expected_columns) {
        EXPECT_EQ(row.column_count, *m.expected_columns);
      }
      const StructureProfile* profile = it->record.outcome.profile();
      ASSERT_NE(profile, nullptr);
      EXPECT_EQ(profile->sample.rows_sampled, row.rows_emitted);
      EXPECT_EQ(profile->sample.numeric_like_cells, row.rows_emitted * row.numeric_like_columns);
      EXPECT_EQ(profile->sample.string_cells,
                row.rows_emitted * (row.string_columns + row.bytes_columns));
    }
    EXPECT_GT(profiled, 0u);
    EXPECT_EQ(context.files_done->load(), items.size());
    EXPECT_EQ(context.active->load(), 0u);
  }
}

}  // namespace
}  // namespace profiler
