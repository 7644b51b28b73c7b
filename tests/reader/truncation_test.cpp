// A file that another process shrinks after it was opened: every visit, through either source,
// ends with an error naming what happened, never with a signal and never with success for rows
// that are no longer in the file.
#include <gtest/gtest.h>
#include <sas7bdat/batch.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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

void cut(const std::filesystem::path& path, std::uint64_t length = 16384) {
  // By default the header and the metadata page are kept: the rows' pages are what disappears.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(length)), 0);
}

enum class Visit { Raw, RawReadingNothing, Rows, Batches };
enum class When { BeforeTheScan, DuringTheScan };

// Runs one visit of the request; every row shown to the visitor calls `on_row` first.
Result<ScanStats> run(ScanRequest request, Visit kind, const std::function<void()>& on_row) {
  std::uint64_t sum = 0;
  switch (kind) {
    case Visit::Raw:
      return visit_raw_rows(request, [&](std::uint64_t, std::span<const std::uint8_t> row) {
        on_row();
        for (std::uint8_t b : row) sum += b;
      });
    case Visit::RawReadingNothing:
      return visit_raw_rows(request,
                            [&](std::uint64_t, std::span<const std::uint8_t>) { on_row(); });
    case Visit::Rows:
      return visit_rows(request, [&](std::span<const ValueRef>) {
        on_row();
        return VisitFlow::Continue;
      });
    case Visit::Batches:
      request.batch_size = BatchSize::Rows{64};
      return visit_batches(request, [&](const ColumnBatch&) -> Result<VisitFlow> {
        on_row();
        return VisitFlow::Continue;
      });
  }
  return std::unexpected(ReaderError::io("unknown visit"));
}

// Runs one visit; with DuringTheScan the first row the visitor sees cuts the file.
Result<ScanStats> visit(const Dataset& dataset, const std::filesystem::path& path, Visit kind,
                        When when) {
  if (when == When::BeforeTheScan) cut(path);
  bool cut_done = when == When::BeforeTheScan;
  return run(ScanRequest(dataset), kind, [&] {
    if (!cut_done) {
      cut(path);
      cut_done = true;
    }
  });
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

// A row window or a limit reads the pages that hold its rows and no other: with every page
// after them cut off, its visits still deliver its rows, and read buffered they count the bytes
// of those pages alone. A window on the rows cut off still fails, so the cut is real.
TEST(ShrunkFile, AWindowOrALimitReadsOnlyThePagesOfItsRows) {
  const auto path = write_table("window");
  auto probe = open_dataset(path.string(), {IoBackend::BufferedOnly});
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  const std::vector<PageRowProducer>& producers = probe->plan->producers;
  const std::uint32_t page_size = probe->layout->page_size;
  // Two data pages in the middle of the table, one after the other.
  std::size_t mid = producers.size() / 2;
  while (mid + 1 < producers.size() &&
         (producers[mid].row_count < 4 || producers[mid + 1].row_count < 4 ||
          producers[mid + 1].page_index != producers[mid].page_index + 1)) {
    ++mid;
  }
  ASSERT_LT(mid + 1, producers.size());
  const PageRowProducer& page = producers[mid];
  const PageRowProducer& next = producers[mid + 1];
  const std::uint64_t end_of_next =
      probe->layout->header_size + (next.page_index + 1) * std::uint64_t{page_size};
  ASSERT_LT(end_of_next + page_size, std::filesystem::file_size(path));
  using Window = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* name;
    Window window;
    std::optional<std::uint64_t> limit;
    std::uint64_t rows;
    std::uint64_t pages_read;
  };
  const std::uint64_t across = next.first_row - 2;
  const Case cases[] = {
      {"window inside one page", std::pair{page.first_row + 1, page.first_row + 3}, {}, 2, 1},
      {"window across two pages", std::pair{across, across + 4}, {}, 4, 2},
      {"window on to the end, cut by a limit", std::pair{across, kRows}, 4, 4, 2},
      {"window of the next page's first row",
       std::pair{next.first_row, next.first_row + 1},
       {},
       1,
       1},
  };
  const struct {
    IoBackend backend;
    const char* error;
  } backends[] = {
      {IoBackend::Auto, "unsupported: page slice exceeds source bounds"},
      {IoBackend::BufferedOnly, "io error: failed to fill whole buffer"},
  };
  for (const auto& b : backends) {
    // Opened whole, then cut after the two pages: the pages cut are no longer in the file.
    const auto fresh = write_table("window_" + std::string(io_backend_name(b.backend)));
    auto dataset = open_dataset(fresh.string(), {b.backend});
    ASSERT_TRUE(dataset.has_value()) << dataset.error().display();
    cut(fresh, end_of_next);
    for (const Case& c : cases) {
      for (Visit kind : {Visit::Raw, Visit::Rows, Visit::Batches}) {
        SCOPED_TRACE(std::string(io_backend_name(b.backend)) + " " + c.name + " visit " +
                     std::to_string(int(kind)));
        ScanRequest request(*dataset);
        request.row_range = c.window;
        request.limit = c.limit;
        auto stats = run(request, kind, [] {});
        ASSERT_TRUE(stats.has_value()) << stats.error().display();
        EXPECT_EQ(stats->rows_emitted, c.rows);
        if (b.backend == IoBackend::BufferedOnly) {
          EXPECT_EQ(stats->raw_bytes_read, c.pages_read * page_size);
        }
      }
    }
    ScanRequest beyond(*dataset);
    beyond.row_range = std::pair{next.first_row + next.row_count, kRows};
    auto stats = run(beyond, Visit::Raw, [] {});
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().display(), b.error);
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
