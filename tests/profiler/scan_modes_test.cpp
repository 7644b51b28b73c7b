/*
 * Tests the profiler's scan modes and projection presets. They cover the word each mode and preset
 * prints as and parses from, and which columns each preset picks from a column list or from an
 * opened data set. They also check how scan_request_for_mode fills a request and what
 * run_scan_mode counts over images built by the test-support writer. Every image is written to its
 * own scratch directory and reopened through sas7bdat::open_dataset, so the scans read real files.
 * RowLog stands in for an observer, so the rows it sees can be matched against the returned
 * counters.
 */
#include "scan_modes.h"

#include <gtest/gtest.h>
#include <sas7bdat/batch.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset.h"
#include "layout.h"
#include "scan/raw.h"
#include "scan/row_decode.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace {

using profiler::ScanMode;
using profiler::ScanProjection;
using sas7bdat::LogicalType;

// Every scan mode, in the same order as the word table below, so the loops over it cover each mode
// once.
constexpr ScanMode kAllModes[] = {ScanMode::RawRows, ScanMode::TypedRows,
                                  ScanMode::TypedLosslessRows, ScanMode::TypedBatches,
                                  ScanMode::TypedLosslessBatches};

// A data set on disk, opened with `backend`.
sas7bdat::Dataset open_written(const std::string& name, const sastest::Bytes& image,
                               sas7bdat::IoBackend backend = sas7bdat::IoBackend::Auto) {
  // Each name gets its own scratch directory, so images written by different tests in one run
  // never share a file.
  const auto path = sastest::scratch_dir("scan_modes_" + name) / "data.sas7bdat";
  sastest::write_file(path, image);
  // The backend reaches the reader only through the open options; RunScanMode opens the same image
  // once with Auto and once with BufferedOnly.
  auto opened = sas7bdat::open_dataset(path.string(), {.io_backend = backend});
  // A failed open shows the reader's displayed error in the test's failure message.
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
  return *opened;
}

// Numeric, date, text and bytes columns; `rows` rows of two per data page.
sastest::Bytes mixed_image(std::uint64_t rows) {
  sastest::DatasetRecipe recipe;
  recipe.columns = {sastest::numeric("ID"), sastest::numeric("DAY", "DATE9."),
                    sastest::string("NAME", 8), sastest::string("BLOB", 4)};
  recipe.columns[3].type_code = 3;  // neither numeric nor text: raw bytes
  for (std::uint64_t i = 0; i < rows; ++i) {
    const double v = static_cast<double>(i);
    // Row i holds ID i, DAY 21915 plus i, NAME "name" followed by i and a four-byte BLOB whose
    // third byte is i. Row 2, for example, is 2, 21917, "name2". No two rows are alike.
    recipe.rows.push_back({v, 21915.0 + v, std::string("name") + std::to_string(i),
                           sastest::Bytes{0xFF, 0x00, static_cast<std::uint8_t>(i), 0x80}});
  }
  // Two rows per page spreads 5 rows over three data pages (2, 2, 1), which matches the
  // fused_pages count of 3 checked in RunScanMode.
  recipe.rows_per_page = 2;
  return sastest::build_dataset(recipe);
}

// Builds one 8-byte column per type, packed end to end (column i at offset 8·i) and named C0, C1
// and so on. Projection tests then differ only in the logical types.
std::vector<sas7bdat::ColumnInfo> columns_of(std::vector<LogicalType> types) {
  std::vector<sas7bdat::ColumnInfo> columns;
  for (std::size_t i = 0; i < types.size(); ++i) {
    sas7bdat::ColumnInfo c;
    c.name = "C" + std::to_string(i);
    c.index = i;
    c.width = 8;
    c.offset = static_cast<std::uint32_t>(8 * i);
    c.logical_type = types[i];
    columns.push_back(std::move(c));
  }
  return columns;
}

// Checks the word mapping both ways for every mode and preset, and also each mode's decode mode
// and whether it runs in batches. Even RawRows maps to DecodeMode::Typed.
TEST(ScanModeWords, EveryWordParsesBackAndNothingElseDoes) {
  struct Case {
    ScanMode mode;
    const char* word;
    sas7bdat::DecodeMode decode;
    bool batches;
  };
  const Case cases[] = {
      {ScanMode::RawRows, "raw_rows", sas7bdat::DecodeMode::Typed, false},
      {ScanMode::TypedRows, "typed_rows", sas7bdat::DecodeMode::Typed, false},
      {ScanMode::TypedLosslessRows, "typed_lossless_rows", sas7bdat::DecodeMode::TypedLossless,
       false},
      {ScanMode::TypedBatches, "typed_batches", sas7bdat::DecodeMode::Typed, true},
      {ScanMode::TypedLosslessBatches, "typed_lossless_batches",
       sas7bdat::DecodeMode::TypedLossless, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profiler::scan_mode_name(c.mode), c.word);
    EXPECT_EQ(profiler::parse_scan_mode(c.word), c.mode) << c.word;
    EXPECT_EQ(profiler::decode_mode_for(c.mode), c.decode) << c.word;
    EXPECT_EQ(profiler::is_batch_mode(c.mode), c.batches) << c.word;
  }
  // Presets have no decode mode or batching, so only their words are checked.
  const struct {
    ScanProjection projection;
    const char* word;
  } presets[] = {{ScanProjection::Full, "full"},
                 {ScanProjection::Numeric, "numeric"},
                 {ScanProjection::Strings, "strings"},
                 {ScanProjection::Mixed, "mixed"}};
  for (const auto& p : presets) {
    EXPECT_EQ(profiler::scan_projection_name(p.projection), p.word);
    EXPECT_EQ(profiler::parse_scan_projection(p.word), p.projection) << p.word;
  }
  // Parsing is exact. A change of case, a trailing space, a hyphen, a word fragment or the empty
  // string all give nullopt.
  for (const char* bad : {"", "RAW_ROWS", "typed_rows ", "typed-rows", "batches", "raw"}) {
    EXPECT_EQ(profiler::parse_scan_mode(bad), std::nullopt) << bad;
  }
  for (const char* bad : {"", "Full", "string", "all", "mixed "}) {
    EXPECT_EQ(profiler::parse_scan_projection(bad), std::nullopt) << bad;
  }
}

// Compares the indices that projection_column_indices picks, in order. Full picks none. Numeric
// takes Integer, Float, Date, DateTime and Time. Strings takes String and Bytes.
TEST(ProjectionPresets, ChooseTheColumnsOfEachPresetInItsOrder) {
  using T = LogicalType;
  const std::vector<T> five_strings_then_five_floats = {T::String, T::String, T::String, T::String,
                                                        T::String, T::Float,  T::Float,  T::Float,
                                                        T::Float,  T::Float};
  struct Case {
    const char* name;
    std::vector<T> types;
    ScanProjection projection;
    std::vector<std::uint64_t> expected;
  };
  // In these cases Mixed keeps at most four columns of each kind, numeric-like first and in file
  // order within each kind. Five strings then five floats give floats 5–8, then strings 0–3. Two
  // numeric columns among ten strings give both numeric ones, then the first four strings.
  const Case cases[] = {
      {"full chooses nothing", {T::Float, T::String}, ScanProjection::Full, {}},
      {"numeric without numeric columns", {T::String, T::Bytes}, ScanProjection::Numeric, {}},
      {"strings without string columns", {T::Float, T::Date}, ScanProjection::Strings, {}},
      {"numeric takes every numeric-like type",
       {T::Integer, T::String, T::Float, T::Date, T::Bytes, T::DateTime, T::Time},
       ScanProjection::Numeric,
       {0, 2, 3, 5, 6}},
      {"bytes count as strings",
       {T::Bytes, T::Float, T::String, T::Time},
       ScanProjection::Strings,
       {0, 2}},
      {"mixed puts numeric-like first, whatever the file order",
       five_strings_then_five_floats,
       ScanProjection::Mixed,
       {5, 6, 7, 8, 0, 1, 2, 3}},
      {"mixed with two numeric and ten strings",
       {T::String, T::Float, T::String, T::String, T::String, T::String, T::Date, T::String,
        T::String, T::String, T::String, T::String},
       ScanProjection::Mixed,
       {1, 6, 0, 2, 3, 4}},
      {"mixed without numeric columns",
       {T::String, T::Bytes, T::String, T::String, T::String},
       ScanProjection::Mixed,
       {0, 1, 2, 3}},
      {"mixed without string columns",
       {T::Float, T::Date, T::Time, T::Integer, T::DateTime},
       ScanProjection::Mixed,
       {0, 1, 2, 3}},
      {"mixed with bytes", {T::Bytes, T::Float}, ScanProjection::Mixed, {1, 0}},
      {"no columns: numeric", {}, ScanProjection::Numeric, {}},
      {"no columns: strings", {}, ScanProjection::Strings, {}},
      {"no columns: mixed", {}, ScanProjection::Mixed, {}},
  };
  for (const Case& c : cases) {
    const auto columns = columns_of(c.types);
    EXPECT_EQ(profiler::projection_column_indices(columns, c.projection), c.expected) << c.name;
  }
}

// Lists a projection's file indices in projection order. Callers assert that the optional holds a
// value before calling.
std::vector<std::uint64_t> projected_indices(const std::optional<sas7bdat::Projection>& p) {
  std::vector<std::uint64_t> indices;
  for (const auto& column : p->columns->columns) indices.push_back(column.index);
  return indices;
}

// Full gives nullopt rather than a projection. So does any preset that finds nothing to pick, such
// as Numeric on a text-only set or every preset on a set with no columns.
TEST(ProjectionPresets, SelectOnAnOpenedDataSet) {
  std::vector<sastest::Column> columns;
  for (int i = 0; i < 5; ++i) columns.push_back(sastest::string("S" + std::to_string(i), 4));
  for (int i = 0; i < 5; ++i) columns.push_back(sastest::numeric("F" + std::to_string(i)));
  const auto ds = open_written("select", sastest::simple_dataset(columns, {}));

  EXPECT_EQ(profiler::select_projection_columns(ds, ScanProjection::Full), std::nullopt);
  const auto mixed = profiler::select_projection_columns(ds, ScanProjection::Mixed);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(projected_indices(mixed), (std::vector<std::uint64_t>{5, 6, 7, 8, 0, 1, 2, 3}));
  // The names come in the same order as the indices, floats first.
  EXPECT_EQ((*mixed->names),
            (std::vector<std::string>{"F0", "F1", "F2", "F3", "S0", "S1", "S2", "S3"}));
  const auto strings = profiler::select_projection_columns(ds, ScanProjection::Strings);
  ASSERT_TRUE(strings);
  EXPECT_EQ(projected_indices(strings), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));

  const auto only_text =
      open_written("select_text", sastest::simple_dataset({sastest::string("T", 3)}, {}));
  EXPECT_EQ(profiler::select_projection_columns(only_text, ScanProjection::Numeric), std::nullopt);

  const auto empty = open_written("select_empty", sastest::simple_dataset({}, {}));
  for (auto preset : {ScanProjection::Full, ScanProjection::Numeric, ScanProjection::Strings,
                      ScanProjection::Mixed}) {
    EXPECT_EQ(profiler::select_projection_columns(empty, preset), std::nullopt);
  }
}

TEST(ProjectionPresets, AProjectionThatCannotBeBuiltCoversEveryColumn) {
  // A column whose end does not fit in 32 bits cannot be projected.
  auto layout = std::make_shared<sas7bdat::DatasetLayout>();
  layout->columns = columns_of({LogicalType::Float, LogicalType::String});
  // Offset max−2 with width 8 ends the string column past 2^32−1, and that is what makes
  // build_projection fail just below.
  layout->columns[1].offset = std::numeric_limits<std::uint32_t>::max() - 2;
  // The data set is put together by hand from this layout, empty metadata and an empty page plan,
  // with no file behind it.
  sas7bdat::Dataset ds;
  ds.layout = layout;
  ds.metadata = std::make_shared<sas7bdat::DatasetMetadata>();
  ds.plan = std::make_shared<sas7bdat::PagePlan>();
  ASSERT_FALSE(sas7bdat::build_projection({sas7bdat::ColumnSelector::Index{1}}, ds));
  // A preset that would include the column that cannot be projected gives nullopt, the same answer
  // Full gives, instead of an error.
  EXPECT_EQ(profiler::select_projection_columns(ds, ScanProjection::Strings), std::nullopt);
  EXPECT_EQ(profiler::select_projection_columns(ds, ScanProjection::Mixed), std::nullopt);
  // The numeric column alone still projects.
  EXPECT_TRUE(profiler::select_projection_columns(ds, ScanProjection::Numeric));
}

// Checks every request field for each mode, first with a limit, a projection and a progress
// callback, then bare. Batch modes carry the batch-row count as given (0 or 300), while row modes
// always get the default batch size.
TEST(ScanRequestForMode, FillsEveryFieldForEachMode) {
  const auto ds = open_written("request", mixed_image(3));
  const auto projection = profiler::select_projection_columns(ds, ScanProjection::Numeric);
  ASSERT_TRUE(projection);
  int calls = 0;
  // The callback is only compared by identity here and never runs, so calls stays unchecked.
  const auto progress = sas7bdat::make_progress_callback([&](const auto&) { ++calls; });

  for (const ScanMode mode : kAllModes) {
    // The arguments are the data set, the mode, limit 7, batch rows 0, the projection and the
    // progress callback.
    const auto request = profiler::scan_request_for_mode(ds, mode, 7, 0, projection, progress);
    const bool batches = profiler::is_batch_mode(mode);
    SCOPED_TRACE(std::string(profiler::scan_mode_name(mode)));
    EXPECT_EQ(request.limit, 7u);
    EXPECT_EQ(request.row_range, std::nullopt);
    EXPECT_EQ(request.batch_size, batches ? sas7bdat::BatchSize(sas7bdat::BatchSize::Rows{0})
                                          : sas7bdat::BatchSize(sas7bdat::BatchSize::Default{}));
    EXPECT_EQ(request.dataset.layout, ds.layout);
    ASSERT_TRUE(request.projection);
    EXPECT_EQ(request.projection->columns, projection->columns);
    EXPECT_EQ(request.progress, progress);
    EXPECT_TRUE(request.trim_strings);
    EXPECT_FALSE(request.skip_mojibake_repair);
    EXPECT_FALSE(request.strict_strings);
    EXPECT_TRUE(request.typed_dates && request.typed_datetimes && request.typed_times);
    EXPECT_EQ(request.decode_mode, profiler::decode_mode_for(mode));
    // Even RawRows gets a typed decode mode, never Raw.
    EXPECT_NE(request.decode_mode, sas7bdat::DecodeMode::Raw);

    // With the progress argument left out, the request's progress is null.
    const auto bare = profiler::scan_request_for_mode(ds, mode, std::nullopt, 300, std::nullopt);
    EXPECT_EQ(bare.limit, std::nullopt);
    EXPECT_EQ(bare.projection.has_value(), false);
    EXPECT_EQ(bare.progress, nullptr);
    EXPECT_EQ(bare.batch_size, batches ? sas7bdat::BatchSize(sas7bdat::BatchSize::Rows{300})
                                       : sas7bdat::BatchSize(sas7bdat::BatchSize::Default{}));
  }
}

// Every emitted row's index, as the observer saw it.
struct RowLog {
  std::vector<std::uint64_t> rows;
  std::uint64_t bytes = 0;
  // Called once per emitted row with its index and raw bytes. Summing the sizes lets a test
  // compare against rows times row_len.
  void operator()(std::uint64_t index, std::span<const std::uint8_t> row) {
    rows.push_back(index);
    bytes += row.size();
  }
};

// Runs each backend, mode and projection (Full and Mixed) over five rows. The observer sees every
// row at full raw length even under Mixed. The progress callback fires once per page seen, and
// pages_seen equals the plan's producer count.
TEST(RunScanMode, EachModeScansEveryRowAndShowsItToTheObserver) {
  for (const auto backend : {sas7bdat::IoBackend::Auto, sas7bdat::IoBackend::BufferedOnly}) {
    const auto ds = open_written("run", mixed_image(5), backend);
    const std::uint64_t row_len = ds.metadata->row_len;
    for (const ScanMode mode : kAllModes) {
      SCOPED_TRACE(std::string(profiler::scan_mode_name(mode)) +
                   (ds.source->is_mapped() ? " mapped" : " buffered"));
      for (const auto preset : {ScanProjection::Full, ScanProjection::Mixed}) {
        const auto projection = profiler::select_projection_columns(ds, preset);
        std::uint64_t progress_calls = 0;
        const auto progress =
            sas7bdat::make_progress_callback([&](const auto&) { ++progress_calls; });
        RowLog log;
        // Batch rows is 2, so batch modes decode 5 rows in ceil(5/2) = 3 batches.
        const auto request =
            profiler::scan_request_for_mode(ds, mode, std::nullopt, 2, projection, progress);
        const auto stats = profiler::run_scan_mode(request, mode, sas7bdat::RawRowVisitor(log));
        ASSERT_TRUE(stats) << stats.error().display();
        EXPECT_EQ(stats->rows_emitted, 5u);
        EXPECT_EQ(stats->rows_seen, 5u);
        EXPECT_EQ(stats->fused_pages, 3u);
        EXPECT_EQ(stats->pages_seen, ds.plan->producers.size());
        EXPECT_EQ(progress_calls, stats->pages_seen);
        EXPECT_EQ(stats->decode_batches, profiler::is_batch_mode(mode) ? 3u : 0u);
        EXPECT_EQ(log.rows, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(log.bytes, 5 * row_len);
      }
      // Without an observer, the same counters.
      const auto request = profiler::scan_request_for_mode(ds, mode, 2, 0, std::nullopt);
      // The same call with no visitor argument.
      const auto stats = profiler::run_scan_mode(request, mode);
      ASSERT_TRUE(stats) << stats.error().display();
      EXPECT_EQ(stats->rows_emitted, 2u);
      EXPECT_EQ(stats->decode_batches, profiler::is_batch_mode(mode) ? 2u : 0u);
    }
  }
}

// With batch rows 0 each row is its own batch, so 3 rows give 3 batches. A limit of 5, above the
// row count of 3, simply emits all three.
TEST(RunScanMode, BatchRowsZeroMakesOneBatchPerRowAndALimitAboveTheRowCountEmitsEveryRow) {
  const auto ds = open_written("run_batches", mixed_image(3));
  for (const ScanMode mode : kAllModes) {
    SCOPED_TRACE(std::string(profiler::scan_mode_name(mode)));
    const auto request = profiler::scan_request_for_mode(ds, mode, 5, 0, std::nullopt);
    const auto stats = profiler::run_scan_mode(request, mode);
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->rows_emitted, 3u);
    EXPECT_EQ(stats->decode_batches, profiler::is_batch_mode(mode) ? 3u : 0u);
  }
}

TEST(RunScanMode, DecodingModesReturnTheReadersErrorUnchangedWhileRawRowsDecodesNothing) {
  // A numeric cell of 9 bytes cannot be decoded, but its raw bytes can be scanned.
  sastest::DatasetRecipe recipe;
  recipe.columns = {sastest::numeric("WIDE", "", 9)};
  // raw_rows puts the cell bytes into the image directly instead of encoding numbers.
  recipe.raw_rows = {sastest::Bytes(9, 0x41), sastest::Bytes(9, 0x42)};
  const auto ds = open_written("run_wide", sastest::build_dataset(recipe));

  for (const ScanMode mode : kAllModes) {
    SCOPED_TRACE(std::string(profiler::scan_mode_name(mode)));
    const auto request = profiler::scan_request_for_mode(ds, mode, std::nullopt, 4, std::nullopt);
    RowLog log;
    const auto stats = profiler::run_scan_mode(request, mode, sas7bdat::RawRowVisitor(log));
    // RawRows never decodes a cell, so both rows reach the observer and the scan succeeds.
    if (mode == ScanMode::RawRows) {
      ASSERT_TRUE(stats) << stats.error().display();
      EXPECT_EQ(stats->rows_emitted, 2u);
      EXPECT_EQ(log.rows.size(), 2u);
      continue;
    }
    ASSERT_FALSE(stats);
    // The same request, run straight through sas7bdat's visit_batches or visit_rows, must fail
    // with an equal error. This shows run_scan_mode passes the reader's error on unchanged.
    const auto direct =
        profiler::is_batch_mode(mode)
            ? sas7bdat::visit_batches(request,
                                      [](const auto&) { return sas7bdat::VisitFlow::Continue; })
            : sas7bdat::visit_rows(request, [](std::span<const sas7bdat::ValueRef>) {
                return sas7bdat::VisitFlow::Continue;
              });
    ASSERT_FALSE(direct);
    EXPECT_EQ(stats.error(), direct.error());
    // No row reaches the observer before the decoding failure.
    EXPECT_TRUE(log.rows.empty());
  }
}

}  // namespace
