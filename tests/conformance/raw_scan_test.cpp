// Raw scans of every openable corpus file: both back-ends emit the expected number of rows with
// the same bytes, and row windows and limits give the counters the page plan predicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dataset.h"
#include "scan/raw.h"
#include "support/corpus.h"
#include "support/test_paths.h"

namespace {

using namespace sas7bdat;

// Rows in visit order: `indices` holds each emitted row's index, and `bytes` holds the rows back
// to back, one `row_len` slice per index.
struct RawRows {
  std::vector<std::uint64_t> indices;
  std::vector<std::uint8_t> bytes;
};

// Collects every emitted row into `rows` and returns the scan's counters, or its error.
Result<ScanStats> scan(const ScanRequest& request, RawRows& rows) {
  return visit_raw_rows(request, [&](std::uint64_t index, std::span<const std::uint8_t> row) {
    rows.indices.push_back(index);
    rows.bytes.insert(rows.bytes.end(), row.begin(), row.end());
  });
}

// Counters a window and limit must give, derived from the page plan alone.
struct Prediction {
  // Index of the first emitted row; it equals the clamped window start.
  std::uint64_t first = 0;  // first emitted row
  std::uint64_t emitted = 0;
  // Rows the walk passes over, emitted or not. With no limit it is all planned rows, because the
  // walk still covers every page when a window is set.
  std::uint64_t rows_seen = 0;
  // Pages walked. With no limit it is every producer in the plan.
  std::uint64_t pages_seen = 0;
};

// Worked example: with 100 planned rows, window (30, 50) and limit 5, start is 30 and end is 50,
// so 20 rows fall in the window. Limit 5 cuts that to 5 and the last row is 34. If the first
// producer holds rows 0-39, `rows_seen` is 40 and `pages_seen` is 1. A limit above the window's
// row count changes nothing.
Prediction predict(const PagePlan& plan,
                   std::optional<std::pair<std::uint64_t, std::uint64_t>> window,
                   std::optional<std::uint64_t> limit) {
  const std::uint64_t total = plan.planned_rows;
  std::uint64_t start = window ? std::min(window->first, total) : 0;
  std::uint64_t end = window ? std::min(window->second, total) : total;
  // A reversed window such as (10, 5) becomes empty rather than wrapping the unsigned subtraction.
  if (end < start) end = start;
  Prediction p{start, end - start, total, plan.producers.size()};
  if (limit && *limit <= p.emitted) {
    p.emitted = *limit;
    // A limit of 0 means no page is walked at all, so every counter is 0.
    if (*limit == 0) return {start, 0, 0, 0};
    // The walk ends after the page holding the last emitted row.
    const std::uint64_t last = start + *limit - 1;
    for (std::size_t i = 0; i < plan.producers.size(); ++i) {
      const auto& producer = plan.producers[i];
      // Producers with no rows are skipped when searching, but still count in `pages_seen`,
      // because that count is the index plus one.
      if (producer.row_count > 0 && last < producer.first_row + producer.row_count) {
        p.rows_seen = producer.first_row + producer.row_count;
        p.pages_seen = i + 1;
        break;
      }
    }
  }
  return p;
}

TEST(RawScanConformance, EveryOpenableFileScansAlikeWithBothBackends) {
  const auto corpus = sastest::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "conformance corpus not found";
  auto manifest = sastest::read_manifest(corpus);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();

  std::size_t files = 0, opened = 0, refused = 0, scanned = 0, compressed = 0;
  std::uint64_t rows = 0;
  for (const auto& entry : *manifest) {
    ++files;
    SCOPED_TRACE(entry.path);
    const std::string path = entry.file(corpus).string();
    auto mapped = open_dataset(path, {IoBackend::Auto});
    auto buffered = open_dataset(path, {IoBackend::BufferedOnly});
    // Both sources must agree on whether the file opens. When it does not, the manifest must not
    // have marked it "yes".
    ASSERT_EQ(mapped.has_value(), buffered.has_value());
    if (!mapped) {
      ++refused;
      EXPECT_EQ(mapped.error(), buffered.error());
      EXPECT_NE(entry.should_open, "yes") << mapped.error().display();
      continue;
    }
    ++opened;
    ASSERT_TRUE(mapped->source->is_mapped());
    ASSERT_FALSE(buffered->source->is_mapped());

    RawRows from_map, from_file;
    auto mapped_stats = scan(ScanRequest(*mapped), from_map);
    auto buffered_stats = scan(ScanRequest(*buffered), from_file);
    ASSERT_EQ(mapped_stats.has_value(), buffered_stats.has_value());
    if (!mapped_stats) {
      EXPECT_NE(entry.should_open, "yes") << mapped_stats.error().display();
      EXPECT_EQ(mapped_stats.error(), buffered_stats.error());
      continue;
    }
    ++scanned;
    // `expected_rows` is optional; without it only agreement between the back-ends is checked.
    if (entry.expected_rows) {
      EXPECT_EQ(mapped_stats->rows_emitted, *entry.expected_rows);
    }
    EXPECT_EQ(from_map.indices.size(), mapped_stats->rows_emitted);
    EXPECT_TRUE(from_map.indices == from_file.indices);
    EXPECT_TRUE(from_map.bytes == from_file.bytes) << "mapped and buffered rows differ";
    // Each emitted row contributes exactly `row_len` bytes.
    EXPECT_EQ(from_map.bytes.size(), mapped_stats->rows_emitted * mapped->layout->row_len);
    // Only the bytes read differ: rowless pages are not read by the buffered walk.
    ScanStats same = *buffered_stats;
    same.raw_bytes_read = mapped_stats->raw_bytes_read;
    EXPECT_EQ(same, *mapped_stats);
    // The mapped walk is charged one full page for every producer in the plan.
    EXPECT_EQ(mapped_stats->raw_bytes_read,
              std::uint64_t{mapped->layout->page_size} * mapped->plan->producers.size());
    rows += mapped_stats->rows_emitted;
    if (mapped->layout->compression != CompressionKind::Uncompressed) ++compressed;

    const std::uint64_t n = mapped->plan->planned_rows;
    struct Filter {
      std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
      std::optional<std::uint64_t> limit;
    };
    // The filters are: a limit of 1; a limit just past half the rows; a 7-row window in the
    // middle; a window running past the end with a limit of 5; and a window starting beyond the
    // end, which predicts no rows at all.
    const std::vector<Filter> filters = {
        {{}, 1},
        {{}, n / 2 + 1},
        {std::pair{n / 3, n / 3 + 7}, {}},
        {std::pair{n / 2, n + 10}, 5},
        {std::pair{n + 1, n + 2}, {}},
    };
    for (const auto& f : filters) {
      const Prediction want = predict(*mapped->plan, f.window, f.limit);
      // Both back-ends are held to the same prediction for each filter.
      for (const Dataset* ds : {&*mapped, &*buffered}) {
        ScanRequest request(*ds);
        request.row_range = f.window;
        request.limit = f.limit;
        RawRows got;
        auto stats = scan(request, got);
        ASSERT_TRUE(stats.has_value()) << stats.error().display();
        EXPECT_EQ(stats->rows_emitted, want.emitted);
        EXPECT_EQ(stats->rows_seen, want.rows_seen);
        EXPECT_EQ(stats->pages_seen, want.pages_seen);
        ASSERT_EQ(got.indices.size(), want.emitted);
        if (want.emitted > 0) {
          EXPECT_EQ(got.indices.front(), want.first);
          EXPECT_EQ(got.indices.back(), want.first + want.emitted - 1);
          const std::size_t len = mapped->layout->row_len;
          // The filtered rows must be the contiguous slice of the full scan that starts at
          // `want.first * len`.
          EXPECT_TRUE(
              std::equal(got.bytes.begin(), got.bytes.end(),
                         from_map.bytes.begin() + static_cast<std::ptrdiff_t>(want.first * len)));
        }
      }
    }
  }
  std::printf(
      "raw scan conformance: %zu files, %zu opened, %zu refused, %zu scanned "
      "(%zu compressed), %llu rows, same bytes with both back-ends\n",
      files, opened, refused, scanned, compressed, static_cast<unsigned long long>(rows));
}

}  // namespace
