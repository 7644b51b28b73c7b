/*
 * Tests per-file and parallel scan profiling: the progress-step and rate arithmetic, and progress
 * reporting into a shared ProgressContext. profile_file_scan is run on files from the test-support
 * writer that are good, empty, unopenable, unreadable or fail mid-scan. profile_scans_parallel
 * runs over a work list, and over the conformance corpus when it is present. Each file yields a
 * FixtureScanRecord pairing a CSV row with a fixture record; rows are rendered with
 * render_scan_csv and parsed back to check cells as written. Progress must end with every file
 * done, none active and the full weight counted.
 */
#include "scan_profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "format/csv.h"
#include "scan_run.h"
#include "support/corpus.h"
#include "support/sas_compress.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// By the table, a weight up to 4 MiB moves once by its whole size, with a minimum of 1. Larger
// weights step by 4 MiB up to 10 MiB, by 8 MiB at 2 GiB, and by 64 MiB from 16 GiB up to
// UINT64_MAX.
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

// Rates are rounded to six decimals: 2 rows in 3 s gives 0.666667, and 4000 bytes in 3 s gives
// 1333.333333. A zero divisor (0 ns, 0 rows or 0 pages) gives 0.0. With no rows, 4096 bytes in
// 1000 ns is still 4.096e9 B/s and 1 page is 1e6 pages/s.
TEST(ScanRates, RoundedQuotientsAndZeroDivisors) {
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
    // Only the elapsed time and four stats are set; the rest of the row keeps its defaults.
    CorpusScanCsvRow row;
    row.elapsed_ns = c.elapsed_ns;
    row.stats.rows_emitted = c.rows_emitted;
    row.stats.pages_seen = c.pages_seen;
    row.stats.raw_bytes_read = c.raw_bytes_read;
    row.stats.row_bytes_materialized = c.row_bytes_materialized;
    const ScanRates rates = scan_rates(row);
    EXPECT_EQ(rates.rows_per_second, c.rows_per_second);
    EXPECT_EQ(rates.bytes_per_second, c.bytes_per_second);
    EXPECT_EQ(rates.pages_per_second, c.pages_per_second);
    EXPECT_EQ(rates.rows_per_page, c.rows_per_page);
    EXPECT_EQ(rates.raw_bytes_per_row, c.raw_bytes_per_row);
    EXPECT_EQ(rates.materialized_bytes_per_row, c.materialized_bytes_per_row);
    EXPECT_EQ(rates.materialization_ratio, c.materialization_ratio);
  }
}

// A file of weight 100 and step 10 reports into a context of 150 bytes, 40 of them already done.
// Its reported bytes move to the estimate read/total × weight only when that is at least one step
// ahead. They never move back, and they jump to the full weight once read reaches total, capped
// there. bytes_done is 40 plus the reported bytes.
TEST(ReportScanProgress, MovesTheBarOnlyByWholeStepsAndAtTheEnd) {
  const ProgressDisplay display(-1, DisplaySettings{});
  ProgressContext context;
  context.span = display.new_span();
  context.files_total = 2;
  context.bytes_total = 150;
  context.bytes_done->store(40);  // another file's bytes
  // Active is set by hand. Reporting leaves files_done and active alone, as the checks after the
  // loop show.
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
  // The message joins the run label, files done of total, the active count and the bytes done of
  // the total.
  EXPECT_EQ(bar->message, "profiling corpus scans 0/2 files, active 2, 140 B/150 B");

  // Finishing adds nothing more: the file already reported its whole weight.
  finish_file_progress(file);
  // Finishing adds no bytes, marks one file done and leaves one fewer active.
  EXPECT_EQ(context.bytes_done->load(), 140u);
  EXPECT_EQ(context.files_done->load(), 1u);
  EXPECT_EQ(context.active->load(), 1u);
}

// bytes_done starts far above a total of 50. The half-read estimate reports 50 bytes, and the
// shown position is held at bytes_total, 50.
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

sastest::DatasetRecipe numbered_rows(std::uint64_t count) {
  // Row i holds id i; a name that is empty when i is a multiple of 5 and "  row" otherwise; "when"
  // missing on multiples of 10, else i; and "again" always 1.0. For 100 rows that gives 20 empty
  // names, 80 names of trimmed length 5 and 10 null numeric cells.
  sastest::DatasetRecipe table;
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

// The directory name, such as scan_profile_hundred, becomes the row's source_group.
std::filesystem::path write_table(const std::string& name, const sastest::DatasetRecipe& table) {
  const auto path = sastest::scratch_dir("scan_profile_" + name) / (name + ".sas7bdat");
  sastest::write_file(path, sastest::build_dataset(table));
  return path;
}

// These labels land in the corpus_* cells exactly as given, whatever the options of the scan.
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

// The cells of a row as the scan CSV writes it, by column name.
std::map<std::string, std::string, std::less<>> written(const CorpusScanCsvRow& row) {
  std::map<std::string, std::string, std::less<>> cells;
  // On a parse failure or a record count other than one, the map stays empty and every later
  // lookup fails.
  auto table = read_csv_table(render_scan_csv(test_labels(), std::span(&row, 1)));
  EXPECT_TRUE(table.has_value()) << table.error();
  if (!table || table->records.size() != 1) return cells;
  for (std::size_t i = 0; i < table->header.size(); ++i) {
    cells[std::string(table->header[i])] = std::string(table->records[0][i]);
  }
  return cells;
}

TEST(ProfileFileScan, ProfilesAFileInEveryMode) {
  const auto path = write_table("hundred", numbered_rows(100));
  for (const ScanMode mode : {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedLosslessRows,
                              ScanMode::TypedBatches, ScanMode::TypedLosslessBatches}) {
    SCOPED_TRACE(scan_mode_name(mode));
    const FixtureScanRecord result =
        profile_file_scan(work_item_for(path), options_for(mode), std::nullopt);
    const CorpusScanCsvRow& row = result.row;
    ASSERT_EQ(row.status, "profiled") << row.error;
    EXPECT_EQ(row.path, path.native());
    EXPECT_EQ(row.file_name, "hundred.sas7bdat");
    EXPECT_EQ(row.source_group, "scan_profile_hundred");
    EXPECT_EQ(row.size_bytes, std::filesystem::file_size(path));
    EXPECT_EQ(row.error, "");
    EXPECT_EQ(row.projected_columns, 4u);
    // 8 + 12 + 8 + 8 = 36 bytes per row, all four columns projected.
    EXPECT_EQ(row.projected_physical_width_sum, 36u);
    EXPECT_EQ(row.stats.rows_seen, 100u);
    EXPECT_EQ(row.stats.rows_emitted, 100u);
    EXPECT_GE(row.stats.pages_seen, 1u);
    // Raw bytes read are whole pages of 4096 bytes.
    EXPECT_EQ(row.stats.raw_bytes_read, row.stats.pages_seen * 4096);
    // Uncompressed rows are never materialised.
    EXPECT_EQ(row.stats.row_bytes_materialized, 0u);
    // Decode batches are zero exactly in the row modes.
    EXPECT_EQ(row.stats.decode_batches == 0,
              mode != ScanMode::TypedBatches && mode != ScanMode::TypedLosslessBatches);

    // As the table writes it: the run's labels as given, the figures of the opened data set, the
    // class words and the rates.
    const auto cells = written(row);
    struct Expect {
      std::string_view column;
      std::string value;
    };
    const Expect expected_cells[] = {
        {"corpus_roots", "r1|r2"},
        {"corpus_mode", "raw_rows"},
        {"corpus_batch_rows", "256"},
        {"corpus_limit", ""},
        {"path", path.native()},
        {"status", "profiled"},
        {"error", ""},
        {"size_megabytes", csv_double(megabytes(std::filesystem::file_size(path)))},
        {"table_name", "NUMBERED"},
        {"encoding", "UTF-8"},
        {"compression", "uncompressed"},
        {"row_count", "100"},
        {"column_count", "4"},
        {"row_len", "36"},
        {"string_columns", "1"},
        {"float_columns", "1"},
        {"date_columns", "2"},
        {"numeric_like_columns", "3"},
        {"string_width_sum", "12"},
        {"numeric_width_max", "8"},
        {"date_format_columns", "2"},
        {"date_formats", "DATE9.=2"},
        {"datetime_formats", ""},
        {"projected_columns", "4"},
        {"projected_physical_width_sum", "36"},
        {"compression_class", "uncompressed"},
        {"encoding_class", "utf8"},
        {"size_class", "tiny"},
        {"width_class", "narrow"},
        {"content_class", "numeric-heavy"},
        {"rows_emitted", "100"},
        {"materialized_bytes_per_row", "0.0"},
        {"materialization_ratio", "0.0"},
    };
    for (const Expect& e : expected_cells) {
      const auto it = cells.find(e.column);
      ASSERT_NE(it, cells.end()) << e.column;
      EXPECT_EQ(it->second, e.value) << e.column;
    }
    EXPECT_GT(std::stod(cells.at("rows_per_page")), 0.0);
    EXPECT_GT(std::stod(cells.at("raw_bytes_per_row")), 0.0);

    ASSERT_TRUE(result.record.outcome.is_profiled());
    // The record and the row hold equal FileFacts.
    EXPECT_EQ(static_cast<const FileFacts&>(result.record), static_cast<const FileFacts&>(row));
    EXPECT_EQ(result.record.size_bytes, std::filesystem::file_size(path));
    SampleStats expected;
    expected.rows_sampled = 100;
    expected.string_cells = 100;
    expected.empty_string_cells = 20;
    expected.ascii_string_cells = 100;
    expected.total_trimmed_string_len = 80 * 5;  // leading spaces count
    expected.max_trimmed_string_len = 5;
    expected.numeric_like_cells = 300;
    // The 10 nulls are the "when" column's missing values.
    expected.null_numeric_like_cells = 10;
    EXPECT_EQ(result.record.outcome.profile()->sample, expected);
  }
}

TEST(ProfileFileScan, LimitsProjectionsAndEmptyTables) {
  const auto path = write_table("thousand", numbered_rows(1000));

  const FixtureScanRecord limited = profile_file_scan(
      work_item_for(path), options_for(ScanMode::TypedRows, ScanProjection::Full, 10), {});
  ASSERT_EQ(limited.row.status, "profiled");
  EXPECT_EQ(limited.row.stats.rows_emitted, 10u);
  EXPECT_EQ(limited.record.outcome.profile()->sample.rows_sampled, 10u);

  // The numeric preset narrows the scan, never the counted cells.
  const FixtureScanRecord numeric = profile_file_scan(
      work_item_for(path), options_for(ScanMode::TypedBatches, ScanProjection::Numeric), {});
  ASSERT_EQ(numeric.row.status, "profiled");
  EXPECT_EQ(numeric.row.projected_columns, 3u);
  EXPECT_EQ(numeric.row.projected_string_columns, 0u);
  EXPECT_EQ(numeric.row.projected_numeric_like_columns, 3u);
  EXPECT_EQ(numeric.row.projected_numeric_width_sum, 24u);
  EXPECT_EQ(numeric.row.projected_string_width_sum, 0u);
  EXPECT_EQ(numeric.record.outcome.profile()->sample.string_cells, 1000u);

  const FixtureScanRecord strings = profile_file_scan(
      work_item_for(path), options_for(ScanMode::RawRows, ScanProjection::Strings), {});
  EXPECT_EQ(strings.row.projected_columns, 1u);
  EXPECT_EQ(strings.row.projected_string_width_sum, 12u);
  EXPECT_EQ(strings.row.projected_physical_width_sum, 12u);

  const FixtureScanRecord empty = profile_file_scan(
      work_item_for(write_table("empty", numbered_rows(0))), options_for(ScanMode::TypedRows), {});
  ASSERT_EQ(empty.row.status, "profiled") << empty.row.error;
  EXPECT_EQ(empty.row.stats.rows_emitted, 0u);
  EXPECT_EQ(scan_rates(empty.row).raw_bytes_per_row, 0.0);
  EXPECT_EQ(scan_rates(empty.row).materialized_bytes_per_row, 0.0);
  EXPECT_EQ(empty.record.outcome.profile()->sample.rows_sampled, 0u);
  EXPECT_EQ(empty.record.outcome.profile()->tags.back(), "correctness-only");
}

void expect_progress_finished(const FileProgress& file, std::uint64_t weight) {
  EXPECT_EQ(file.progress.files_done->load(), 1u);
  EXPECT_EQ(file.progress.active->load(), 0u);
  EXPECT_EQ(file.progress.bytes_done->load(), weight);
}

// A one-file context with the scan label, its weight as the total and the step scan_progress_step
// gives. start_file_progress runs before profiling, and profile_file_scan must leave it finished.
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
      profile_file_scan(work_item_for(not_sas), options_for(ScanMode::RawRows), file);
  expect_progress_finished(file, text.size());

  // No figure of the data set, no scan figure: only the file's facts and the error.
  CorpusScanCsvRow expected;
  expected.path = not_sas.native();
  expected.file_name = "notes.sas7bdat";
  expected.source_group = "scan_profile_errors";
  expected.size_bytes = text.size();
  expected.status = "error";
  // Only the error's prefix is checked below, so its text is taken from the result.
  expected.error = bad.row.error;
  EXPECT_EQ(bad.row, expected);
  EXPECT_TRUE(bad.row.error.starts_with("header error: ")) << bad.row.error;
  ASSERT_NE(bad.record.outcome.error(), nullptr);
  EXPECT_EQ(*bad.record.outcome.error(), bad.row.error);
  const auto cells = written(bad.row);
  // An error row still carries the run labels and the file size, with empty text fields, zero
  // counts, unknown classes and 0.0 rates.
  for (const auto& [column, value] : std::vector<std::pair<std::string, std::string>>{
           {"corpus_roots", "r1|r2"},
           {"corpus_mode", "raw_rows"},
           {"corpus_projection", "full"},
           {"corpus_io_backend", "auto"},
           {"corpus_batch_rows", "256"},
           {"size_megabytes", csv_double(megabytes(text.size()))},
           {"table_name", ""},
           {"compression", ""},
           {"row_count", "0"},
           {"compression_class", "unknown"},
           {"encoding_class", "unknown"},
           {"size_class", "unknown"},
           {"width_class", "unknown"},
           {"content_class", "unknown"},
           {"elapsed_ns", "0"},
           {"rows_per_page", "0.0"},
       }) {
    EXPECT_EQ(cells.at(column), value) << column;
  }

  const FixtureScanRecord missing = profile_file_scan(work_item_for(dir / "missing.sas7bdat"),
                                                      options_for(ScanMode::RawRows), std::nullopt);
  // A file that does not exist gets size 0, both in the row and in the record.
  EXPECT_EQ(missing.row.error, "io error: No such file or directory");
  EXPECT_EQ(written(missing.row).at("size_megabytes"), "0.0");
  EXPECT_EQ(missing.row.size_bytes, 0u);
  EXPECT_EQ(missing.record.size_bytes, 0u);

  // An unreadable entry of a walk is not opened (the folder would open and fail otherwise): its
  // walk error is the error of the row and of the record, its size 0, its progress finished.
  const WorkItem entry{dir, 4096, 4096, "scan_profile_errors: Permission denied"};
  const FileProgress entry_file = started_file(entry.weight);
  const FixtureScanRecord unreadable =
      profile_file_scan(entry, options_for(ScanMode::RawRows), entry_file);
  expect_progress_finished(entry_file, entry.weight);
  EXPECT_EQ(unreadable.row.status, "error");
  EXPECT_EQ(unreadable.row.error, "scan_profile_errors: Permission denied");
  EXPECT_EQ(unreadable.row.size_bytes, 0u);
  EXPECT_EQ(unreadable.row.structure, StructureProfile{});
  // The record is exactly what unopened_entry_record builds from the item and its walk error.
  EXPECT_EQ(unreadable.record, unopened_entry_record(entry, *entry.walk_error));
}

TEST(ProfileFileScan, AScanThatFailsKeepsTheOpenedFigures) {
  // Row 500 is stored as a broken RLE stream: opening works, the scan fails there.
  sastest::DatasetRecipe table = numbered_rows(1000);
  table.storage = sastest::RowStorage::Compressed;
  // Each row is RLE-compressed, except that the row whose leading 8-byte id reads 500 is cut to 2
  // bytes.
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
      profile_file_scan(work_item_for(path), options_for(ScanMode::TypedRows), file);
  // Progress is finished even though the scan failed.
  expect_progress_finished(file, size);

  const CorpusScanCsvRow& row = failed.row;
  EXPECT_EQ(row.status, "error");
  EXPECT_TRUE(row.error.starts_with("compression error: ")) << row.error;
  EXPECT_EQ(row.structure.table_name, "NUMBERED");
  EXPECT_EQ(row.structure.compression, "compressed");
  EXPECT_EQ(row.structure.row_count, 1000u);
  EXPECT_EQ(row.projected_columns, 4u);
  // A failed scan keeps none of its partial counts: elapsed time is 0 and the stats are empty.
  EXPECT_TRUE(row.elapsed_ns == 0);
  EXPECT_EQ(row.stats, sas7bdat::ScanStats{});
  const auto cells = written(row);
  EXPECT_EQ(cells.at("table_name"), "NUMBERED");
  EXPECT_EQ(cells.at("row_count"), "1000");
  EXPECT_EQ(cells.at("date_formats"), "DATE9.=2");
  EXPECT_EQ(cells.at("projected_columns"), "4");
  // The classes stay unknown on any error row, even when the structure is known.
  for (const char* cls :
       {"compression_class", "encoding_class", "size_class", "width_class", "content_class"}) {
    EXPECT_EQ(cells.at(cls), "unknown") << cls;
  }
  EXPECT_EQ(cells.at("rows_emitted"), "0");
  EXPECT_EQ(cells.at("raw_bytes_read"), "0");
  EXPECT_EQ(cells.at("pages_seen"), "0");
  EXPECT_EQ(cells.at("rows_per_page"), "0.0");
  ASSERT_NE(failed.record.outcome.error(), nullptr);
  EXPECT_EQ(*failed.record.outcome.error(), row.error);
}

// Five tables plus a missing file. Records follow the work-item order. The checks on the first and
// last records rely on the 5000-row file coming first and the missing file, weighing least, coming
// last.
TEST(ProfileScansParallel, KeepsWorkListOrderAndCountsEveryFile) {
  std::vector<std::filesystem::path> files;
  for (std::uint64_t rows : {5000u, 10u, 700u, 0u, 2000u}) {
    files.push_back(write_table("parallel_" + std::to_string(rows), numbered_rows(rows)));
  }
  files.push_back(sastest::scratch_dir("scan_profile_parallel_missing") / "gone.sas7bdat");
  const std::vector<WorkItem> items = build_work_items(files);
  std::uint64_t bytes_total = 0;
  // After the run, bytes_done must equal this sum of weights exactly.
  for (const WorkItem& item : items) bytes_total += item.weight;

  ProgressContext context;
  context.files_total = items.size();
  context.bytes_total = bytes_total;
  const std::vector<FixtureScanRecord> records =
      profile_scans_parallel(items, context, options_for(ScanMode::TypedRows));
  ASSERT_EQ(records.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(records[i].row.path, items[i].path.native());
    EXPECT_EQ(records[i].record.path, items[i].path.native());
  }
  EXPECT_EQ(records.back().row.status, "error");  // the missing file weighs least
  EXPECT_EQ(records.front().row.stats.rows_emitted, 5000u);
  EXPECT_EQ(context.files_done->load(), items.size());
  EXPECT_EQ(context.bytes_done->load(), bytes_total);
  EXPECT_EQ(context.active->load(), 0u);
}

// Runs over the conformance corpus and is skipped without it. A file that fails must not be marked
// should_open "yes" and must carry an error. A profiled file must match the manifest's row and
// column counts when given, and its sample must count rows times its numeric-like and string-like
// columns.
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
        profile_scans_parallel(items, context, options_for(mode));
    ASSERT_EQ(records.size(), items.size());
    std::size_t profiled = 0;
    for (const sastest::ManifestRow& m : *manifest) {
      SCOPED_TRACE(m.path);
      // Files are found by path, since records follow the work list and not the manifest.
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
        EXPECT_EQ(row.structure.row_count, *m.expected_rows);
        EXPECT_EQ(row.stats.rows_emitted, *m.expected_rows);
      }
      if (m.expected_columns) {
        EXPECT_EQ(row.structure.column_count, *m.expected_columns);
      }
      const StructureProfile* profile = it->record.outcome.profile();
      ASSERT_NE(profile, nullptr);
      const std::uint64_t rows = row.stats.rows_emitted;
      const LogicalTypeCounts& types = row.structure.logical_types;
      EXPECT_EQ(profile->sample.rows_sampled, rows);
      EXPECT_EQ(profile->sample.numeric_like_cells, rows * types.numeric_like());
      EXPECT_EQ(profile->sample.string_cells, rows * types.string_like());
    }
    // At least one corpus file must profile in each mode.
    EXPECT_GT(profiled, 0u);
    EXPECT_EQ(context.files_done->load(), items.size());
    EXPECT_EQ(context.active->load(), 0u);
  }
}

}  // namespace
}  // namespace profiler
