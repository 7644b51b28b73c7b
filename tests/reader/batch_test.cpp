#include <gtest/gtest.h>
#include <sas7bdat/batch.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "compression.h"
#include "scan/batch_visit.h"
#include "scan/row_visit.h"
#include "scan/staged_numbers.h"
#include "scan/string.h"
#include "support/latin1_kernels.h"
#include "support/row_builder.h"
#include "support/sas_compress.h"
#include "support/test_paths.h"
#include "support/text_cases.h"

namespace sas7bdat {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwo63 = 9223372036854775808.0;

using Row = std::vector<std::uint8_t>;

struct Column {
  std::string name;
  std::uint32_t width;
  LogicalType type;
};

using sastest::RowBuilder;

struct FixtureOptions {
  bool big_endian = false;
  bool mapped = true;
  std::string encoding = "UTF-8";
  std::uint32_t rows_per_page = 3;
  CompressionKind compression = CompressionKind::Uncompressed;  // Rle, Rdc: compressed spans
  std::vector<std::size_t>
      contiguous_pages;             // when compressed, the pages that hold their rows as they are
  std::uint64_t declared_rows = 0;  // 0: the rows given
  std::uint64_t mix_page_rows = 0;
};

// A data set written to a file: a 1024-byte header, then 4096-byte pages holding the rows from
// byte 64 on, contiguously, or as RLE- or RDC-compressed row spans. Opened mapped or buffered.
Dataset make_dataset(const std::string& name, const std::vector<Column>& columns,
                     const std::vector<Row>& rows, const FixtureOptions& options = {}) {
  constexpr std::uint32_t kHeader = 1024;
  constexpr std::uint32_t kPage = 4096;
  constexpr std::uint32_t kDataStart = 64;
  auto layout = std::make_shared<DatasetLayout>();
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ColumnInfo c;
    c.name = columns[i].name;
    c.index = i;
    c.offset = offset;
    c.width = columns[i].width;
    c.logical_type = columns[i].type;
    offset += c.width;
    layout->columns.push_back(c);
  }
  const std::uint64_t declared = options.declared_rows != 0 ? options.declared_rows : rows.size();
  layout->header_size = kHeader;
  layout->page_size = kPage;
  layout->row_len = offset;
  layout->row_count = declared;
  layout->mix_page_rows = options.mix_page_rows;
  layout->big_endian = options.big_endian;
  layout->compression = options.compression;

  auto plan = std::make_shared<PagePlan>();
  Row file(kHeader, 0);
  for (std::size_t first = 0; first < rows.size(); first += options.rows_per_page) {
    const std::size_t count = std::min<std::size_t>(options.rows_per_page, rows.size() - first);
    Row page(kPage, 0);
    PageRowProducer producer;
    producer.page_index = plan->producers.size();
    producer.first_row = first;
    producer.row_count = static_cast<std::uint32_t>(count);
    if (options.compression == CompressionKind::Uncompressed ||
        std::ranges::count(options.contiguous_pages, plan->producers.size()) > 0) {
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_LE(rows[first + i].size(), offset);
        std::copy(rows[first + i].begin(), rows[first + i].end(),
                  page.begin() + kDataStart + i * offset);
      }
      producer.data_start = kDataStart;
      producer.kind = RowProducerKind::Contiguous;
    } else {
      producer.span_start = static_cast<std::uint32_t>(plan->spans.size());
      producer.span_count = producer.row_count;
      producer.kind = RowProducerKind::CompressedSpans;
      std::uint32_t at = kDataStart;
      for (std::size_t i = 0; i < count; ++i) {
        const Row packed = options.compression == CompressionKind::Rdc
                               ? sastest::rdc_compress(rows[first + i])
                               : sastest::rle_compress(rows[first + i]);
        std::copy(packed.begin(), packed.end(), page.begin() + at);
        plan->spans.push_back({at, static_cast<std::uint32_t>(packed.size()), 1});
        at += static_cast<std::uint32_t>(packed.size());
        EXPECT_LE(at, kPage);
      }
    }
    plan->producers.push_back(producer);
    plan->planned_rows += count;
    file.insert(file.end(), page.begin(), page.end());
  }
  layout->page_count = plan->producers.size();

  const auto path = (sastest::scratch_dir("batch_" + name) / "data.sas7bdat").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  auto metadata = std::make_shared<DatasetMetadata>();
  metadata->encoding = options.encoding;
  metadata->row_count = declared;
  metadata->page_count = layout->page_count;
  metadata->page_size = kPage;
  metadata->row_len = offset;
  metadata->big_endian = options.big_endian;
  metadata->compression = options.compression;

  auto source = std::make_shared<DataSource>();
  if (options.mapped) {
    auto opened = File::open(path);
    EXPECT_TRUE(opened);
    source->source = DataSource::Mapped{Mapping::map(*opened)};
  } else {
    source->source = DataSource::File{path};
  }
  return Dataset{source, metadata, layout, plan};
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  char buf[400];
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

std::string quoted(std::span<const std::uint8_t> bytes) {
  std::string out = "\"";
  for (std::uint8_t b : bytes) {
    if (b == 0) {
      out += "\\0";
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + "\"";
}

// A column as text: its type name, "?" when it has validity, then its values; a missing value
// shows as "~" and the value stored in its place.
std::string render(const BatchColumn& c) {
  std::string out(batch_column_type_name(c.type));
  if (c.validity) out += "?";
  out += " [";
  for (std::size_t i = 0; i < c.num_rows; ++i) {
    if (i > 0) out += ", ";
    if (!c.is_present(i)) out += "~";
    switch (c.type) {
      case BatchColumnType::I32:
      case BatchColumnType::Date:
        out += std::to_string(c.i32[i]);
        break;
      case BatchColumnType::I64:
      case BatchColumnType::DateTime:
      case BatchColumnType::Time:
        out += std::to_string(c.i64[i]);
        break;
      case BatchColumnType::F64:
        out += number_text(c.f64[i]);
        break;
      case BatchColumnType::Utf8:
      case BatchColumnType::RawBytes:
        out += quoted(c.bytes_at(i));
        break;
    }
  }
  return out + "]";
}

struct SeenBatch {
  std::uint64_t first_row = 0;
  std::uint64_t num_rows = 0;
  std::vector<std::string> columns;
};

// A visitor that keeps every batch as text and answers `flow`; checks the view invariants.
struct Collector {
  std::vector<SeenBatch> batches;
  VisitFlow flow = VisitFlow::Continue;

  VisitFlow operator()(const ColumnBatch& batch) {
    SeenBatch seen{batch.first_row, batch.num_rows, {}};
    for (const BatchColumn& c : batch.columns) {
      EXPECT_EQ(c.num_rows, batch.num_rows);
      if (c.validity) {
        EXPECT_EQ(c.validity->size(), batch.num_rows);
      }
      seen.columns.push_back(render(c));
    }
    batches.push_back(std::move(seen));
    return flow;
  }
};

std::vector<Row> numbered_rows(std::size_t n, bool big_endian = false) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back(RowBuilder(big_endian).num(static_cast<double>(i)).take());
  }
  return rows;
}

const std::vector<Column> kOneNumber = {{"n", 8, LogicalType::Integer}};

TEST(BatchVisit, BatchBoundariesRowWindowsLimitsAndSizes) {
  struct Case {
    const char* what;
    std::size_t rows;
    BatchSize size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
    std::optional<std::uint64_t> limit;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> batches;  // (first_row, num_rows)
    std::uint64_t mix_page_rows = 0;
  };
  const Case cases[] = {
      {"10 rows by 4", 10, BatchSize::Rows{4}, {}, {}, {{0, 4}, {4, 4}, {8, 2}}},
      {"8 rows by 4: no empty third batch", 8, BatchSize::Rows{4}, {}, {}, {{0, 4}, {4, 4}}},
      {"window from 100",
       120,
       BatchSize::Rows{4},
       {{100, 110}},
       {},
       {{100, 4}, {104, 4}, {108, 2}}},
      {"window past the end", 5, BatchSize::Rows{4}, {{7, 9}}, {}, {}},
      {"limit", 10, BatchSize::Rows{3}, {}, 4, {{0, 3}, {3, 1}}},
      {"limit 0", 10, BatchSize::Rows{3}, {}, 0, {}},
      {"rows 0 is 1", 3, BatchSize::Rows{0}, {}, {}, {{0, 1}, {1, 1}, {2, 1}}},
      {"bytes 20 over 8-byte rows", 5, BatchSize::Bytes{20}, {}, {}, {{0, 2}, {2, 2}, {4, 1}}},
      {"bytes below a row is 1", 2, BatchSize::Bytes{7}, {}, {}, {{0, 1}, {1, 1}}},
      {"default is mix_page_rows", 5, BatchSize::Default{}, {}, {}, {{0, 3}, {3, 2}}, 3},
      {"default of 0 is 1", 2, BatchSize::Default{}, {}, {}, {{0, 1}, {1, 1}}, 0},
      {"huge batch", 5, BatchSize::Rows{~std::uint64_t{0}}, {}, {}, {{0, 5}}},
  };
  for (const Case& c : cases) {
    for (auto [mapped, compression] :
         {std::pair{true, CompressionKind::Uncompressed},
          std::pair{false, CompressionKind::Uncompressed}, std::pair{true, CompressionKind::Rle}}) {
      SCOPED_TRACE(std::string(c.what) + (mapped ? " mapped" : " buffered") +
                   (compression == CompressionKind::Rle ? " compressed" : ""));
      FixtureOptions options;
      options.mapped = mapped;
      options.compression = compression;
      options.rows_per_page = 7;
      options.mix_page_rows = c.mix_page_rows;
      ScanRequest request(make_dataset("bounds", kOneNumber, numbered_rows(c.rows), options));
      request.batch_size = c.size;
      request.row_range = c.window;
      request.limit = c.limit;
      Collector seen;
      auto stats = visit_batches(request, seen);
      ASSERT_TRUE(stats) << stats.error().display();
      std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
      std::uint64_t rows = 0;
      for (const SeenBatch& b : seen.batches) {
        got.emplace_back(b.first_row, b.num_rows);
        rows += b.num_rows;
        // Each batch holds the row numbers from its first row on.
        std::string expected = "i64 [";
        for (std::uint64_t r = 0; r < b.num_rows; ++r) {
          expected += (r ? ", " : "") + std::to_string(b.first_row + r);
        }
        EXPECT_EQ(b.columns.at(0), expected + "]");
      }
      EXPECT_EQ(got, c.batches);
      EXPECT_EQ(stats->decode_batches, c.batches.size());
      EXPECT_EQ(stats->rows_emitted, rows);
    }
  }
}

TEST(BatchVisit, StopEndsTheWalkAndRawObserverSeesEveryRowFirst) {
  ScanRequest request(make_dataset("stop", kOneNumber, numbered_rows(10)));
  request.batch_size = BatchSize::Rows{4};
  Collector seen;
  seen.flow = VisitFlow::Stop;
  std::vector<std::uint64_t> observed;
  auto observer = [&](std::uint64_t index, std::span<const std::uint8_t> row) {
    EXPECT_EQ(row.size(), 8u);
    observed.push_back(index);
  };
  auto stats = visit_batches(request, seen, RawRowVisitor(observer));
  ASSERT_TRUE(stats) << stats.error().display();
  ASSERT_EQ(seen.batches.size(), 1u);  // no last batch after a Stop
  EXPECT_EQ(stats->decode_batches, 1u);
  EXPECT_EQ(stats->rows_emitted, 4u);
  EXPECT_EQ(observed, (std::vector<std::uint64_t>{0, 1, 2, 3}));

  // A visitor error ends the visit with that error.
  auto failing = [](const ColumnBatch&) -> Result<VisitFlow> {
    return std::unexpected(ReaderError::decode("visitor says no"));
  };
  auto failed = visit_batches(request, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "decode error: visitor says no");
}

// Compressed rows are gathered before they are appended (most expanded where they are held), yet
// a row whose text is refused, or whose stored bytes do not expand to a row, fails the visit
// just where the rows one by one would: after the batches and progress reports of the rows
// before it, with no batch and no report of its own page, and not at all when the visitor
// stops, the window ends or the limit is reached before it; in either scheme. The same holds
// with a raw observer, which sees every row up to the broken one (and it too when only its text
// is refused).
TEST(BatchVisit, BrokenCompressedRowFailsOnlyWhenReached) {
  const std::vector<Column> columns = {{"n", 8, LogicalType::Integer},
                                       {"s", 2, LogicalType::String}};
  struct Case {
    const char* what;
    std::uint64_t broken;  // the row whose text is not UTF-8
    bool stop;             // the visitor answers Stop to the first batch
    std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
    std::optional<std::uint64_t> limit;
    std::vector<std::uint64_t> batches;  // first rows of the batches handed over, each of 2 rows
    std::size_t progress;                // progress reports
    bool fails;
  };
  const Case cases[] = {
      {"first row", 0, false, {}, {}, {}, 0, true},
      {"first of its batch, second page", 4, false, {}, {}, {0, 2}, 1, true},
      {"second of its batch", 5, false, {}, {}, {0, 2}, 1, true},
      {"after a full batch of its page", 7, false, {}, {}, {0, 2, 4}, 1, true},
      {"last row, in the last part batch", 8, false, {}, {}, {0, 2, 4, 6}, 2, true},
      {"stop before it", 2, true, {}, {}, {0}, 0, false},
      {"window ends before it", 5, false, std::pair{1, 5}, {}, {1, 3}, 3, false},
      {"window starts after it", 2, false, std::pair{3, 9}, {}, {3, 5, 7}, 3, false},
      {"limit reached before it", 6, false, {}, 6, {0, 2, 4}, 2, false},
  };
  for (const auto& [c, kind, unexpandable] : [&] {
         std::vector<std::tuple<Case, CompressionKind, bool>> all;
         for (const Case& c : cases) {
           for (auto kind : {CompressionKind::Rle, CompressionKind::Rdc}) {
             for (bool unexpandable : {false, true}) all.emplace_back(c, kind, unexpandable);
           }
         }
         return all;
       }()) {
    std::vector<Row> rows;
    for (std::uint64_t i = 0; i < 9; ++i) {
      rows.push_back(RowBuilder(false)
                         .num(static_cast<double>(i))
                         .str(i == c.broken && !unexpandable ? "\xFF" : "ok", 2)
                         .take());
    }
    // A stored row that expands one byte short of a row.
    if (unexpandable) rows[c.broken].pop_back();
    std::string error = "decode error: invalid UTF-8 in fixed-width string cell";
    if (unexpandable) {
      const Row packed = kind == CompressionKind::Rdc ? sastest::rdc_compress(rows[c.broken])
                                                      : sastest::rle_compress(rows[c.broken]);
      std::vector<std::uint8_t> buffer;
      auto expanded = decompress_row(kind, packed, 10, buffer);
      ASSERT_FALSE(expanded);
      error = expanded.error().display();
    }
    for (bool observed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (kind == CompressionKind::Rdc ? ", RDC" : ", RLE") +
                   (unexpandable ? ", unexpandable" : "") + (observed ? ", observed" : ""));
      FixtureOptions options;
      options.compression = kind;
      options.rows_per_page = 4;
      ScanRequest request(make_dataset("broken_compressed", columns, rows, options));
      request.batch_size = BatchSize::Rows{2};
      request.strict_strings = true;
      request.row_range = c.window;
      request.limit = c.limit;
      std::size_t progress = 0;
      request.progress = make_progress_callback([&](const ScanProgress&) { ++progress; });
      Collector seen;
      if (c.stop) seen.flow = VisitFlow::Stop;
      std::vector<std::uint64_t> observed_rows;
      auto observer = [&](std::uint64_t index, std::span<const std::uint8_t>) {
        observed_rows.push_back(index);
      };
      auto stats = observed ? visit_batches(request, seen, RawRowVisitor(observer))
                            : visit_batches(request, seen);
      std::vector<std::uint64_t> firsts;
      for (const SeenBatch& b : seen.batches) {
        firsts.push_back(b.first_row);
        EXPECT_EQ(b.num_rows, 2u);
        EXPECT_EQ(b.columns.at(0), "i64 [" + std::to_string(b.first_row) + ", " +
                                       std::to_string(b.first_row + 1) + "]");
      }
      EXPECT_EQ(firsts, c.batches);
      EXPECT_EQ(progress, c.progress);
      if (c.fails) {
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().display(), error);
        if (observed) {
          std::vector<std::uint64_t> expected_rows;
          for (std::uint64_t i = 0; i < c.broken + (unexpandable ? 0 : 1); ++i) {
            expected_rows.push_back(i);
          }
          EXPECT_EQ(observed_rows, expected_rows);
        }
      } else {
        ASSERT_TRUE(stats) << stats.error().display();
      }
    }
  }
}

// A batch's 8-byte numbers are missing exactly where their rows are, whether the rows arrive in
// runs (pages of 3 rows, cut where batches of 4 end) or one by one (with a raw observer), and
// whatever the batch before held.
TEST(BatchVisit, StagedMissingValuesFollowTheirBatch) {
  std::vector<Row> rows;
  for (double v : {1.0, kNaN, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, kNaN})
    rows.push_back(RowBuilder(false).num(v).take());
  const std::vector<std::string> expected = {"f64? [1, ~0, 2, 3]", "f64 [4, 5, 6, 7]",
                                             "f64? [8, 9, ~0]"};
  auto observer = [](std::uint64_t, std::span<const std::uint8_t>) {};
  for (bool observed : {false, true}) {
    SCOPED_TRACE(observed ? "row by row" : "runs");
    ScanRequest request(make_dataset("staged_missing", kOneNumber, rows));
    request.batch_size = BatchSize::Rows{4};
    request.decode_mode = DecodeMode::TypedLossless;
    Collector seen;
    auto stats = observed ? visit_batches(request, seen, RawRowVisitor(observer))
                          : visit_batches(request, seen);
    ASSERT_TRUE(stats) << stats.error().display();
    ASSERT_EQ(seen.batches.size(), expected.size());
    for (std::size_t b = 0; b < expected.size(); ++b) {
      EXPECT_EQ(seen.batches[b].columns.at(0), expected[b]) << b;
    }
  }
}

// A batch's missing values are the same whether its rows arrive in runs (long ones are copied
// four rows a step), one by one, or both (contiguous pages among compressed ones), whichever
// comes first in the batch, and when its arrays grow after the first rows (a file that declares
// fewer rows than it holds); so is the type a typed column narrows to (a date column holds a
// fraction at row 5, which keeps its batch "f64").
TEST(BatchVisit, MissingValuesOfRunsAndSingleRowsInOneBatch) {
  const std::vector<Column> columns = {{"x", 8, LogicalType::Float},
                                       {"n", 5, LogicalType::Float},
                                       {"i", 8, LogicalType::Integer},
                                       {"d", 8, LogicalType::Date}};
  // Every place in a step of four rows holds a missing value somewhere.
  const std::vector<std::size_t> missing = {1, 3, 4, 6, 9, 11};
  auto value = [&](std::size_t row) {
    return std::ranges::count(missing, row) > 0 ? kNaN : static_cast<double>(row);
  };
  std::vector<Row> rows;
  for (std::size_t i = 0; i < 12; ++i) {
    rows.push_back(RowBuilder(false)
                       .num(value(i))
                       .num(value(i), 5)
                       .num(value(i))
                       .num(i == 5 ? 5.5 : value(i))
                       .take());
  }
  // `fraction`: the date column's values, 5.5 at row 5.
  auto expected = [&](std::size_t first, std::size_t count, const std::string& type,
                      bool fraction = false) {
    std::string items;
    bool absent = false;
    for (std::size_t i = first; i < first + count; ++i) {
      if (!items.empty()) items += ", ";
      absent = absent || std::isnan(value(i));
      items += std::isnan(value(i)) ? "~0" : (fraction && i == 5) ? "5.5" : std::to_string(i);
    }
    return type + (absent ? "?" : "") + " [" + items + "]";
  };
  auto expected_date = [&](std::size_t first, std::size_t count, DecodeMode mode) {
    const bool holds_fraction = first <= 5 && 5 < first + count;
    const bool f64 = mode == DecodeMode::TypedLossless || holds_fraction;
    return expected(first, count, f64 ? "f64" : "date", true);
  };
  struct Case {
    const char* what;
    FixtureOptions options;
    std::uint64_t batch_rows;
  };
  // Pages of 3 rows unless said otherwise. With the first and the last page stored as they are,
  // the first batch starts with a run, the second is all single rows, the third starts with one.
  FixtureOptions mixed;
  mixed.compression = CompressionKind::Rle;
  mixed.contiguous_pages = {0, 3};
  FixtureOptions understated;
  understated.declared_rows = 2;
  FixtureOptions long_runs;
  long_runs.rows_per_page = 12;
  const Case cases[] = {
      {"mixed", mixed, 4}, {"understated", understated, 4}, {"runs of 6", long_runs, 6}};
  for (const Case& c : cases) {
    for (DecodeMode mode : {DecodeMode::Typed, DecodeMode::TypedLossless}) {
      SCOPED_TRACE(std::string(c.what) + (mode == DecodeMode::Typed ? ", typed" : ", lossless"));
      ScanRequest request(make_dataset("runs_and_rows", columns, rows, c.options));
      request.batch_size = BatchSize::Rows{c.batch_rows};
      request.decode_mode = mode;
      Collector seen;
      auto stats = visit_batches(request, seen);
      ASSERT_TRUE(stats) << stats.error().display();
      ASSERT_EQ(seen.batches.size(), rows.size() / c.batch_rows);
      for (std::size_t b = 0; b < seen.batches.size(); ++b) {
        const std::size_t first = b * c.batch_rows;
        EXPECT_EQ(seen.batches[b].columns.at(0), expected(first, c.batch_rows, "f64")) << b;
        EXPECT_EQ(seen.batches[b].columns.at(1), expected(first, c.batch_rows, "f64")) << b;
        EXPECT_EQ(seen.batches[b].columns.at(2),
                  expected(first, c.batch_rows, mode == DecodeMode::Typed ? "i64" : "f64"))
            << b;
        EXPECT_EQ(seen.batches[b].columns.at(3), expected_date(first, c.batch_rows, mode)) << b;
      }
    }
  }
}

// Narrow "f64" numbers keep their stored bits, truncated to the cell, with a NaN as a missing
// value: at a row's start and at its end (where the word read reaches back into the row), in
// rows too short for a word read, in both byte orders, in runs and row by row.
TEST(BatchVisit, NarrowFloatsKeepTheirStoredBits) {
  const std::vector<double> values = {1.5, kNaN, -2.25, 1e10, 0.0};
  auto observer = [](std::uint64_t, std::span<const std::uint8_t>) {};
  for (std::uint32_t width = 1; width <= 7; ++width) {
    const std::vector<Column> columns = {{"a", width, LogicalType::Float},
                                         {"p", 1, LogicalType::Bytes},
                                         {"z", width, LogicalType::Float}};
    const std::uint64_t mask = ~std::uint64_t{0} << (8 * (8 - width));
    for (bool big_endian : {false, true}) {
      std::vector<Row> rows;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const double other = values[values.size() - 1 - i];
        rows.push_back(
            RowBuilder(big_endian).num(values[i], width).str("p", 1).num(other, width).take());
      }
      // The text of the batch of 2 rows from row `first`: column a, or column z when `reversed`.
      auto expected = [&](std::size_t first, bool reversed) {
        std::string out = "f64";
        std::string items;
        for (std::size_t i = first; i < std::min(first + 2, values.size()); ++i) {
          const double v = values[reversed ? values.size() - 1 - i : i];
          const double stored = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & mask);
          if (!items.empty()) items += ", ";
          if (std::isnan(stored)) {
            out = "f64?";
            items += "~0";
          } else {
            items += number_text(stored);
          }
        }
        return out + " [" + items + "]";
      };
      for (DecodeMode mode : {DecodeMode::Typed, DecodeMode::TypedLossless}) {
        for (bool observed : {false, true}) {
          SCOPED_TRACE(std::to_string(width) + (big_endian ? " big" : " little") +
                       (mode == DecodeMode::Typed ? " typed" : " lossless") +
                       (observed ? " row by row" : " runs"));
          FixtureOptions options;
          options.big_endian = big_endian;
          ScanRequest request(make_dataset("narrow_floats", columns, rows, options));
          request.batch_size = BatchSize::Rows{2};
          request.decode_mode = mode;
          Collector seen;
          auto stats = observed ? visit_batches(request, seen, RawRowVisitor(observer))
                                : visit_batches(request, seen);
          ASSERT_TRUE(stats) << stats.error().display();
          ASSERT_EQ(seen.batches.size(), 3u);
          for (std::size_t b = 0; b < 3; ++b) {
            EXPECT_EQ(seen.batches[b].columns.at(0), expected(2 * b, false)) << b;
            EXPECT_EQ(seen.batches[b].columns.at(2), expected(2 * b, true)) << b;
          }
        }
      }
    }
  }
}

// A mixed data set: staged 8-byte columns (float, date, integer, datetime, time), narrow direct
// columns, text and bytes, in both byte orders.
const std::vector<Column> kMixedColumns = {
    {"x", 8, LogicalType::Float},   {"day", 8, LogicalType::Date},
    {"n", 3, LogicalType::Integer}, {"at", 8, LogicalType::DateTime},
    {"s", 6, LogicalType::String},  {"big", 8, LogicalType::Integer},
    {"d4", 4, LogicalType::Date},   {"t", 8, LogicalType::Time},
    {"raw", 2, LogicalType::Bytes}, {"m", 6, LogicalType::Integer},
};

std::vector<Row> mixed_rows(bool big_endian) {
  auto row = [&](double x, double day, double n, double at, std::string_view s, double big,
                 double d4, double t, std::string_view raw, double m) {
    return RowBuilder(big_endian)
        .num(x)
        .num(day)
        .num(n, 3)
        .num(at)
        .str(s, 6)
        .num(big)
        .num(d4, 4)
        .num(t)
        .str(raw, 2)
        .num(m, 6)
        .take();
  };
  return {
      row(1.5, 21915, 7, 60, "ab", 1, 10, 5, "r1", 3),
      row(kNaN, 0.5, -2, kNaN, "", kNaN, kNaN, 6, "\x01 ", kNaN),
      row(1e10, kNaN, kNaN, 2.5, "\xC3\xA9", 3, 4294967296.0, kInf, "  ", 4.5),
      // Batch 2: every 8-byte column narrows again; the widened ones start as planned.
      row(3, 1, 0, 0, "  x", -kTwo63, 12, 7, "zz", 8),
  };
}

TEST(BatchVisit, MixedColumnsInBothByteOrdersMappedAndBuffered) {
  const std::vector<std::vector<std::string>> expected = {
      {"f64? [1.5, ~0, 10000000000]", "f64? [21915, 0.5, ~0]", "i32? [7, -2, ~0]",
       "f64? [60, ~0, 2.5]", "utf8 [\"ab\", \"\", \"é\"]", "i64? [1, ~0, 3]",
       "f64? [10, ~0, 4294967296]", "f64 [5, 6, inf]", "raw-bytes [\"r1\", \"\x01 \", \"  \"]",
       "f64? [3, ~0, 4.5]"},
      {"f64 [3]", "date [1]", "i32 [0]", "datetime [0]", "utf8 [\"  x\"]",
       "i64 [-9223372036854775808]", "date [12]", "time [7]", "raw-bytes [\"zz\"]", "i64 [8]"},
  };
  for (bool big_endian : {false, true}) {
    for (bool mapped : {true, false}) {
      SCOPED_TRACE(std::string(big_endian ? "big" : "little") + (mapped ? " mapped" : " buffered"));
      FixtureOptions options;
      options.big_endian = big_endian;
      options.mapped = mapped;
      ScanRequest request(make_dataset("mixed", kMixedColumns, mixed_rows(big_endian), options));
      request.batch_size = BatchSize::Rows{3};
      Collector seen;
      auto stats = visit_batches(request, seen);
      ASSERT_TRUE(stats) << stats.error().display();
      ASSERT_EQ(seen.batches.size(), 2u);
      EXPECT_EQ(seen.batches[0].columns, expected[0]);
      EXPECT_EQ(seen.batches[1].columns, expected[1]);
      EXPECT_EQ(stats->rows_emitted, 4u);
      EXPECT_EQ(stats->decode_batches, 2u);
    }
  }
}

TEST(BatchVisit, LosslessModeProjectionAndUntypedDates) {
  FixtureOptions options;
  ScanRequest request(make_dataset("lossless", kMixedColumns, mixed_rows(false), options));
  request.batch_size = BatchSize::Rows{3};
  request.decode_mode = DecodeMode::TypedLossless;
  auto projection = build_projection({ColumnSelector::Name{"s"}, ColumnSelector::Name{"n"},
                                      ColumnSelector::Name{"x"}, ColumnSelector::Name{"day"}},
                                     request.dataset);
  ASSERT_TRUE(projection) << projection.error().display();
  request.projection = *projection;
  Collector seen;
  ASSERT_TRUE(visit_batches(request, seen));
  ASSERT_EQ(seen.batches.size(), 2u);
  // Texts are untrimmed bytes; a NaN is a missing value (the row decoder keeps it as a NaN).
  EXPECT_EQ(
      seen.batches[0].columns,
      (std::vector<std::string>{"raw-bytes [\"ab    \", \"      \", \"é    \"]", "f64? [7, -2, ~0]",
                                "f64? [1.5, ~0, 10000000000]", "f64? [21915, 0.5, ~0]"}));

  // Dates as numbers stay "f64" even when every value is integral.
  request.decode_mode = DecodeMode::Typed;
  request.typed_dates = false;
  request.projection.reset();
  Collector untyped;
  ASSERT_TRUE(visit_batches(request, untyped));
  EXPECT_EQ(untyped.batches[1].columns[1], "f64 [1]");
  EXPECT_EQ(untyped.batches[1].columns[6], "f64 [12]");
}

TEST(BatchVisit, SingleByteTextsAndTheNulByte) {
  const std::vector<Column> columns = {{"c", 1, LogicalType::String},
                                       {"w", 3, LogicalType::String}};
  const std::vector<Row> rows = {
      {0x00, 'a', 0x00, ' '}, {' ', 0xE9, 'b', 0x00}, {'z', ' ', ' ', ' '}, {0xE9, 'x', 'y', 'z'}};
  struct Case {
    const char* what;
    CompressionKind compression;
    std::string encoding;
    bool trim;
    bool strict;
    std::vector<std::string> expected;  // the two columns, or the error
  };
  const Case cases[] = {
      {"compressed utf-8 trims the NUL as rows do",
       CompressionKind::Rle,
       "UTF-8",
       true,
       false,
       {"utf8 [\"\", \"\", \"z\", \"\xEF\xBF\xBD\"]",
        "utf8 [\"a\", \"\xEF\xBF\xBD"
        "b\", \"\", \"xyz\"]"}},
      {"uncompressed utf-8 trims the NUL",
       CompressionKind::Uncompressed,
       "UTF-8",
       true,
       false,
       {"utf8 [\"\", \"\", \"z\", \"\xEF\xBF\xBD\"]",
        "utf8 [\"a\", \"\xEF\xBF\xBD"
        "b\", \"\", \"xyz\"]"}},
      {"compressed untrimmed",
       CompressionKind::Rle,
       "UTF-8",
       false,
       false,
       {"utf8 [\"\\0\", \" \", \"z\", \"\xEF\xBF\xBD\"]",
        "utf8 [\"a\\0 \", \"\xEF\xBF\xBD"
        "b\\0\", \"   \", \"xyz\"]"}},
      {"compressed windows-1252",
       CompressionKind::Rle,
       "WINDOWS-1252",
       true,
       false,
       {"utf8 [\"\", \"\", \"z\", \"é\"]", "utf8 [\"a\", \"éb\", \"\", \"xyz\"]"}},
      {"compressed strict utf-8",
       CompressionKind::Rle,
       "UTF-8",
       true,
       true,
       {"decode error: invalid UTF-8 in fixed-width string cell"}},
      {"uncompressed strict utf-8",
       CompressionKind::Uncompressed,
       "UTF-8",
       true,
       true,
       {"decode error: invalid UTF-8 in fixed-width string cell"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureOptions options;
    options.compression = c.compression;
    options.encoding = c.encoding;
    options.rows_per_page = 4;
    ScanRequest request(make_dataset("single_byte", columns, rows, options));
    request.batch_size = BatchSize::Rows{10};
    request.trim_strings = c.trim;
    request.strict_strings = c.strict;
    Collector seen;
    auto stats = visit_batches(request, seen);
    if (c.expected.size() == 1) {
      ASSERT_FALSE(stats);
      EXPECT_EQ(stats.error().display(), c.expected[0]);
      EXPECT_TRUE(seen.batches.empty());  // the partly filled batch is dropped
      continue;
    }
    ASSERT_TRUE(stats) << stats.error().display();
    ASSERT_EQ(seen.batches.size(), 1u);
    EXPECT_EQ(seen.batches[0].columns, c.expected);
  }
}

TEST(BatchVisit, EncodedTextsAreDecodedAndRepairedLikeTheRowDecoder) {
  const std::vector<Column> columns = {{"s", 4, LogicalType::String}};
  // "é" as UTF-8 read as windows-1252 is "Ã©"; the repair turns it back. In ISO-8859-8 the byte
  // A1 has no character.
  const std::vector<Row> latin = {{0xC3, 0xA9, ' ', ' '}, {0xE9, ' ', ' ', ' '}};
  const std::vector<Row> hebrew = {{0xE0, 0, 0, 0}, {0xA1, 'a', 0, 0}};
  struct Case {
    std::string encoding;
    bool skip_repair;
    bool strict;
    std::string expected;
  };
  const Case cases[] = {
      {"WINDOWS-1252", false, false, "utf8 [\"é\", \"é\"]"},
      {"WINDOWS-1252", true, false, "utf8 [\"Ã©\", \"é\"]"},
      {"WINDOWS-1252", false, true, "utf8 [\"é\", \"é\"]"},
      {"ISO-8859-8", false, false, "utf8 [\"\u05D0\", \"\uFFFDa\"]"},
      {"ISO-8859-8", false, true, "decode error: string decode failed under strict validation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + ": " + c.expected);
    FixtureOptions options;
    options.encoding = c.encoding;
    ScanRequest request(
        make_dataset("encoded", columns, c.encoding == "ISO-8859-8" ? hebrew : latin, options));
    request.batch_size = BatchSize::Rows{10};
    request.skip_mojibake_repair = c.skip_repair;
    request.strict_strings = c.strict;
    Collector seen;
    auto stats = visit_batches(request, seen);
    if (!stats) {
      EXPECT_EQ(stats.error().display(), c.expected);
      continue;
    }
    ASSERT_EQ(seen.batches.size(), 1u);
    EXPECT_EQ(seen.batches[0].columns[0], c.expected);
  }
}

// ISO-2022-JP writes Japanese in ASCII bytes between escape sequences, so even a cell of ASCII
// bytes is decoded; the replacement encoding (ISO-2022-KR) still delivers ASCII cells as stored.
// Rows and batches, in a narrow cell (one scan) and a wide one (trimmed by words), trimmed or not.
TEST(BatchVisit, AsciiCellsOfStatefulEncodingsAreDecoded) {
  auto bytes = [](std::string_view s) { return Row(s.begin(), s.end()); };
  struct Case {
    const char* encoding;
    Row text;
    std::string expected;
  };
  const Case cases[] = {
      {"ISO-2022-JP", bytes("\x1B$BF|K\\\x1B(B"), "\u65E5\u672C"},
      {"ISO-2022-JP", bytes("\x1B$BF|K\\\x1B(B ok"), "\u65E5\u672C ok"},
      {"ISO-2022-JP", bytes("plain"), "plain"},
      {"ISO-2022-KR", bytes("\x1B$)Cplain"), "\x1B$)Cplain"},
      {"ISO-2022-KR", bytes("a\xA1"), "\uFFFD"},
  };
  for (const std::uint32_t width : {16u, 72u}) {
    for (const bool trim : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + c.expected + ", width " +
                     std::to_string(width) + (trim ? "" : ", untrimmed"));
        Row cell(width, ' ');
        std::copy(c.text.begin(), c.text.end(), cell.begin());
        // Untrimmed, the padding is part of the text (and of the replacement's input).
        std::string expected = c.expected;
        if (!trim && expected != "\uFFFD") expected.append(width - c.text.size(), ' ');
        FixtureOptions options;
        options.encoding = c.encoding;
        ScanRequest request(
            make_dataset("stateful", {{"s", width, LogicalType::String}}, {cell, cell}, options));
        request.trim_strings = trim;
        request.batch_size = BatchSize::Rows{10};
        std::vector<std::string> by_rows;
        auto rows = visit_rows(request, [&](std::span<const ValueRef> values) {
          by_rows.emplace_back(values[0].as_str());
          return VisitFlow::Continue;
        });
        ASSERT_TRUE(rows) << rows.error().display();
        EXPECT_EQ(by_rows, std::vector<std::string>(2, expected));
        std::vector<std::string> by_batches;
        auto batches = visit_batches(request, [&](const ColumnBatch& batch) {
          for (std::size_t r = 0; r < batch.num_rows; ++r) {
            by_batches.emplace_back(batch.columns[0].text_at(r));
          }
          return VisitFlow::Continue;
        });
        ASSERT_TRUE(batches) << batches.error().display();
        EXPECT_EQ(by_batches, std::vector<std::string>(2, expected));
      }
    }
  }
}

// Texts of single-byte encodings (and UTF-8) in cells of every width class, at the start,
// inside and at the end of rows: row visits and batches hold exactly the texts of the cells
// decoded one by one by the strategy's general decoder, or fail with the same error.
TEST(BatchVisit, SingleByteEncodedTextsMatchTheCellDecoder) {
  auto bytes = [](std::string_view s) { return Row(s.begin(), s.end()); };
  Row c1_controls;
  for (int b = 0x80; b <= 0x9F; ++b) c1_controls.push_back(static_cast<std::uint8_t>(b));
  // Cut to the cell's width, then padded with blanks and NULs in turn.
  const std::vector<Row> texts = {
      {},
      bytes("plain words of ascii text that run past every cell width in the table below"),
      bytes("caf\xE9 na\xEFve sm\xF6rg\xE5s and \xC4rger again caf\xE9 na\xEFve sm\xF6rg\xE5s"),
      c1_controls,
      bytes("\xC3\xA9t\xC3\xA9 \xC3\xA0 la plage"),  // UTF-8 read as Latin-1: repaired
      bytes("\xC3( \xC2"),                           // leads without a continuation
      Row(70, 0xE9),
      bytes("  lead  inner\xA0  "),
      bytes(std::string_view("x\0y\0 \xFF", 6)),
      bytes("\xA1\xFF unmapped in Hebrew"),
  };
  // Valid UTF-8 of one to three bytes per character, cut only between characters.
  const std::vector<Row> utf8_texts = {
      {},
      bytes(
          "caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC 12 and \xC3\x84rger, sm\xC3\xB6rg\xC3\xA5s again"),
      bytes("  lead  inner\xC2\xA0  "),
      bytes(std::string_view("x\0y\0 \xC3\xBF", 7)),
      bytes("plain words of ascii text that run past every cell width in the table below"),
  };
  auto cell = [&](const Row& text, std::uint32_t width, std::size_t high_last, bool utf8) {
    std::size_t cut = std::min<std::size_t>(text.size(), width);
    while (utf8 && cut < text.size() && cut > 0 && (text[cut] & 0xC0) == 0x80) --cut;
    Row out(width, 0);
    for (std::uint32_t k = 0; k < width; ++k) {
      out[k] = k < cut ? text[k] : (k % 2 == 0 ? ' ' : 0);
    }
    // Some cells end with a byte of 0x80 or above in their last byte.
    if (!utf8 && high_last % 3 == 0 && width > 0) out[width - 1] = 0xE8;
    return out;
  };
  const std::vector<std::uint32_t> wide_row = {1,  3,  7,  8,  9,  15, 16, 17, 24,
                                               31, 32, 33, 48, 63, 64, 65, 2};
  std::vector<std::vector<std::uint32_t>> layouts = {wide_row};
  for (std::uint32_t w : {1u, 7u, 15u, 16u, 33u, 64u}) layouts.push_back({w});
  struct Case {
    const char* encoding;
    bool strict;
    bool skip_repair;
    bool valid_utf8 = false;  // the texts: valid UTF-8 only, or any bytes
  };
  const Case cases[] = {
      {"WINDOWS-1252", false, false}, {"WINDOWS-1252", true, false}, {"WINDOWS-1252", false, true},
      {"ISO-8859-8", false, false},   {"ISO-8859-8", true, false},   {"UTF-8", false, false},
      {"UTF-8", true, false},         {"UTF-8", true, false, true},
  };
  for (const auto& widths : layouts) {
    std::vector<Column> columns;
    for (std::uint32_t w : widths) {
      columns.push_back({"s" + std::to_string(columns.size()), w, LogicalType::String});
    }
    for (const Case& c : cases) {
      for (std::size_t per_page : {1u, 8u}) {
        SCOPED_TRACE(std::string(c.encoding) + (c.strict ? " strict" : "") +
                     (c.skip_repair ? " no repair" : "") + (c.valid_utf8 ? " valid" : "") +
                     ", widths from " + std::to_string(widths[0]) + ", " +
                     std::to_string(per_page) + " rows a page");
        const std::vector<Row>& set = c.valid_utf8 ? utf8_texts : texts;
        std::vector<Row> rows;
        for (std::size_t r = 0; r < 2 * set.size(); ++r) {
          Row row;
          for (std::size_t k = 0; k < widths.size(); ++k) {
            const Row one =
                cell(set[(r + k) % set.size()], widths[k], r / set.size() + k, c.valid_utf8);
            row.insert(row.end(), one.begin(), one.end());
          }
          rows.push_back(std::move(row));
        }
        FixtureOptions options;
        options.encoding = c.encoding;
        // Runs of one row, so that the last cell of a page's last row ends the page, and runs
        // of several rows, where decoded cells come between lent ones.
        options.rows_per_page = per_page;
        ScanRequest request(make_dataset("sbcs_texts", columns, rows, options));
        request.batch_size = BatchSize::Rows{7};
        request.strict_strings = c.strict;
        request.skip_mojibake_repair = c.skip_repair;

        // The expected texts come from each cell on its own, through the general decoder of the
        // strategy (never the one-pass scans and the single-byte decoder that visits use).
        const StringStrategy strategy = static_cast<StringStrategy>(
            (c.strict ? 0 : 1) + (std::string(c.encoding) == "UTF-8" ? 0 : 2));
        const TextDecoder encoding = resolve_encoding(c.encoding);
        std::vector<std::vector<std::string>> expected(widths.size());
        std::optional<std::string> expected_error;
        for (const Row& row : rows) {
          std::size_t at = 0;
          for (std::size_t i = 0; i < widths.size() && !expected_error; at += widths[i], ++i) {
            const auto text = trim_trailing_pad(std::span(row).subspan(at, widths[i]));
            std::string decoded;
            switch (decode_text_cell(strategy, encoding, c.skip_repair, text, decoded)) {
              case TextOutcome::Refused:
                expected_error = refused_text_error(strategy).display();
                break;
              case TextOutcome::Borrowed:
                expected[i].emplace_back(as_text(text));
                break;
              case TextOutcome::Appended:
                expected[i].push_back(decoded);
                break;
            }
          }
          if (expected_error) break;
        }
        std::vector<std::vector<std::string>> by_rows(widths.size());
        auto rows_visited = visit_rows(request, [&](std::span<const ValueRef> row_values) {
          for (std::size_t i = 0; i < row_values.size(); ++i) {
            by_rows[i].emplace_back(row_values[i].as_str());
          }
          return VisitFlow::Continue;
        });
        std::vector<std::vector<std::string>> by_batches(widths.size());
        auto batches_visited = visit_batches(request, [&](const ColumnBatch& batch) {
          for (std::size_t i = 0; i < batch.columns.size(); ++i) {
            for (std::size_t r = 0; r < batch.num_rows; ++r) {
              by_batches[i].emplace_back(batch.columns[i].text_at(r));
            }
          }
          return VisitFlow::Continue;
        });
        // Strict decoding fails on the bytes ISO-8859-8 leaves unmapped and on invalid UTF-8.
        const bool fails = c.strict && std::string(c.encoding) != "WINDOWS-1252" && !c.valid_utf8;
        ASSERT_EQ(expected_error.has_value(), fails);
        ASSERT_EQ(rows_visited.has_value(), !fails);
        ASSERT_EQ(batches_visited.has_value(), !fails);
        if (fails) {
          EXPECT_EQ(rows_visited.error().display(), *expected_error);
          EXPECT_EQ(batches_visited.error().display(), *expected_error);
          continue;
        }
        for (std::size_t i = 0; i < widths.size(); ++i) {
          SCOPED_TRACE("column " + std::to_string(i));
          EXPECT_EQ(by_rows[i], expected[i]);
          EXPECT_EQ(by_batches[i], expected[i]);
        }
      }
    }
  }
}

// Windows-1252 texts in runs of rows whose cells mostly hold bytes of 0x80 or above (every other
// row's cell is all 0xE9): each text is widened at any width around the 16-byte pieces, with a
// high byte at each position, C1 bytes and C2/C3 with the repair on and off, in a cell first in
// its row or last (before a column of 0xC3 bytes the batch does not select), in runs cut by
// batches and pages. The batches hold the texts of the cells decoded one by one, under the
// lossy and the strict strategy alike (windows-1252 refuses no byte). Under each widening kernel.
class BatchVisitLatin1 : public sastest::Latin1KernelTest {};

TEST_P(BatchVisitLatin1, Windows1252RunsOfHighTextsMatchTheCellDecoder) {
  const TextDecoder encoding = resolve_encoding("WINDOWS-1252");
  for (const std::uint32_t w :
       {1u, 2u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 63u, 64u, 65u}) {
    const std::vector<std::string> texts = sastest::windows1252_cell_texts(w);
    for (const bool last : {false, true}) {
      // The text column, and 16 bytes of 0xE9 before or after it; when last, 16 bytes of 0xC3
      // follow it in the row.
      const std::vector<Column> columns =
          last ? std::vector<Column>{{"e", 16, LogicalType::String},
                                     {"t", w, LogicalType::String},
                                     {"x", 16, LogicalType::String}}
               : std::vector<Column>{{"t", w, LogicalType::String}, {"e", 16, LogicalType::String}};
      std::vector<Row> rows;
      std::vector<std::string> cells;  // the text column's cells, padded
      for (std::size_t t = 0; t < texts.size(); ++t) {
        for (const std::string& text : {std::string(w, '\xE9'), texts[t].substr(0, w)}) {
          std::string cell = text;
          cell.resize(w, t % 2 == 0 ? ' ' : '\0');
          cells.push_back(cell);
          const std::string row = last ? std::string(16, '\xE9') + cell + std::string(16, '\xC3')
                                       : cell + std::string(16, '\xE9');
          rows.emplace_back(row.begin(), row.end());
        }
      }
      std::string e_utf8;
      for (int k = 0; k < 16; ++k) e_utf8 += "\xC3\xA9";
      FixtureOptions options;
      options.encoding = "WINDOWS-1252";
      options.rows_per_page = 4032 / static_cast<std::uint32_t>(rows[0].size());
      const Dataset dataset = make_dataset("high_1252", columns, rows, options);
      for (const bool strict : {false, true}) {
        for (const bool skip_repair : {false, true}) {
          SCOPED_TRACE(testing::Message() << "width " << w << " last " << last << " strict "
                                          << strict << " skip_repair " << skip_repair);
          const StringStrategy strategy =
              strict ? StringStrategy::StrictEncoding : StringStrategy::LossyEncoding;
          std::vector<std::string> expected;
          for (const std::string& cell : cells) {
            const Row whole(cell.begin(), cell.end());
            const auto text = trim_trailing_pad(std::span(whole));
            std::string decoded;
            const TextOutcome outcome =
                decode_text_cell(strategy, encoding, skip_repair, text, decoded);
            ASSERT_NE(outcome, TextOutcome::Refused);
            expected.push_back(outcome == TextOutcome::Borrowed ? std::string(as_text(text))
                                                                : decoded);
          }
          ScanRequest request(dataset);
          request.batch_size = BatchSize::Rows{7};
          request.strict_strings = strict;
          request.skip_mojibake_repair = skip_repair;
          auto projection =
              build_projection({ColumnSelector::Name{"t"}, ColumnSelector::Name{"e"}}, dataset);
          ASSERT_TRUE(projection) << projection.error().display();
          request.projection = *projection;
          std::vector<std::string> got;
          std::vector<std::string> neighbours;
          auto visited = visit_batches(request, [&](const ColumnBatch& batch) {
            for (std::size_t r = 0; r < batch.num_rows; ++r) {
              got.emplace_back(batch.columns[0].text_at(r));
              neighbours.emplace_back(batch.columns[1].text_at(r));
            }
            return VisitFlow::Continue;
          });
          ASSERT_TRUE(visited) << visited.error().display();
          EXPECT_EQ(got, expected);
          EXPECT_EQ(neighbours, std::vector<std::string>(got.size(), e_utf8));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BatchVisitLatin1, testing::ValuesIn(sastest::kLatin1CellKernels),
                         sastest::latin1_kernel_name);

TEST(BatchVisit, RefusalsComeBeforeAnyBatch) {
  const std::vector<Column> wide = {{"w", 9, LogicalType::Float}};
  struct Case {
    const char* what;
    Dataset dataset;
    DecodeMode mode;
    std::string error;
  };
  FixtureOptions buffered;
  buffered.mapped = false;
  Dataset gone = make_dataset("gone", kOneNumber, numbered_rows(2), buffered);
  std::filesystem::remove(std::get<DataSource::File>(gone.source->source).path);
  // The declared row length is longer than the rows the page holds.
  Dataset short_rows = make_dataset("short", kOneNumber, numbered_rows(2));
  {
    auto layout = std::make_shared<DatasetLayout>(*short_rows.layout);
    layout->columns[0].width = 8;
    layout->columns.push_back(layout->columns[0]);
    layout->columns[1].offset = 4;  // ends at 12, past the 8-byte row
    short_rows.layout = layout;
  }
  const Case cases[] = {
      {"raw mode, before opening", gone, DecodeMode::Raw,
       "unsupported: visit_batches does not support DecodeMode::Raw"},
      {"wide numeric", make_dataset("wide_typed", wide, {Row(9, 0)}), DecodeMode::Typed,
       std::string("unsupported: ") + kNumericCellTooWide},
      {"wide numeric lossless", make_dataset("wide_lossless", wide, {Row(9, 0)}),
       DecodeMode::TypedLossless, std::string("unsupported: ") + kNumericCellTooWide},
      {"short row", short_rows, DecodeMode::Typed, "unsupported: column slice exceeds row bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanRequest request(c.dataset);
    request.decode_mode = c.mode;
    Collector seen;
    std::uint64_t observed = 0;
    auto observer = [&](std::uint64_t, std::span<const std::uint8_t>) { ++observed; };
    auto stats = visit_batches(request, seen, RawRowVisitor(observer));
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().display(), c.error);
    EXPECT_TRUE(seen.batches.empty());
    // Only the short row got as far as the observer.
    EXPECT_EQ(observed, std::string(c.what) == "short row" ? 1u : 0u);
  }
}

TEST(BatchVisit, NoRowsNoBatches) {
  ScanRequest request(make_dataset("empty", kOneNumber, {}));
  Collector seen;
  auto stats = visit_batches(request, seen);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_TRUE(seen.batches.empty());
  EXPECT_EQ(stats->decode_batches, 0u);
}

TEST(BatchVisit, StorageIsRecycledFromBatchToBatch) {
  ScanRequest request(make_dataset("recycle", kOneNumber, numbered_rows(12)));
  request.batch_size = BatchSize::Rows{4};
  std::vector<const void*> arrays;
  auto visitor = [&](const ColumnBatch& batch) {
    arrays.push_back(batch.columns[0].i64.data());
    return VisitFlow::Continue;
  };
  ASSERT_TRUE(visit_batches(request, visitor));
  ASSERT_EQ(arrays.size(), 3u);
  EXPECT_EQ(arrays[0], arrays[1]);
  EXPECT_EQ(arrays[1], arrays[2]);
}

// ---------------------------------------------------------------------------------------------
// Plans.

TEST(BatchPlan, FamiliesAndTypes) {
  const std::vector<Column> columns = {
      {"f8", 8, LogicalType::Float},   {"i8", 8, LogicalType::Integer},
      {"i4", 4, LogicalType::Integer}, {"i5", 5, LogicalType::Integer},
      {"d3", 3, LogicalType::Date},    {"s1", 1, LogicalType::String},
      {"s5", 5, LogicalType::String},  {"b2", 2, LogicalType::Bytes},
      {"f0", 0, LogicalType::Float},
  };
  struct Case {
    const char* what;
    DecodeMode mode;
    bool typed_dates;
    std::string types;
    // The families, each in plan order: staged, the other numbers, bytes, texts.
    std::string families;
  };
  const Case cases[] = {
      {"typed", DecodeMode::Typed, true, "f64 i64 i32 i64 date utf8 utf8 raw-bytes f64",
       "f8 i8 | i4 i5 d3 f0 | b2 | s1 s5"},
      {"typed, dates as numbers", DecodeMode::Typed, false,
       "f64 i64 i32 i64 f64 utf8 utf8 raw-bytes f64", "f8 i8 d3 | i4 i5 f0 | b2 | s1 s5"},
      {"lossless", DecodeMode::TypedLossless, true,
       "f64 f64 f64 f64 f64 raw-bytes raw-bytes raw-bytes f64",
       "f8 i8 i4 i5 d3 | f0 | s1 s5 b2 | "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanRequest request(make_dataset("steps", columns, {}));
    request.decode_mode = c.mode;
    request.typed_dates = c.typed_dates;
    auto plan = compile_batch_plan(request);
    ASSERT_TRUE(plan) << plan.error().display();
    std::string types;
    for (const PlannedColumn& column : plan->row_plan.columns) {
      types += (types.empty() ? "" : " ") + std::string(batch_column_type_name(column.type));
    }
    auto names = [&](const std::vector<PlannedColumn>& steps) {
      std::string out;
      for (const PlannedColumn& step : steps) {
        out += (out.empty() ? "" : " ") + columns[step.index].name;
      }
      return out;
    };
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(names(plan->staged) + " | " + names(plan->numbers) + " | " + names(plan->bytes) +
                  " | " + names(plan->texts),
              c.families);
  }
}

TEST(BatchPlan, CapacityIsCappedByTheRowsThatCanArrive) {
  struct Case {
    const char* what;
    std::uint64_t declared_rows;
    std::size_t real_rows;
    BatchSize size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
    std::optional<std::uint64_t> limit;
    std::uint64_t batch_size;
    std::uint64_t capacity;
  };
  const std::uint64_t huge = std::uint64_t{1} << 60;
  const Case cases[] = {
      {"batch below rows", 0, 10, BatchSize::Rows{4}, {}, {}, 4, 4},
      {"rows below batch", 0, 10, BatchSize::Rows{100}, {}, {}, 100, 10},
      {"window", 0, 10, BatchSize::Rows{100}, {{2, 5}}, {}, 100, 3},
      {"window start past end", 0, 10, BatchSize::Rows{100}, {{20, 5}}, {}, 100, 1},
      {"limit", 0, 10, BatchSize::Rows{100}, {}, 6, 100, 6},
      {"nothing to scan is 1", 0, 0, BatchSize::Rows{100}, {}, {}, 100, 1},
      // A file that claims 2^60 rows and asks for batches that big reserves for its real rows.
      {"declared rows are a claim", huge, 10, BatchSize::Rows{huge}, {}, {}, huge, 10},
      {"default batch of a hostile file", huge, 10, BatchSize::Default{}, {}, {}, huge, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureOptions options;
    options.declared_rows = c.declared_rows;
    options.mix_page_rows = huge;
    const std::vector<Column> columns = {{"n", 8, LogicalType::Integer},
                                         {"s", 200, LogicalType::String}};
    std::vector<Row> rows(c.real_rows, Row(208, ' '));
    options.rows_per_page = 10;
    ScanRequest request(make_dataset("capacity", columns, rows, options));
    request.batch_size = c.size;
    request.row_range = c.window;
    request.limit = c.limit;
    auto plan = compile_batch_plan(request);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->batch_size, c.batch_size);
    EXPECT_EQ(plan->capacity, c.capacity);
    const BatchVisitState state = new_batch_visit_state(*plan);
    EXPECT_GE(state.pending.builders[0].arrays.f64.capacity(), c.capacity);
    EXPECT_LE(state.pending.builders[1].arrays.data.capacity(), c.capacity * 200);
  }
  // Reservations stay bounded whatever the capacity asks for; builders still grow.
  ColumnBuilder b = new_column_builder(BatchColumnType::Utf8, huge, 1u << 30, false);
  EXPECT_LE(b.arrays.data.capacity(), std::size_t{16} << 20);
  EXPECT_LE(b.arrays.offsets.capacity() * 4, std::size_t{16} << 20);
  ColumnBuilder small = new_column_builder(BatchColumnType::I32, 2, 4, false);
  for (int i = 0; i < 100; ++i) push_number(small, ValueRef::int32(i), 0);
  EXPECT_EQ(small.size(), 100u);
}

// ---------------------------------------------------------------------------------------------
// Builders.

std::string render_builder(ColumnBuilder b) {
  BatchVisitState state;
  state.pending.builders.push_back(std::move(b));
  state.pending.rows_in_batch = state.pending.builders[0].size();
  FinishedBatch done = finish_staged_numeric_columns(state);
  EXPECT_TRUE(state.pending.builders.empty());
  std::vector<BatchColumn> views;
  finish_batch(done.columns, views);
  return render(views.at(0));
}

// Numbers of narrow columns in one batch: the validity comes with the first missing value, and a
// value that the column's integer type cannot hold makes it "f64" for the rest of the batch.
TEST(ColumnBuilders, ValidityAndWidening) {
  struct Case {
    const char* what;
    std::uint32_t width;
    LogicalType type;
    std::vector<double> values;  // NaN: missing
    std::string expected;
  };
  const Case cases[] = {
      {"i32 with missing values and widening",
       4,
       LogicalType::Integer,
       {1, 2, kNaN, 2147483648.0, 4, kNaN},
       "f64? [1, 2, ~0, 2147483648, 4, ~0]"},
      {"i32 fits",
       4,
       LogicalType::Integer,
       {1, -2147483648.0, 1048575},
       "i32 [1, -2147483648, 1048575]"},
      {"i32 fraction", 4, LogicalType::Integer, {1, 2.5}, "f64 [1, 2.5]"},
      {"i32 -0 widened", 4, LogicalType::Integer, {0.5, -0.0}, "f64 [0.5, -0]"},
      {"i64 2^63 is not integral",
       6,
       LogicalType::Integer,
       {1, kTwo63},
       "f64 [1, 9223372036854775808]"},
      {"i64 -2^63", 6, LogicalType::Integer, {-kTwo63, kNaN}, "i64? [-9223372036854775808, ~0]"},
      {"date out of i32", 6, LogicalType::Date, {kNaN, 4294967296.0}, "f64? [~0, 4294967296]"},
      {"datetime", 6, LogicalType::DateTime, {60, kNaN}, "datetime? [60, ~0]"},
      {"time infinity", 6, LogicalType::Time, {5, kInf}, "f64 [5, inf]"},
      {"f64", 6, LogicalType::Float, {0.5, kNaN}, "f64? [0.5, ~0]"},
      {"width 0", 0, LogicalType::Date, {0, 0}, "date? [~0, ~0]"},
      {"width 0 integer", 0, LogicalType::Integer, {0}, "i32? [~0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> rows;
    // A one-byte text after the number, so that rows are never empty.
    for (double v : c.values) rows.push_back(RowBuilder(false).num(v, c.width).str("", 1).take());
    ScanRequest request(
        make_dataset("widening", {{"n", c.width, c.type}, {"pad", 1, LogicalType::String}}, rows));
    request.batch_size = BatchSize::Rows{100};
    Collector seen;
    ASSERT_TRUE(visit_batches(request, seen));
    ASSERT_EQ(seen.batches.size(), 1u);
    EXPECT_EQ(seen.batches[0].columns.at(0), c.expected);
  }
}

TEST(ColumnBuilders, StagedColumnsNarrowOncePerBatch) {
  using T = BatchColumnType;
  struct Case {
    const char* what;
    BatchColumnType target;
    std::vector<double> values;  // NaN: missing
    std::string expected;
  };
  const Case cases[] = {
      {"integer with a missing", T::I64, {1, kNaN, 3}, "i64? [1, ~0, 3]"},
      {"integer with a fraction", T::I64, {1, kNaN, 1.5}, "f64? [1, ~0, 1.5]"},
      {"integer 2^63", T::I64, {kTwo63}, "f64 [9223372036854775808]"},
      {"integer -2^63", T::I64, {-kTwo63}, "i64 [-9223372036854775808]"},
      {"integer infinity", T::I64, {1, kInf}, "f64 [1, inf]"},
      {"date fits", T::Date, {-2147483648.0, 0, 2147483647.0}, "date [-2147483648, 0, 2147483647]"},
      {"date 2^32 days", T::Date, {1, 4294967296.0}, "f64 [1, 4294967296]"},
      {"datetime", T::DateTime, {kNaN, 1e12}, "datetime? [~0, 1000000000000]"},
      {"time fraction", T::Time, {0.5}, "f64 [0.5]"},
      {"plain integral stays f64", T::F64, {1, 2}, "f64 [1, 2]"},
      {"plain with missing", T::F64, {kNaN, -0.0, kInf}, "f64? [~0, -0, inf]"},
      {"no rows", T::I64, {}, "i64 []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ColumnBuilder b = new_column_builder(c.target, 4, 8, true);
    // What the staged row loop does with each cell.
    for (double v : c.values) b.arrays.f64.push_back(v);
    EXPECT_EQ(render_builder(std::move(b)), c.expected);
  }
}

// A staged column narrows to the type it was built for exactly when each of its values alone
// would, and then holds what each value alone gives, wherever the value lies among others.
TEST(ColumnBuilders, StagedColumnsNarrowAsTheirValuesAlone) {
  using T = BatchColumnType;
  const double edges[] = {0.0,
                          -0.0,
                          -1.0,
                          0.5,
                          -2.5,
                          kNaN,
                          kInf,
                          -kInf,
                          2147483647.0,
                          2147483648.0,
                          -2147483648.0,
                          -2147483649.0,
                          1125899906842623.75,  // 2^50 - 0.25
                          2251799813685247.0,   // 2^51 - 1
                          2251799813685247.5,
                          -2251799813685248.0,  // -2^51
                          4503599627370495.5,   // 2^52 - 0.5
                          4503599627370497.0,
                          kTwo63,
                          -kTwo63,
                          1e300};
  const double others[] = {3, -7, 11, 0, 5, -2, 9};
  struct Finished {
    T type;
    ColumnArrays arrays;
  };
  auto finish = [](T type, std::span<const double> values) {
    ColumnBuilder b = new_column_builder(type, values.size(), 8, true);
    for (double v : values) b.arrays.f64.push_back(v);
    const T finished = finish_staged_column(b);
    return Finished{finished, std::move(b.arrays)};
  };
  auto integer_at = [](const Finished& f, std::size_t k) -> std::int64_t {
    return f.type == T::Date ? f.arrays.i32[k] : f.arrays.i64[k];
  };
  for (T type : {T::I64, T::Date, T::DateTime}) {
    for (double e : edges) {
      const Finished alone = finish(type, std::span<const double>(&e, 1));
      for (std::size_t at = 0; at < std::size(others); ++at) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(type) << " " << e << " at " << at);
        std::vector<double> values(std::begin(others), std::end(others));
        values[at] = e;
        const Finished column = finish(type, values);
        ASSERT_EQ(column.type, alone.type);
        EXPECT_EQ(column.arrays.has_validity, alone.arrays.has_validity);
        if (column.type == T::F64) continue;
        for (std::size_t k = 0; k < values.size(); ++k) {
          if (k == at) {
            EXPECT_EQ(integer_at(column, k), integer_at(alone, 0));
          } else {
            EXPECT_EQ(integer_at(column, k), static_cast<std::int64_t>(others[k]));
          }
          if (column.arrays.has_validity) {
            EXPECT_EQ(column.arrays.validity[k], k == at ? alone.arrays.validity[0] : 1);
          }
        }
      }
    }
  }
}

TEST(ColumnBuilders, StagedMissingValuesAreFoundInBlocksOfEight) {
  const std::uint64_t nan = 0x7FF0000000000001ULL;
  const std::uint64_t other_nan = 0xFFF8000000000000ULL;
  const std::uint64_t inf = std::bit_cast<std::uint64_t>(kInf);
  auto finished = [](const std::vector<std::uint64_t>& bits) {
    ColumnBuilder b = new_column_builder(BatchColumnType::F64, bits.size(), 8, true);
    for (std::uint64_t v : bits) b.arrays.f64.push_back(std::bit_cast<double>(v));
    EXPECT_EQ(finish_staged_column(b), BatchColumnType::F64);
    return b.arrays;
  };
  EXPECT_FALSE(finished({}).has_validity);
  EXPECT_FALSE(finished(std::vector<std::uint64_t>(17, inf)).has_validity);
  for (std::size_t at : {0u, 1u, 2u, 5u, 6u, 7u, 8u, 15u, 16u, 18u}) {
    SCOPED_TRACE(at);
    std::vector<std::uint64_t> values(19);
    ColumnBuffer<double> doubles;
    for (std::size_t k = 0; k < values.size(); ++k) {
      doubles.push_back(k == at ? 0.0 : -1.5 * static_cast<double>(k));
      values[k] = std::bit_cast<std::uint64_t>(doubles.back());
    }
    values[at] = at % 2 ? nan : other_nan;
    ColumnBuffer<std::uint8_t> expected;
    expected.assign(19, 1);
    expected[at] = 0;
    const ColumnArrays arrays = finished(values);
    EXPECT_TRUE(arrays.has_validity);
    EXPECT_EQ(arrays.validity, expected);
    // Compared by bits: -0.0 stays -0.0, a missing value is +0.0.
    ASSERT_EQ(arrays.f64.size(), doubles.size());
    for (std::size_t k = 0; k < doubles.size(); ++k) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(arrays.f64[k]),
                std::bit_cast<std::uint64_t>(doubles[k]))
          << k;
    }
  }
}

TEST(ColumnBuilders, TextOffsetsAndMissingTexts) {
  ColumnBuilder b = new_column_builder(BatchColumnType::Utf8, 3, 2, false);
  EXPECT_EQ(b.arrays.offsets, (ColumnBuffer<std::uint32_t>{0}));
  const std::uint8_t ab[] = {'a', 'b'};
  ASSERT_TRUE(push_text(b, {}));
  ASSERT_TRUE(push_text(b, ab));
  ASSERT_TRUE(push_text(b, {}));
  EXPECT_EQ(b.arrays.offsets, (ColumnBuffer<std::uint32_t>{0, 0, 2, 2}));
  EXPECT_EQ(b.arrays.data.size(), 2u);
  EXPECT_FALSE(b.arrays.has_validity);
  push_missing(b);
  ASSERT_TRUE(push_text(b, ab));
  EXPECT_EQ(render_builder(b), "utf8? [\"\", \"ab\", \"\", ~\"\", \"ab\"]");
}

// A run of whole cells appended at once holds what the cells appended one by one hold, for
// every copy width; a column with validity is refused untouched.
TEST(ColumnBuilders, WholeCellRunsMatchCellByCell) {
  const std::uint8_t xy[] = {'x', 'y'};
  for (std::uint32_t width : {0u, 1u, 7u, 8u, 12u, 16u, 17u, 40u, 64u, 65u, 100u}) {
    SCOPED_TRACE(width);
    const std::size_t stride = width + 3;
    const std::size_t count = 5;
    Row cells(stride * count);
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<std::uint8_t>(k * 7);
    ColumnBuilder run = new_column_builder(BatchColumnType::RawBytes, 1, width, false);
    ColumnBuilder one = run;
    ASSERT_TRUE(push_text(run, xy));
    ASSERT_TRUE(push_text(one, xy));
    ASSERT_TRUE(push_whole_cells(run.arrays, cells.data(), stride, width, count));
    for (std::size_t k = 0; k < count; ++k) {
      ASSERT_TRUE(push_cell_text(one, {cells.data() + k * stride, width}, width));
    }
    EXPECT_EQ(run.arrays.offsets, one.arrays.offsets);
    EXPECT_EQ(run.arrays.data, one.arrays.data);
    EXPECT_FALSE(run.arrays.has_validity);

    push_missing(one);
    const ColumnArrays before = one.arrays;
    EXPECT_FALSE(push_whole_cells(one.arrays, cells.data(), stride, width, count));
    EXPECT_EQ(one.arrays.offsets, before.offsets);
    EXPECT_EQ(one.arrays.data, before.data);
  }
}

// ---------------------------------------------------------------------------------------------
// The per-row step.

TEST(AppendBatchRow, AShortRowFailsBeforeAnyBuilderIsTouched) {
  ScanRequest request(make_dataset("short_row", kOneNumber, {}));
  auto plan = compile_batch_plan(request);
  ASSERT_TRUE(plan) << plan.error().display();
  BatchVisitState state = new_batch_visit_state(*plan);
  auto appended = append_batch_row(state.plan, state.pending, 5, Row(7, 0));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().display(), "unsupported: column slice exceeds row bounds");
  EXPECT_EQ(state.pending.rows_in_batch, 0u);
  EXPECT_EQ(state.pending.first_row, 5u);
}

// Rows handed one at a time are held and appended as runs; a row that does not follow on (its
// index or its length differs) or that would pass kHeldRowBytes starts a new run, and the batch
// holds every row as if appended alone. So it does when the rows are written where the sink
// offers to hold them, with the room after each row scribbled over: room is offered for every
// row that is held without settling first, none for one that is not.
TEST(BatchRowSink, HeldRowsAreAppendedInRunsCutWhereTheyStopFollowingOn) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::size_t>> rows;  // (index, length)
  };
  constexpr std::size_t kBig = kHeldRowBytes / 3 + 1;
  const Case cases[] = {
      {"consecutive", {{0, 8}, {1, 8}, {2, 8}}},
      {"a gap in the indexes", {{0, 8}, {1, 8}, {5, 8}, {6, 8}}},
      {"longer rows", {{0, 8}, {1, 8}, {2, 12}, {3, 12}, {4, 8}}},
      {"held bytes", {{0, kBig}, {1, kBig}, {2, kBig}, {3, kBig}, {4, kBig}, {5, kBig}, {6, 8}}},
  };
  for (const auto& [c, in_room] : [&] {
         std::vector<std::pair<Case, bool>> all;
         for (const Case& c : cases) {
           for (bool in_room : {false, true}) all.emplace_back(c, in_room);
         }
         return all;
       }()) {
    SCOPED_TRACE(std::string(c.what) + (in_room ? ", in room" : ""));
    ScanRequest request(make_dataset("held_rows", kOneNumber, {}));
    request.batch_size = BatchSize::Rows{100};
    auto plan = compile_batch_plan(request);
    ASSERT_TRUE(plan) << plan.error().display();
    BatchVisitState state = new_batch_visit_state(*plan);
    Collector seen;
    auto call = [&seen](const ColumnBatch& batch) -> Result<VisitFlow> { return seen(batch); };
    const std::optional<RawRowVisitor> no_observer;
    BatchRowSink<false> sink(state, BatchVisitor(call), no_observer);
    std::string expected = "i64 [";
    std::size_t held_bytes = 0;  // held since the last run began
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      const auto [index, length] = c.rows[r];
      Row row = RowBuilder(false).num(static_cast<double>(index) * 10).take();
      row.resize(length, 0xEE);
      const bool follows = r > 0 && index == c.rows[r - 1].first + 1 &&
                           length == c.rows[r - 1].second && held_bytes + length <= kHeldRowBytes;
      held_bytes = follows ? held_bytes + length : length;
      std::span<const std::uint8_t> handed = row;
      if (in_room) {
        std::uint8_t* room = sink.row_room(index, static_cast<std::uint32_t>(length));
        ASSERT_EQ(room != nullptr, r == 0 || follows) << r;
        if (room != nullptr) {
          std::copy(row.begin(), row.end(), room);
          std::fill_n(room + length, kExpandReadsPast, 0xC4);
          handed = {room, length};
        }
      }
      auto flow = sink(index, handed);
      ASSERT_TRUE(flow) << flow.error().display();
      EXPECT_EQ(*flow, VisitFlow::Continue);
      expected += (index == c.rows.front().first ? "" : ", ") + std::to_string(index * 10);
    }
    ASSERT_TRUE(sink.settle());
    EXPECT_EQ(state.pending.rows_in_batch, c.rows.size());
    ASSERT_TRUE(finish_last_batch(state, BatchVisitor(call)));
    ASSERT_EQ(seen.batches.size(), 1u);
    EXPECT_EQ(seen.batches[0].first_row, c.rows.front().first);
    EXPECT_EQ(seen.batches[0].columns.at(0), expected + "]");
  }
}

// A run of rows appended at once (column by column, the families interleaved in the row) holds
// what its rows appended one by one hold, and fails as they fail: short and long runs, after rows
// already in the batch, in two parts (the second finds its room made by the first), with a text
// that is not UTF-8 in the run's first, a middle or its last row.
TEST(AppendBatchRow, RunsMatchTheirRowsOneByOne) {
  const std::vector<Column> columns = {
      {"a", 10, LogicalType::String}, {"x", 8, LogicalType::Float},  {"i", 3, LogicalType::Integer},
      {"d", 8, LogicalType::Date},    {"f", 5, LogicalType::Float},  {"b", 20, LogicalType::String},
      {"t", 3, LogicalType::String},  {"n", 7, LogicalType::Integer}};
  constexpr std::uint32_t kRowLen = 64;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  auto make_row = [](std::size_t i, std::size_t broken) {
    const bool gap = i % 7 == 3;
    const double v = gap ? kNaN : static_cast<double>(i % 100) + (i == 150 ? 0.5 : 0.0);
    std::string a = "r" + std::to_string(i);
    std::string b = i % 5 == 0 ? "" : std::string(i % 18, 'q') + "é";
    if (i == broken) b = "\xFF" + b.substr(0, 19);
    return RowBuilder(false)
        .str(a, 10)
        .num(v)
        .num(gap ? kNaN : static_cast<double>(i), 3)
        .num(static_cast<double>(i) * 3)
        .num(v, 5)
        .str(b, 20)
        .str(i % 3 == 0 ? "" : "xy", 3)
        .num(static_cast<double>(i) - 7, 7)
        .take();
  };
  struct Case {
    std::size_t lead;   // rows appended one by one first
    std::size_t count;  // rows of the run
    std::size_t broken;
    std::size_t split =
        0;  // when not 0, the run is appended as its first `split` rows, then the rest
  };
  const Case cases[] = {
      {0, 1, kNone}, {0, 300, kNone}, {3, 300, kNone}, {0, 300, kNone, 290},
      {0, 300, 0},   {3, 300, 151},   {0, 300, 299},   {3, 300, 298, 290},
  };
  for (const Case& c : cases) {
    for (DecodeMode mode : {DecodeMode::Typed, DecodeMode::TypedLossless}) {
      SCOPED_TRACE(std::to_string(c.lead) + " + " + std::to_string(c.count) + " rows, split at " +
                   std::to_string(c.split) + ", broken " +
                   (c.broken == kNone ? std::string("none") : std::to_string(c.broken)) +
                   (mode == DecodeMode::Typed ? ", typed" : ", lossless"));
      std::vector<Row> rows;
      Row run;
      for (std::size_t i = 0; i < c.lead + c.count; ++i) {
        rows.push_back(make_row(i, c.broken));
        ASSERT_EQ(rows.back().size(), kRowLen);
        if (i >= c.lead) run.insert(run.end(), rows.back().begin(), rows.back().end());
      }
      ScanRequest request(make_dataset("runs", columns, {}));
      request.batch_size = BatchSize::Rows{10000};
      request.decode_mode = mode;
      request.strict_strings = true;
      auto plan = compile_batch_plan(request);
      ASSERT_TRUE(plan) << plan.error().display();
      // Both states take the lead rows one by one; `whole` then takes the run at once.
      BatchVisitState one_by_one = new_batch_visit_state(*plan);
      BatchVisitState whole = new_batch_visit_state(*plan);
      for (std::size_t i = 0; i < c.lead; ++i) {
        ASSERT_TRUE(append_batch_row(one_by_one.plan, one_by_one.pending, i, rows[i]));
        ASSERT_TRUE(append_batch_row(whole.plan, whole.pending, i, rows[i]));
      }
      std::string expected_error;
      for (std::size_t i = c.lead; i < rows.size() && expected_error.empty(); ++i) {
        auto appended = append_batch_row(one_by_one.plan, one_by_one.pending, i, rows[i]);
        if (!appended) expected_error = appended.error().display();
      }
      const std::size_t first_part = c.split != 0 ? c.split : c.count;
      auto appended = append_batch_rows<false>(whole.plan, whole.pending, c.lead, run.data(),
                                               kRowLen, first_part);
      if (appended && first_part < c.count) {
        appended = append_batch_rows<false>(whole.plan, whole.pending, c.lead + first_part,
                                            run.data() + first_part * kRowLen, kRowLen,
                                            c.count - first_part);
      }
      EXPECT_EQ(c.broken != kNone && mode == DecodeMode::Typed, !expected_error.empty());
      if (!expected_error.empty()) {
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().display(), expected_error);
        continue;
      }
      ASSERT_TRUE(appended) << appended.error().display();
      Collector from_rows;
      Collector from_run;
      auto to_rows = [&](const ColumnBatch& batch) -> Result<VisitFlow> {
        return from_rows(batch);
      };
      auto to_run = [&](const ColumnBatch& batch) -> Result<VisitFlow> { return from_run(batch); };
      ASSERT_TRUE(finish_last_batch(one_by_one, BatchVisitor(to_rows)));
      ASSERT_TRUE(finish_last_batch(whole, BatchVisitor(to_run)));
      ASSERT_EQ(from_run.batches.size(), 1u);
      EXPECT_EQ(from_run.batches[0].first_row, 0u);
      EXPECT_EQ(from_run.batches[0].num_rows, c.lead + c.count);
      EXPECT_EQ(from_run.batches[0].columns, from_rows.batches.at(0).columns);
    }
  }
}

// An "f64" column marked as it is copied writes its validity bytes from its batch's first missing
// value on (the rows before it then marked present), and from the start of a batch after one that
// held a missing value: batches of runs, of a run and single rows, with no missing value, one in
// a middle batch only (within a run, at a run's first row, in a single row), or one in every
// batch, hold what their rows appended one by one hold.
TEST(AppendBatchRow, MarkedColumnsMatchTheirRowsOneByOne) {
  const std::vector<Column> columns = {
      {"x", 8, LogicalType::Float}, {"n", 5, LogicalType::Float}, {"i", 8, LogicalType::Integer}};
  constexpr std::uint32_t kRowLen = 21;
  constexpr std::size_t kBatch = 8;
  constexpr std::size_t kBatches = 3;
  struct Case {
    const char* what;
    std::vector<std::size_t> steps;  // a batch's parts: a run of that many rows, or 0 for one row
    std::vector<std::size_t> missing;
  };
  const std::vector<std::size_t> two_runs = {4, 4};
  const std::vector<std::size_t> run_and_rows = {5, 0, 0, 0};
  const Case cases[] = {
      {"none", two_runs, {}},
      {"within a run of the middle batch", two_runs, {10}},
      {"at a run's first row", two_runs, {12}},
      {"at the first row of a batch", two_runs, {8}},
      {"in a single row after a run", run_and_rows, {14}},
      {"in a run before single rows", run_and_rows, {9, 22}},
      {"in every batch", run_and_rows, {1, 7, 15, 16}},
  };
  for (const Case& c : cases) {
    for (DecodeMode mode : {DecodeMode::Typed, DecodeMode::TypedLossless}) {
      SCOPED_TRACE(std::string(c.what) + (mode == DecodeMode::Typed ? ", typed" : ", lossless"));
      std::vector<Row> rows;
      for (std::size_t i = 0; i < kBatch * kBatches; ++i) {
        const bool gap = std::ranges::count(c.missing, i) > 0;
        const double v = gap ? kNaN : static_cast<double>(i) + 0.25;
        rows.push_back(
            RowBuilder(false).num(v).num(v, 5).num(gap ? kNaN : static_cast<double>(i)).take());
      }
      ScanRequest request(make_dataset("marked", columns, {}));
      request.batch_size = BatchSize::Rows{kBatch};
      request.decode_mode = mode;
      auto plan = compile_batch_plan(request);
      ASSERT_TRUE(plan) << plan.error().display();
      BatchVisitState one_by_one = new_batch_visit_state(*plan);
      BatchVisitState in_parts = new_batch_visit_state(*plan);
      Collector from_rows;
      Collector from_parts;
      auto to_rows = [&](const ColumnBatch& batch) -> Result<VisitFlow> {
        return from_rows(batch);
      };
      auto to_parts = [&](const ColumnBatch& batch) -> Result<VisitFlow> {
        return from_parts(batch);
      };
      for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(append_batch_row(one_by_one.plan, one_by_one.pending, i, rows[i]));
        if (one_by_one.pending.rows_in_batch == kBatch) {
          ASSERT_TRUE(hand_over_batch(one_by_one, BatchVisitor(to_rows)));
        }
      }
      std::size_t i = 0;
      for (std::size_t b = 0; b < kBatches; ++b) {
        for (const std::size_t step : c.steps) {
          const std::size_t n = std::max<std::size_t>(step, 1);
          Row run;
          for (std::size_t k = i; k < i + n; ++k)
            run.insert(run.end(), rows[k].begin(), rows[k].end());
          auto appended = step == 0 ? append_batch_row(in_parts.plan, in_parts.pending, i, run)
                                    : append_batch_rows<false>(in_parts.plan, in_parts.pending, i,
                                                               run.data(), kRowLen, n);
          ASSERT_TRUE(appended) << appended.error().display();
          i += n;
        }
        ASSERT_EQ(in_parts.pending.rows_in_batch, kBatch);
        ASSERT_TRUE(hand_over_batch(in_parts, BatchVisitor(to_parts)));
      }
      ASSERT_EQ(from_parts.batches.size(), kBatches);
      ASSERT_EQ(from_rows.batches.size(), kBatches);
      for (std::size_t b = 0; b < kBatches; ++b) {
        EXPECT_EQ(from_parts.batches[b].columns, from_rows.batches[b].columns) << b;
      }
    }
  }
}

TEST(AppendBatchRow, NarrowIntegersWidenWithinTheirBatchOnly) {
  // An integer column of width 3 holding 1.0 and 2.5 finishes as f64; the next batch is i32.
  // A cell at the start or the end of a row is read byte by byte, the others as a word.
  const std::vector<Column> columns = {{"n", 3, LogicalType::Integer},
                                       {"pad", 9, LogicalType::String},
                                       {"m", 3, LogicalType::Integer}};
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big" : "little");
    std::vector<Row> rows;
    for (double v : {1.0, 2.5, 3.0, 4.0}) {
      rows.push_back(RowBuilder(big_endian).num(v, 3).str("", 9).num(-v, 3).take());
    }
    FixtureOptions options;
    options.big_endian = big_endian;
    ScanRequest request(make_dataset("narrow", columns, rows, options));
    request.batch_size = BatchSize::Rows{2};
    Collector seen;
    ASSERT_TRUE(visit_batches(request, seen));
    ASSERT_EQ(seen.batches.size(), 2u);
    EXPECT_EQ(seen.batches[0].columns[0], "f64 [1, 2.5]");
    EXPECT_EQ(seen.batches[0].columns[2], "f64 [-1, -2.5]");
    EXPECT_EQ(seen.batches[1].columns[0], "i32 [3, 4]");
    EXPECT_EQ(seen.batches[1].columns[2], "i32 [-3, -4]");
  }
}

}  // namespace
}  // namespace sas7bdat
