// A file that another process shrinks after it was opened: every visit, through either source,
// ends with an error naming what happened, never with a signal and never with success for rows
// that are no longer in the file.
#include <gtest/gtest.h>
#include <sas7bdat/batch.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dataset.h"
#include "scan/raw.h"
#include "scan/row_decode.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace sas7bdat {
namespace {

namespace w = sastest;

// About 2.5 MB of data pages: more than the walk reads ahead at once, so a cut made while the
// first rows are visited lies in pages not read yet.
constexpr std::uint64_t kRows = 80000;

std::filesystem::path write_table(const std::string& name) {
  w::DatasetRecipe table;
  table.columns = {w::numeric("x"), w::numeric("y"), w::string("s", 16)};
  table.generated_rows = kRows;
  table.generator = [](std::uint64_t i, std::span<std::uint8_t> row) {
    const auto bytes =
        w::encode_row(w::with_offsets({w::numeric("x"), w::numeric("y"), w::string("s", 16)}), 32,
                      {double(i), double(i) / 2, "row"}, false);
    std::copy(bytes.begin(), bytes.end(), row.begin());
  };
  const auto path = w::scratch_dir("truncation_" + name) / "shrinks.sas7bdat";
  w::write_file(path, w::build_dataset(table));
  return path;
}

void cut(const std::filesystem::path& path) {
  // Keep the header and the metadata page: the rows' pages are what disappears.
  ASSERT_EQ(::truncate(path.c_str(), 16384), 0);
}

enum class Visit { Raw, RawReadingNothing, Rows, Batches };
enum class When { BeforeTheScan, DuringTheScan };

// Runs one visit; with DuringTheScan the first row the visitor sees cuts the file.
Result<ScanStats> visit(const Dataset& dataset, const std::filesystem::path& path, Visit kind,
                        When when) {
  if (when == When::BeforeTheScan) cut(path);
  bool cut_done = when == When::BeforeTheScan;
  auto cut_once = [&] {
    if (!cut_done) {
      cut(path);
      cut_done = true;
    }
  };
  ScanRequest request(dataset);
  std::uint64_t sum = 0;
  switch (kind) {
    case Visit::Raw:
      return visit_raw_rows(request, [&](std::uint64_t, std::span<const std::uint8_t> row) {
        cut_once();
        for (std::uint8_t b : row) sum += b;
      });
    case Visit::RawReadingNothing:
      return visit_raw_rows(request,
                            [&](std::uint64_t, std::span<const std::uint8_t>) { cut_once(); });
    case Visit::Rows:
      return visit_rows(request, [&](std::span<const ValueRef>) {
        cut_once();
        return VisitFlow::Continue;
      });
    case Visit::Batches:
      request.batch_size = BatchSize::Rows{64};
      return visit_batches(request, [&](const ColumnBatch&) -> Result<VisitFlow> {
        cut_once();
        return VisitFlow::Continue;
      });
  }
  return std::unexpected(ReaderError::io("unknown visit"));
}

TEST(ShrunkFile, EveryVisitThroughEitherSourceEndsWithAnError) {
  struct Case {
    IoBackend backend;
    const char* error;
  };
  const Case cases[] = {
      {IoBackend::Auto, "unsupported: page slice exceeds source bounds"},
      {IoBackend::BufferedOnly, "io error: failed to fill whole buffer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (Visit kind : {Visit::Raw, Visit::RawReadingNothing, Visit::Rows, Visit::Batches}) {
      for (When when : {When::BeforeTheScan, When::DuringTheScan}) {
        SCOPED_TRACE(std::string(io_backend_name(c.backend)) + " visit " +
                     std::to_string(int(kind)) + " when " + std::to_string(int(when)));
        const auto path = write_table(std::to_string(n++));
        auto dataset = open_dataset(path.string(), {c.backend});
        ASSERT_TRUE(dataset.has_value()) << dataset.error().display();
        ASSERT_EQ(dataset->metadata->row_count, kRows);
        auto result = visit(*dataset, path, kind, when);
        ASSERT_FALSE(result.has_value()) << result->rows_emitted << " rows delivered";
        EXPECT_EQ(result.error().display(), c.error);
      }
    }
  }
}

TEST(ShrunkFile, AFileThatGrowsAfterOpeningIsReadAsItWasMapped) {
  const auto path = write_table("grows");
  auto dataset = open_dataset(path.string(), {IoBackend::Auto});
  ASSERT_TRUE(dataset.has_value());
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) * 2)), 0);
  auto stats =
      visit_raw_rows(ScanRequest(*dataset), [](std::uint64_t, std::span<const std::uint8_t>) {});
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats->rows_emitted, kRows);
}

}  // namespace
}  // namespace sas7bdat
