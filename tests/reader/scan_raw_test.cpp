/*
 * Checks the raw row walk of visit_raw_rows and scan_pages over small files built on the spot: a
 * 64-byte header of zeros, then 256-byte pages of 16-byte rows whose bytes derive from the row
 * index, so each handed row can be checked. ImageBuilder writes the pages along with a PagePlan of
 * producers and spans. open returns the same data set over a memory mapping and over positioned
 * reads by path, so each case runs on both. The tests cover every producer kind with its counters
 * and progress calls, windows, limits, sink stops and errors, broken plans and cut files with
 * their error texts, batch_row_count and the ScanRequest defaults.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/page_walk.h"
#include "scan/raw.h"
#include "support/sas_compress.h"
#include "support/test_paths.h"

namespace {

using namespace sas7bdat;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint32_t kPageSize = 256;
constexpr std::uint32_t kRowLen = 16;

// The bytes of data-set row i: a pattern no other row shares, with runs so that it compresses.
Bytes row_bytes(std::uint64_t i) {
  // Spaces fill the row, then the first six bytes and the last are set from the index; for row 2
  // these are 62..67 and 2. The runs of spaces give RLE and RDC something to compress.
  Bytes row(kRowLen, 0x20);
  for (std::uint32_t k = 0; k < 6; ++k) row[k] = static_cast<std::uint8_t>(i * 31 + k);
  row[15] = static_cast<std::uint8_t>(i);
  return row;
}

// Assembles a file of pages and the plan that says where their rows are, then opens it both
// ways: mapped and through positioned reads.
class ImageBuilder {
 public:
  // The compression kind goes into the metadata and layout, and chooses between the RDC and RLE
  // compressors for compressed spans.
  explicit ImageBuilder(CompressionKind compression = CompressionKind::Uncompressed)
      : compression_(compression) {}

  // Rows are packed from data_start: 10 rows at 24 fill 24..184, and contiguous(3, 40) fills
  // 40..88.
  ImageBuilder& contiguous(std::uint32_t rows, std::uint32_t data_start = 24) {
    Bytes page = new_page();
    // Row indices continue from next_, so rows stay numbered across pages.
    for (std::uint32_t i = 0; i < rows; ++i)
      put(page, data_start + i * kRowLen, row_bytes(next_ + i));
    add(page, RowProducerKind::Contiguous, rows, data_start, 0);
    return *this;
  }

  // Rows as spans, stored back to front in the page; `compressed` picks which are compressed.
  ImageBuilder& spans(std::vector<bool> compressed) {
    Bytes page = new_page();
    std::uint32_t at = kPageSize;
    const auto start = static_cast<std::uint32_t>(plan_.spans.size());
    bool any_compressed = false;
    for (std::size_t k = 0; k < compressed.size(); ++k) {
      Bytes stored = row_bytes(next_ + k);
      if (compressed[k]) {
        stored = compression_ == CompressionKind::Rdc ? sastest::rdc_compress(stored)
                                                      : sastest::rle_compress(stored);
        // CompressedSpans is chosen when any row is compressed or the data set is compressed.
        // Plain Spans therefore appear only on uncompressed data sets whose rows are all stored
        // plain.
        any_compressed = true;
      }
      at -= static_cast<std::uint32_t>(stored.size());
      put(page, at, stored);
      // A span entry records the offset, the stored length and the flag the walk reads.
      plan_.spans.push_back({at, static_cast<std::uint32_t>(stored.size()),
                             static_cast<std::uint8_t>(compressed[k] ? 1 : 0)});
    }
    add(page,
        any_compressed || compression_ != CompressionKind::Uncompressed
            ? RowProducerKind::CompressedSpans
            : RowProducerKind::Spans,
        static_cast<std::uint32_t>(compressed.size()), 0, start);
    return *this;
  }

  // Uncompressed spans of several rows each, stored one after another from the page start.
  ImageBuilder& row_runs(std::vector<std::uint32_t> runs) {
    Bytes page = new_page();
    const auto start = static_cast<std::uint32_t>(plan_.spans.size());
    std::uint32_t at = 8;
    std::uint32_t rows = 0;
    for (std::uint32_t run : runs) {
      plan_.spans.push_back({at, run * kRowLen, 0});
      for (std::uint32_t k = 0; k < run; ++k, ++rows, at += kRowLen) {
        put(page, at, row_bytes(next_ + rows));
      }
    }
    add(page, RowProducerKind::Spans, rows, 0, start);
    // add sets span_count to the row count, so it is set back to the number of runs, because each
    // span here holds several rows.
    plan_.producers.back().span_count = static_cast<std::uint32_t>(runs.size());
    return *this;
  }

  // The page is still written and counted among the pages, but it holds no rows.
  ImageBuilder& no_rows() {
    add(new_page(), RowProducerKind::NoRows, 0, 0, 0);
    return *this;
  }

  // The plan can be changed through this reference until open copies it, which is how the tests
  // damage a plan.
  PagePlan& plan() { return plan_; }
  std::uint64_t rows() const { return next_; }

  // Writes the file (cut to `file_size` when given) and makes both data sets.
  std::vector<std::pair<std::string, Dataset>> open(const std::string& name,
                                                    std::optional<std::uint64_t> file_size = {},
                                                    std::uint32_t row_len = kRowLen,
                                                    std::optional<std::uint64_t> row_count = {}) {
    path_ = (sastest::scratch_dir("scan_raw_" + name) / "data.sas7bdat").string();
    Bytes file(kHeaderSize, 0);
    for (const auto& p : pages_) file.insert(file.end(), p.begin(), p.end());
    // resize cuts the file, or pads it with zeros when the size is larger.
    if (file_size) file.resize(*file_size);
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    auto metadata = std::make_shared<DatasetMetadata>();
    // By default the row count is the number of rows placed. A test can claim another count to
    // stand against the plan.
    metadata->row_count = row_count.value_or(next_);
    metadata->page_count = pages_.size();
    metadata->page_size = kPageSize;
    metadata->row_len = row_len;
    metadata->compression = compression_;
    auto layout = std::make_shared<DatasetLayout>();
    layout->header_size = kHeaderSize;
    layout->page_size = kPageSize;
    layout->page_count = pages_.size();
    layout->row_len = row_len;
    layout->row_count = metadata->row_count;
    layout->compression = compression_;
    plan_.planned_rows = next_;
    // The plan is copied here, so later edits to plan_ do not reach the data sets returned.
    auto plan = std::make_shared<PagePlan>(plan_);

    auto opened = File::open(path_);
    EXPECT_TRUE(opened.has_value());
    auto mapping = Mapping::map(*opened);
    EXPECT_NE(mapping, nullptr);
    // The mapped source keeps the mapping alive. The buffered one stores only the path and reads
    // through positioned reads.
    auto mapped = std::make_shared<DataSource>(DataSource{{}, DataSource::Mapped{mapping}});
    auto buffered = std::make_shared<DataSource>(
        DataSource{{IoBackend::BufferedOnly}, DataSource::File{path_}});
    // The two data sets share the same metadata, layout and plan objects and differ only in their
    // source.
    return {{"mapped", Dataset{mapped, metadata, layout, plan}},
            {"buffered", Dataset{buffered, metadata, layout, plan}}};
  }

  const std::string& path() const { return path_; }

 private:
  static Bytes new_page() { return Bytes(kPageSize, 0xEE); }
  static void put(Bytes& page, std::size_t at, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), page.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Each producer records its page, its first row and its row count. Only span producers point
  // into the span table, and next_ moves on by the rows added.
  void add(Bytes page, RowProducerKind kind, std::uint32_t rows, std::uint32_t data_start,
           std::uint32_t span_start) {
    PageRowProducer p;
    p.page_index = pages_.size();
    p.first_row = next_;
    p.row_count = rows;
    p.data_start = data_start;
    p.kind = kind;
    // Span producers look up their span entries; other kinds leave span_start and span_count at
    // their default values.
    if (kind == RowProducerKind::Spans || kind == RowProducerKind::CompressedSpans) {
      p.span_start = span_start;
      p.span_count = rows;
    }
    plan_.producers.push_back(p);
    pages_.push_back(std::move(page));
    next_ += rows;
  }

  CompressionKind compression_;
  std::vector<Bytes> pages_;
  PagePlan plan_;
  std::uint64_t next_ = 0;
  std::string path_;
};

struct Visit {
  std::vector<std::uint64_t> indices;
  std::vector<ScanProgress> progress;
  Result<ScanStats> stats = ScanStats{};
  bool rows_match = true;
};

// Records every handed index and progress snapshot. rows_match clears if any row differs from
// row_bytes(index), in content or in length.
Visit visit(ScanRequest request) {
  Visit v;
  request.progress =
      make_progress_callback([&](const ScanProgress& p) { v.progress.push_back(p); });
  v.stats = visit_raw_rows(request, [&](std::uint64_t index, std::span<const std::uint8_t> row) {
    v.indices.push_back(index);
    const Bytes expected = row_bytes(index);
    if (!std::equal(row.begin(), row.end(), expected.begin(), expected.end())) {
      v.rows_match = false;
    }
  });
  return v;
}

// The range is half-open: range(0, 17) holds 0 through 16.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (auto i = first; i < last; ++i) out.push_back(i);
  return out;
}

TEST(VisitRawRows, EmitsEveryProducerKindWithItsCounters) {
  for (auto compression : {CompressionKind::Rle, CompressionKind::Rdc}) {
    ImageBuilder image(compression);
    // The pages are 10 contiguous rows, a page with no rows, 4 spans of which 3 are compressed,
    // and 3 contiguous rows at 40: 17 rows on 4 pages.
    image.contiguous(10).no_rows().spans({true, false, true, true}).contiguous(3, 40);
    for (auto& [backend, ds] : image.open("kinds")) {
      SCOPED_TRACE(backend);
      Visit v = visit(ScanRequest(ds));
      ASSERT_TRUE(v.stats.has_value()) << v.stats.error().display();
      EXPECT_EQ(v.indices, range(0, 17));
      EXPECT_TRUE(v.rows_match);
      const ScanStats& s = *v.stats;
      EXPECT_EQ(s.rows_seen, 17u);
      EXPECT_EQ(s.rows_emitted, 17u);
      EXPECT_EQ(s.pages_seen, 4u);
      // Only the two contiguous pages count as fused and only the span page counts as compressed.
      // The page with no rows counts as neither.
      EXPECT_EQ(s.fused_pages, 2u);
      EXPECT_EQ(s.indexed_pages, 0u);
      EXPECT_EQ(s.compressed_pages, 1u);
      // The NoRows page is read only when it lies in memory anyway.
      EXPECT_EQ(s.raw_bytes_read, (backend == "mapped" ? 4u : 3u) * kPageSize);
      // Only the three compressed rows are expanded into new bytes, 3 × 16 = 48; the others are
      // handed over in place.
      EXPECT_EQ(s.row_bytes_materialized, 3u * kRowLen);
      EXPECT_EQ(s.decode_batches, 0u);
      ASSERT_EQ(v.progress.size(), 4u);
      const ScanProgress& last = v.progress.back();
      EXPECT_EQ(last, (ScanProgress{4, 4, s.raw_bytes_read, 4u * kPageSize, 1, 17, 17}));
      // One snapshot per page, so after the second page (the one with no rows) rows_seen is still
      // 10.
      EXPECT_EQ(v.progress[1].pages_seen, 2u);
      EXPECT_EQ(v.progress[1].rows_seen, 10u);
    }
  }
}

TEST(VisitRawRows, UncompressedSpansPassThroughEvenWhenFlaggedCompressed) {
  ImageBuilder image;
  image.spans({false, false});
  // The data set is uncompressed, yet one span claims to be compressed after its producer kind has
  // already been chosen as Spans.
  image.plan().spans[1].is_compressed = 1;
  for (auto& [backend, ds] : image.open("flagged")) {
    SCOPED_TRACE(backend);
    Visit v = visit(ScanRequest(ds));
    ASSERT_TRUE(v.stats.has_value());
    EXPECT_EQ(v.indices, range(0, 2));
    EXPECT_TRUE(v.rows_match);
    EXPECT_EQ(v.stats->indexed_pages, 1u);
    // The flagged row counts as one 16-byte row materialized, yet its bytes come out unchanged, as
    // rows_match shows.
    EXPECT_EQ(v.stats->row_bytes_materialized, kRowLen);
  }
}

TEST(VisitRawRows, WindowAndLimitFilterRowsButOnlyTheLimitEndsTheWalk) {
  // Pages of 10, 0, 4 (spans) and 10 rows: rows 0-9, 10-13, 14-23.
  ImageBuilder image(CompressionKind::Rle);
  image.contiguous(10).no_rows().spans({true, true, false, true}).contiguous(10);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
    std::vector<std::uint64_t> emitted;
    std::uint64_t rows_seen;
    std::uint64_t pages_seen;
    std::size_t progress_calls;
  };
  // A limit ends the walk on the page where it is reached, and rows_seen counts that whole page:
  // limit 12 stops within rows 10..13 with 14 rows seen on 3 pages. A window only filters rows, so
  // all 24 rows and 4 pages are still seen. A window is half-open, and an empty or reversed one
  // emits nothing.
  const std::vector<Case> cases = {
      {"everything", {}, {}, range(0, 24), 24, 4, 4},
      {"limit 1 stops after the first page", 1, {}, {0}, 10, 1, 1},
      {"limit ends inside the span page", 12, {}, range(0, 12), 14, 3, 3},
      {"limit equal to the rows", 24, {}, range(0, 24), 24, 4, 4},
      {"limit 0 visits nothing", 0, {}, {}, 0, 0, 0},
      {"window 5-10 still walks every page", {}, std::pair{5, 10}, range(5, 10), 24, 4, 4},
      {"window across pages", {}, std::pair{8, 16}, range(8, 16), 24, 4, 4},
      {"window and limit", 3, std::pair{12, 20}, range(12, 15), 24, 4, 4},
      {"window past the end", {}, std::pair{30, 40}, {}, 24, 4, 4},
      {"empty window", {}, std::pair{7, 7}, {}, 24, 4, 4},
      {"reversed window", {}, std::pair{9, 3}, {}, 24, 4, 4},
  };
  for (auto& [backend, ds] : image.open("filter")) {
    for (const auto& c : cases) {
      SCOPED_TRACE(backend + " " + c.name);
      ScanRequest request(ds);
      request.limit = c.limit;
      // The pair is first row and end row, so a window of 5 and 10 hands over rows 5..9.
      request.row_range = c.window;
      Visit v = visit(request);
      ASSERT_TRUE(v.stats.has_value()) << v.stats.error().display();
      EXPECT_EQ(v.indices, c.emitted);
      EXPECT_TRUE(v.rows_match);
      EXPECT_EQ(v.stats->rows_emitted, c.emitted.size());
      EXPECT_EQ(v.stats->rows_seen, c.rows_seen);
      EXPECT_EQ(v.stats->pages_seen, c.pages_seen);
      EXPECT_EQ(v.progress.size(), c.progress_calls);
    }
  }
}

// The rows of one uncompressed subheader take one span: windows, limits and stops fall inside
// such spans as between them.
TEST(VisitRawRows, SpansOfSeveralRowsAreFilteredRowByRow) {
  ImageBuilder image;
  // The first page holds spans 0..2, 3 and 4..7, and the second holds rows 8 and 9.
  image.row_runs({3, 1, 4}).contiguous(2);  // rows 0-7 in three spans, then 8-9
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
    std::vector<std::uint64_t> emitted;
    std::uint64_t rows_seen;
  };
  // A limit of 5 stops inside the third span, yet rows_seen is 8, the whole first page, and the
  // second page is never walked.
  const std::vector<Case> cases = {
      {"everything", {}, {}, range(0, 10), 10},
      {"window across span boundaries", {}, std::pair{2, 6}, range(2, 6), 10},
      {"window inside one span", {}, std::pair{5, 7}, range(5, 7), 10},
      {"limit inside a span", 5, {}, range(0, 5), 8},
      {"window and limit", 2, std::pair{1, 9}, range(1, 3), 8},
  };
  for (auto& [backend, ds] : image.open("runs")) {
    for (const auto& c : cases) {
      SCOPED_TRACE(backend + " " + c.name);
      ScanRequest request(ds);
      request.limit = c.limit;
      request.row_range = c.window;
      Visit v = visit(request);
      ASSERT_TRUE(v.stats.has_value()) << v.stats.error().display();
      EXPECT_EQ(v.indices, c.emitted);
      EXPECT_TRUE(v.rows_match);
      EXPECT_EQ(v.stats->rows_seen, c.rows_seen);
      // Only the span page counts as indexed; the contiguous page does not.
      EXPECT_EQ(v.stats->indexed_pages, 1u);
    }
    // A stop inside a span counts the slots up to the stopping row.
    auto stop_at_six = [](std::uint64_t i, std::span<const std::uint8_t>) -> Result<VisitFlow> {
      return i == 6 ? VisitFlow::Stop : VisitFlow::Continue;
    };
    ScanRequest request(ds);
    auto stats = scan_pages(request, stop_at_six);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->rows_seen, 7u);
    EXPECT_EQ(stats->rows_emitted, 7u);
  }
  // Spans that hold fewer rows than their producer claims are refused.
  ImageBuilder short_spans;
  short_spans.row_runs({2, 2});
  // Two runs of 2 hold 4 rows, so a claim of 5 goes past the span table.
  short_spans.plan().producers.back().row_count = 5;
  for (auto& [backend, ds] : short_spans.open("short_runs")) {
    Visit v = visit(ScanRequest(ds));
    ASSERT_FALSE(v.stats.has_value());
    EXPECT_EQ(v.stats.error().display(), "unsupported: row span range exceeds descriptor table");
  }
}

// Consecutive compressed rows may be expanded together; each is still handed over, or its
// error returned, in order: a broken row fails only once the rows before it have been handed
// over, and not at all when the sink stops or the window ends before it.
TEST(VisitRawRows, BrokenCompressedRowFailsOnlyWhenReached) {
  // The five spans are all compressed. Cutting one stream to a single byte breaks it, and the
  // cases show the failure waits until that row is due. With a stop at row 0 or a window ending at
  // 1, a broken row 1 never fails, even if it was expanded together with row 0.
  struct Case {
    const char* name;
    std::size_t broken;                 // the span whose stream is cut to its first byte
    std::optional<std::uint64_t> stop;  // the sink answers Stop at this row
    std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
    std::vector<std::uint64_t> handed;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"first of a pair", 0, {}, {}, {}, true},
      {"second of a pair", 1, {}, {}, {0}, true},
      {"second of a pair, stop before it", 1, 0, {}, {0}, false},
      {"second of a pair, window before it", 1, {}, std::pair{0, 1}, {0}, false},
      {"pair starting at the window", 2, {}, std::pair{1, 5}, {1}, true},
      {"last, alone", 4, {}, {}, range(0, 4), true},
      {"last, stop before it", 4, 3, {}, range(0, 4), false},
  };
  for (auto compression : {CompressionKind::Rle, CompressionKind::Rdc}) {
    for (const auto& c : cases) {
      ImageBuilder image(compression);
      image.spans({true, true, true, true, true});
      image.plan().spans[c.broken].length = 1;
      for (auto& [backend, ds] : image.open("broken_pair")) {
        SCOPED_TRACE(backend + " " + c.name);
        ScanRequest request(ds);
        request.row_range = c.window;
        std::vector<std::uint64_t> handed;
        bool rows_match = true;
        auto sink = [&](std::uint64_t index,
                        std::span<const std::uint8_t> row) -> Result<VisitFlow> {
          handed.push_back(index);
          const Bytes expected = row_bytes(index);
          rows_match =
              rows_match && std::equal(row.begin(), row.end(), expected.begin(), expected.end());
          // Comparing with an empty optional is never true, so cases without a stop always answer
          // Continue.
          return index == c.stop ? VisitFlow::Stop : VisitFlow::Continue;
        };
        auto stats = scan_pages(request, sink);
        EXPECT_EQ(handed, c.handed);
        EXPECT_TRUE(rows_match);
        if (c.fails) {
          ASSERT_FALSE(stats.has_value());
          // The broken row is reported as a compression error, whichever of RLE or RDC made it.
          EXPECT_EQ(stats.error().kind(), ReaderError::Kind::Compression);
        } else {
          ASSERT_TRUE(stats.has_value()) << stats.error().display();
          EXPECT_EQ(stats->rows_emitted, c.handed.size());
          EXPECT_EQ(stats->row_bytes_materialized, c.handed.size() * kRowLen);
        }
      }
    }
  }
}

TEST(ScanPages, SinkStopEndsTheWalkWithoutAProgressCall) {
  ImageBuilder image;
  image.contiguous(5).contiguous(5);
  for (auto& [backend, ds] : image.open("stop")) {
    SCOPED_TRACE(backend);
    for (std::uint64_t stop_at : {0u, 3u, 7u}) {
      ScanRequest request(ds);
      std::size_t calls = 0;
      request.progress = make_progress_callback([&](const ScanProgress&) { ++calls; });
      auto sink = [&](std::uint64_t index, std::span<const std::uint8_t>) -> Result<VisitFlow> {
        return index == stop_at ? VisitFlow::Stop : VisitFlow::Continue;
      };
      auto stats = scan_pages(request, sink);
      ASSERT_TRUE(stats.has_value());
      EXPECT_EQ(stats->rows_emitted, stop_at + 1);
      EXPECT_EQ(stats->rows_seen, stop_at + 1);
      // The two pages hold 5 rows each. A stop on page one gives no progress call, and a stop at
      // row 7 gives one, for the finished first page only.
      EXPECT_EQ(stats->pages_seen, stop_at < 5 ? 1u : 2u);
      EXPECT_EQ(calls, stop_at < 5 ? 0u : 1u);
    }
  }
}

TEST(ScanPages, SinkErrorEndsTheWalk) {
  ImageBuilder image;
  image.contiguous(5).contiguous(5);
  for (auto& [backend, ds] : image.open("sink_error")) {
    SCOPED_TRACE(backend);
    ScanRequest request(ds);
    std::uint64_t calls = 0;
    // The sink's own error comes back unchanged, after 7 calls for rows 0..6.
    auto failing = [&](std::uint64_t index, std::span<const std::uint8_t>) -> Result<VisitFlow> {
      ++calls;
      if (index == 6) return std::unexpected(ReaderError::decode("bad cell"));
      return VisitFlow::Continue;
    };
    auto stats = scan_pages(request, failing);
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().display(), "decode error: bad cell");
    EXPECT_EQ(calls, 7u);
  }
}

TEST(VisitRawRows, NothingToWalkGivesZeroCountersAndNoProgress) {
  {
    ImageBuilder image(CompressionKind::Rdc);
    image.contiguous(3);
    // A row length of 0 passed to open gives all-zero stats even though a page with 3 rows is
    // planned.
    for (auto& [backend, ds] : image.open("row_len_zero", {}, 0)) {
      SCOPED_TRACE(backend);
      Visit v = visit(ScanRequest(ds));
      ASSERT_TRUE(v.stats.has_value());
      EXPECT_EQ(*v.stats, ScanStats{});
      EXPECT_TRUE(v.indices.empty());
      EXPECT_TRUE(v.progress.empty());
    }
  }
  {
    ImageBuilder image;
    // With no pages added there are no producers, and the walk returns zero stats.
    for (auto& [backend, ds] : image.open("no_producers")) {
      SCOPED_TRACE(backend);
      Visit v = visit(ScanRequest(ds));
      ASSERT_TRUE(v.stats.has_value());
      EXPECT_EQ(*v.stats, ScanStats{});
      EXPECT_TRUE(v.progress.empty());
    }
  }
}

TEST(VisitRawRows, CompressedDataSetWithoutPlannedRows) {
  ImageBuilder image(CompressionKind::Rle);
  // A compressed data set whose only pages hold no rows. If the metadata claims rows the walk
  // fails, and with 0 rows it walks both pages.
  image.no_rows().no_rows();
  for (std::uint64_t row_count : {5u, 0u}) {
    for (auto& [backend, ds] : image.open("unplanned", {}, kRowLen, row_count)) {
      SCOPED_TRACE(backend + " rows " + std::to_string(row_count));
      Visit v = visit(ScanRequest(ds));
      if (row_count > 0) {
        ASSERT_FALSE(v.stats.has_value());
        EXPECT_EQ(v.stats.error().display(),
                  "unsupported: compressed dataset layout compiled no row producers; this "
                  "compressed page layout is not implemented yet");
      } else {
        ASSERT_TRUE(v.stats.has_value());
        EXPECT_EQ(v.stats->pages_seen, 2u);
        EXPECT_EQ(v.progress.size(), 2u);
      }
    }
  }
}

TEST(VisitRawRows, BrokenPlansAndFilesFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(ImageBuilder&)> build;
    std::function<void(PagePlan&)> damage;
    std::optional<std::uint64_t> file_size;
    const char* mapped_error;    // nullptr: succeeds
    const char* buffered_error;  // nullptr: succeeds
    std::uint64_t rows_before_error = 0;
  };
  // The sixth field is the mapped error, the seventh the buffered one, and nullptr means success.
  // For example, moving data_start to 256 - 32 = 224 leaves room for two of the three rows, so 2
  // rows come out before the error. A page index of 2^60 times 256 passes 64 bits. The page with
  // no rows past a cut end fails only when mapped, because the buffered walk never reads it.
  const std::vector<Case> cases = {
      {"file cut inside the last page", [](ImageBuilder& b) { b.contiguous(2).contiguous(2); },
       nullptr, kHeaderSize + kPageSize + 10, "unsupported: page slice exceeds source bounds",
       "io error: failed to fill whole buffer", 2},
      {"rowless page past the end", [](ImageBuilder& b) { b.contiguous(2).no_rows(); }, nullptr,
       kHeaderSize + kPageSize, "unsupported: page slice exceeds source bounds", nullptr, 2},
      {"page index beyond 64 bits",
       [](ImageBuilder& b) { b.contiguous(2).contiguous(1); },
       [](PagePlan& p) { p.producers[1].page_index = std::uint64_t{1} << 60; },
       {},
       "unsupported: page end overflow",
       "unsupported: page end overflow",
       2},
      {"spans beyond the span table",
       [](ImageBuilder& b) {
         b.spans({false, false});
       },
       [](PagePlan& p) { p.producers[0].span_count = 3; },
       {},
       "unsupported: row span range exceeds descriptor table",
       "unsupported: row span range exceeds descriptor table",
       0},
      {"span beyond the page",
       [](ImageBuilder& b) {
         b.spans({false, false});
       },
       [](PagePlan& p) { p.spans[1].length = kPageSize; },
       {},
       "unsupported: row span exceeds page bounds",
       "unsupported: row span exceeds page bounds",
       1},
      {"contiguous rows beyond the page",
       [](ImageBuilder& b) { b.contiguous(3); },
       [](PagePlan& p) { p.producers[0].data_start = kPageSize - 2 * kRowLen; },
       {},
       "unsupported: row slice exceeds page bounds",
       "unsupported: row slice exceeds page bounds",
       2},
      {"bad compressed row",
       [](ImageBuilder& b) {
         b.spans({true, true});
       },
       [](PagePlan& p) { p.spans[1].length -= 1; },
       {},
       "compression error: RLE copy exceeds input length",
       "compression error: RLE copy exceeds input length",
       1},
  };
  for (const auto& c : cases) {
    ImageBuilder image(CompressionKind::Rle);
    c.build(image);
    if (c.damage) c.damage(image.plan());
    for (auto& [backend, ds] : image.open("broken", c.file_size)) {
      SCOPED_TRACE(backend + " " + c.name);
      Visit v = visit(ScanRequest(ds));
      const char* expected = backend == "mapped" ? c.mapped_error : c.buffered_error;
      if (expected == nullptr) {
        EXPECT_TRUE(v.stats.has_value());
        continue;
      }
      ASSERT_FALSE(v.stats.has_value());
      EXPECT_EQ(v.stats.error().display(), expected);
      // Errors about the plan or the data read carry no file path.
      EXPECT_EQ(v.stats.error().path(), std::nullopt);  // a read error has no path
      EXPECT_EQ(v.indices.size(), c.rows_before_error);
    }
  }
}

// The buffered source opens the file by its path when the walk starts, so removing the file gives
// an Io error that names the path.
TEST(VisitRawRows, BufferedVisitOpensTheFileByItsPath) {
  ImageBuilder image;
  image.contiguous(2);
  auto datasets = image.open("vanished");
  std::filesystem::remove(image.path());
  Visit v = visit(ScanRequest(datasets[1].second));
  ASSERT_FALSE(v.stats.has_value());
  EXPECT_EQ(v.stats.error().kind(), ReaderError::Kind::Io);
  EXPECT_EQ(v.stats.error().path(), image.path());
  // The mapping keeps the bytes of the removed file.
  Visit mapped = visit(ScanRequest(datasets[0].second));
  ASSERT_TRUE(mapped.stats.has_value());
  EXPECT_EQ(mapped.indices, range(0, 2));
}

TEST(BatchRowCount, FollowsTheBatchSizeRule) {
  DatasetLayout layout;
  layout.mix_page_rows = 1234;
  layout.row_len = 300;
  DatasetLayout empty_rows;  // mix_page_rows 0, row_len 0
  struct Case {
    BatchSize size;
    const DatasetLayout* layout;
    std::uint64_t expected;
  };
  // Default takes mix_page_rows (1234), or 1 when that is 0. Rows{0} is raised to 1. Bytes divides
  // by row_len and rounds down, 1000 / 300 = 3, never below 1, and with row_len 0 the byte count
  // of 5 is used as the row count.
  const std::vector<Case> cases = {
      {BatchSize{}, &layout, 1234},           {BatchSize::Rows{7}, &layout, 7},
      {BatchSize::Rows{0}, &layout, 1},       {BatchSize::Bytes{1000}, &layout, 3},
      {BatchSize::Bytes{299}, &layout, 1},    {BatchSize::Bytes{5}, &empty_rows, 5},
      {BatchSize::Default{}, &empty_rows, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_row_count(c.size, *c.layout), c.expected);
}

TEST(ScanRequest, StartsWithTheDocumentedDefaults) {
  // A default-constructed Dataset is enough, because building a request reads nothing from it.
  ScanRequest request(Dataset{});
  EXPECT_FALSE(request.limit.has_value());
  EXPECT_FALSE(request.row_range.has_value());
  EXPECT_EQ(request.batch_size, BatchSize{BatchSize::Default{}});
  EXPECT_FALSE(request.projection.has_value());
  EXPECT_EQ(request.progress, nullptr);
  EXPECT_TRUE(request.trim_strings);
  EXPECT_FALSE(request.skip_mojibake_repair);
  EXPECT_FALSE(request.strict_strings);
  EXPECT_TRUE(request.typed_dates && request.typed_datetimes && request.typed_times);
  EXPECT_EQ(request.decode_mode, DecodeMode::Typed);
}

}  // namespace
