#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "dataset.h"
#include "scan/numeric.h"
#include "scan/row_decode.h"
#include "support/counting_new.h"
#include "support/row_builder.h"
#include "support/sas_compress.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace sas7bdat {
namespace {

struct Column {
  std::string name;
  std::uint32_t width;
  LogicalType type;
};

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

using sastest::RowBuilder;

struct FixtureOptions {
  bool big_endian = false;
  bool mapped = true;
  std::string encoding = "UTF-8";
  std::uint32_t rows_per_page = 3;
};

// A data set of contiguous rows written to a file: a 1024-byte header, then pages of 4096
// bytes whose rows start at byte 64. Opened mapped or for positioned reads.
Dataset make_dataset(const std::string& name, const std::vector<Column>& columns,
                     const std::vector<std::vector<std::uint8_t>>& rows,
                     const FixtureOptions& options) {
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
  layout->header_size = kHeader;
  layout->page_size = kPage;
  layout->row_len = offset;
  layout->row_count = rows.size();
  layout->big_endian = options.big_endian;

  auto plan = std::make_shared<PagePlan>();
  std::vector<std::uint8_t> file(kHeader, 0);
  for (std::size_t first = 0; first < rows.size(); first += options.rows_per_page) {
    const std::size_t count = std::min<std::size_t>(options.rows_per_page, rows.size() - first);
    std::vector<std::uint8_t> page(kPage, 0);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(rows[first + i].size(), offset);
      std::copy(rows[first + i].begin(), rows[first + i].end(),
                page.begin() + kDataStart + i * offset);
    }
    PageRowProducer producer;
    producer.page_index = plan->producers.size();
    producer.first_row = first;
    producer.row_count = static_cast<std::uint32_t>(count);
    producer.data_start = kDataStart;
    producer.kind = RowProducerKind::Contiguous;
    plan->producers.push_back(producer);
    plan->planned_rows += count;
    file.insert(file.end(), page.begin(), page.end());
  }
  layout->page_count = plan->producers.size();

  const auto path = (sastest::scratch_dir("visit_rows_" + name) / "data.sas7bdat").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  auto metadata = std::make_shared<DatasetMetadata>();
  metadata->encoding = options.encoding;
  metadata->row_count = rows.size();
  metadata->page_count = layout->page_count;
  metadata->page_size = kPage;
  metadata->row_len = offset;
  metadata->big_endian = options.big_endian;

  auto source = std::make_shared<DataSource>();
  if (options.mapped) {
    auto opened = File::open(path);
    EXPECT_TRUE(opened);
    auto mapping = Mapping::map(*opened);
    EXPECT_TRUE(mapping);
    source->source = DataSource::Mapped{mapping};
  } else {
    source->source = DataSource::File{path};
  }
  return Dataset{source, metadata, layout, plan};
}

// The rows a visitor saw, as debug forms.
std::vector<std::string> debug_rows(std::span<const ValueRef> values) {
  std::vector<std::string> out;
  for (const ValueRef& v : values) out.push_back(debug_string(v));
  return out;
}

const std::vector<Column> kMixedColumns = {{"x", 8, LogicalType::Float},
                                           {"day", 8, LogicalType::Date},
                                           {"n", 3, LogicalType::Integer},
                                           {"at", 8, LogicalType::DateTime},
                                           {"s", 6, LogicalType::String}};

std::vector<std::vector<std::uint8_t>> mixed_rows(bool big_endian) {
  std::vector<std::vector<std::uint8_t>> rows;
  rows.push_back(RowBuilder(big_endian).num(1.5).num(21915).num(7, 3).num(60).str("ab", 6).take());
  rows.push_back(
      RowBuilder(big_endian).num(kMissing).num(0.5).num(-2, 3).num(kMissing).str("", 6).take());
  rows.push_back(RowBuilder(big_endian)
                     .num(1e10)
                     .num(kMissing)
                     .num(kMissing, 3)
                     .num(2.5)
                     .str("\xC3\xA9", 6)
                     .take());
  rows.push_back(RowBuilder(big_endian).num(3).num(1).num(0, 3).num(0).str("  x", 6).take());
  return rows;
}

const std::vector<std::vector<std::string>> kMixedExpected = {
    {"Float64(1.5)", "Date(SasDate { days_since_sas_epoch: 21915 })", "Int32(7)",
     "DateTime(SasDateTime { seconds_since_sas_epoch: 60 })", "Str(\"ab\")"},
    {"Null", "Float64(0.5)", "Int32(-2)", "Null", "Str(\"\")"},
    {"Int64(10000000000)", "Null", "Null", "Float64(2.5)", "Str(\"\xC3\xA9\")"},
    {"Int64(3)", "Date(SasDate { days_since_sas_epoch: 1 })", "Int32(0)",
     "DateTime(SasDateTime { seconds_since_sas_epoch: 0 })", "Str(\"  x\")"},
};

TEST(VisitRows, DecodesEveryRowInBothByteOrdersMappedAndBuffered) {
  for (bool big_endian : {false, true}) {
    for (bool mapped : {true, false}) {
      const std::string what =
          std::string(big_endian ? "big" : "little") + (mapped ? "-mapped" : "-buffered");
      FixtureOptions options;
      options.big_endian = big_endian;
      options.mapped = mapped;
      ScanRequest request(make_dataset(what, kMixedColumns, mixed_rows(big_endian), options));
      std::vector<std::vector<std::string>> seen;
      std::vector<std::uint64_t> indices;
      auto stats = visit_rows(request, [&](std::uint64_t index, std::span<const ValueRef> values) {
        indices.push_back(index);
        seen.push_back(debug_rows(values));
        return VisitFlow::Continue;
      });
      ASSERT_TRUE(stats) << what << ": " << stats.error().display();
      EXPECT_EQ(seen, kMixedExpected) << what;
      EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1, 2, 3})) << what;
      EXPECT_EQ(stats->rows_emitted, 4u);
      EXPECT_EQ(stats->pages_seen, 2u);
    }
  }
}

// Numbers of every width from 1 to 8 bytes, in both byte orders and both typed modes, at the
// very start and the very end of a row (where fewer than 8 row bytes lie on one side of the
// cell) and in between: the visit, which may read a narrow cell as a word of the row, gives what
// the cell's own bytes give.
TEST(VisitRows, NarrowNumbersAtRowEdgesDecodeLikeSingleCells) {
  const double values[] = {1234.0, -2.5, 21915.0, 0.1, kMissing, 1e300};
  for (std::uint32_t width = 1; width <= 8; ++width) {
    for (bool big_endian : {false, true}) {
      const std::vector<Column> columns = {{"a", width, LogicalType::Integer},
                                           {"d", width, LogicalType::Date},
                                           {"s", 2, LogicalType::String},
                                           {"z", width, LogicalType::Float}};
      std::vector<std::vector<std::uint8_t>> rows;
      for (std::size_t i = 0; i < std::size(values); ++i) {
        rows.push_back(RowBuilder(big_endian)
                           .num(values[i], width)
                           .num(values[(i + 1) % std::size(values)], width)
                           .str("q", 2)
                           .num(values[(i + 2) % std::size(values)], width)
                           .take());
      }
      FixtureOptions options;
      options.big_endian = big_endian;
      const std::string what =
          "width " + std::to_string(width) + (big_endian ? " big-endian" : " little-endian");
      const Dataset dataset = make_dataset("narrow", columns, rows, options);
      // The value of the number cell at `at` of row `r`, from its own bytes only.
      auto number = [&](std::size_t r, std::size_t at, DecodeMode mode, bool date) {
        const std::uint8_t* cell = rows[r].data() + at;
        const std::uint64_t bits =
            big_endian ? numeric_bits<true>(cell, width) : numeric_bits<false>(cell, width);
        if (mode == DecodeMode::TypedLossless) return ValueRef::float64_bits(bits);
        return date ? classify_temporal<ValueRef::Kind::Date>(bits) : classify_number(bits, width);
      };
      for (DecodeMode mode : {DecodeMode::Typed, DecodeMode::TypedLossless}) {
        ScanRequest request(dataset);
        request.decode_mode = mode;
        std::vector<std::vector<std::string>> seen;
        std::vector<std::vector<std::string>> expected;
        auto stats = visit_rows(request, [&](std::uint64_t index, std::span<const ValueRef> row) {
          seen.push_back(debug_rows(row));
          const std::uint8_t* text = rows[index].data() + 2 * width;
          const ValueRef one_row[] = {
              number(index, 0, mode, false), number(index, width, mode, true),
              mode == DecodeMode::Typed ? ValueRef::str("q") : ValueRef::bytes({text, 2}),
              number(index, 2 * width + 2, mode, false)};
          expected.push_back(debug_rows(one_row));
          return VisitFlow::Continue;
        });
        ASSERT_TRUE(stats) << what << ": " << stats.error().display();
        EXPECT_EQ(seen.size(), rows.size()) << what;
        EXPECT_EQ(seen, expected) << what;
      }
    }
  }
}

TEST(VisitRows, ProjectionLosslessModeAndSingleByteEncoding) {
  // A windows-1252 data set: E9 is "é" (pooled), C3 A9 is the repaired "é", ASCII is lent.
  const std::vector<Column> columns = {{"s", 4, LogicalType::String}, {"x", 8, LogicalType::Float}};
  std::vector<std::vector<std::uint8_t>> rows;
  rows.push_back(RowBuilder(false).str("\xE9t\xE9", 4).num(kMissing).take());
  rows.push_back(RowBuilder(false).str("\xC3\xA9", 4).num(2).take());
  rows.push_back(RowBuilder(false).str("ok", 4).num(0.25).take());
  FixtureOptions options;
  options.encoding = "WINDOWS-1252";
  const Dataset dataset = make_dataset("cp1252", columns, rows, options);

  struct Case {
    const char* what;
    DecodeMode mode;
    bool project_x_then_s;
    std::vector<std::vector<std::string>> expected;
  };
  const std::uint64_t nan_bits = std::bit_cast<std::uint64_t>(kMissing);
  const std::string lossless_nan = debug_string(ValueRef::float64_bits(nan_bits));
  const std::vector<Case> cases = {
      {"typed",
       DecodeMode::Typed,
       false,
       {{"Str(\"\xC3\xA9t\xC3\xA9\")", "Null"},
        {"Str(\"\xC3\xA9\")", "Int64(2)"},
        {"Str(\"ok\")", "Float64(0.25)"}}},
      {"typed projection",
       DecodeMode::Typed,
       true,
       {{"Null", "Str(\"\xC3\xA9t\xC3\xA9\")"},
        {"Int64(2)", "Str(\"\xC3\xA9\")"},
        {"Float64(0.25)", "Str(\"ok\")"}}},
      {"lossless",
       DecodeMode::TypedLossless,
       false,
       {{"Bytes([233, 116, 233, 32])", lossless_nan},
        {"Bytes([195, 169, 32, 32])", "Float64(2.0)"},
        {"Bytes([111, 107, 32, 32])", "Float64(0.25)"}}},
  };
  for (const Case& c : cases) {
    ScanRequest request(dataset);
    request.decode_mode = c.mode;
    if (c.project_x_then_s) {
      Projection projection;
      projection.columns = std::make_shared<ProjectedColumns>(ProjectedColumns{
          {{1, 4, 8, 12, LogicalType::Float}, {0, 0, 4, 4, LogicalType::String}}, 12});
      projection.names =
          std::make_shared<std::vector<std::string>>(std::vector<std::string>{"x", "s"});
      request.projection = projection;
    }
    std::vector<std::vector<std::string>> seen;
    auto stats = visit_rows(request, [&](std::span<const ValueRef> values) {
      seen.push_back(debug_rows(values));
      return VisitFlow::Continue;
    });
    ASSERT_TRUE(stats) << c.what << ": " << stats.error().display();
    EXPECT_EQ(seen, c.expected) << c.what;
  }
}

// Data sets written in every word size and byte order, with rows on data pages, on a mix page
// or RLE/RDC-compressed, texts in UTF-8 or windows-1252, opened mapped and for positioned
// reads: every row decodes to the same values.
TEST(VisitRows, WrittenDataSetsDecodeAlikeInEveryLayoutStorageAndEncoding) {
  namespace st = sastest;
  const st::WordLayout layouts[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  struct Storage {
    st::RowStorage storage;
    const char* compression;
  };
  const Storage storages[] = {{st::RowStorage::DataPages, ""},
                              {st::RowStorage::MixPage, ""},
                              {st::RowStorage::Compressed, "SASYZCRL"},
                              {st::RowStorage::Compressed, "SASYZCR2"}};
  struct Charset {
    std::uint8_t code;
    std::string cafe;  // "café" in the data set's encoding
  };
  const Charset charsets[] = {{20, "caf\xC3\xA9"}, {62, "caf\xE9"}};
  constexpr int kRows = 60;

  // The values every reading must give, as debug forms.
  std::vector<std::vector<std::string>> expected;
  for (int i = 0; i < kRows; ++i) {
    expected.push_back({
        i % 2 ? debug_string(ValueRef::float64(i * 1.5))
              : "Int64(" + std::to_string(i * 3 / 2) + ")",
        i % 3 ? "Str(\"Ann\")" : "Str(\"caf\xC3\xA9\")",
        i % 7 ? debug_string(ValueRef::date({365 * i})) : "Null",
        i % 5 ? debug_string(ValueRef::date_time({1900000000 + i})) : "Null",
        i % 4 ? debug_string(ValueRef::time({60 * i})) : "Float64(3600.5)",
        "Int32(" + std::to_string(i % 7 - 3) + ")",
    });
  }

  for (const auto& layout : layouts) {
    for (const auto& storage : storages) {
      for (const auto& charset : charsets) {
        SCOPED_TRACE(testing::Message() << (layout.is_64_bit ? "64-bit " : "32-bit ")
                                        << (layout.big_endian ? "big-endian " : "little-endian ")
                                        << "storage " << static_cast<int>(storage.storage)
                                        << storage.compression << " charset " << int(charset.code));
        st::DatasetRecipe recipe;
        recipe.header.is_64_bit = layout.is_64_bit;
        recipe.header.big_endian = layout.big_endian;
        recipe.header.charset_code = charset.code;
        recipe.columns = {st::numeric("ID", "BEST12"),     st::string("NAME", 12),
                          st::numeric("BORN", "DATE9", 4), st::numeric("AT", "DATETIME20"),
                          st::numeric("T", "TIME8"),       st::numeric("SHORT", "", 3)};
        for (int i = 0; i < kRows; ++i) {
          recipe.rows.push_back({i * 1.5, i % 3 ? std::string("Ann") : charset.cafe,
                                 i % 7 ? 365.0 * i : st::sas_missing(),
                                 i % 5 ? 1.9e9 + i : st::sas_missing('Z'),
                                 i % 4 ? 60.0 * i : 3600.5, static_cast<double>(i % 7 - 3)});
        }
        recipe.storage = storage.storage;
        recipe.compression_text = storage.compression;
        if (std::string_view(storage.compression) == "SASYZCRL") {
          recipe.compressor = [](auto r) { return st::rle_compress(r); };
        } else if (std::string_view(storage.compression) == "SASYZCR2") {
          recipe.compressor = [](auto r) { return st::rdc_compress(r); };
        }
        const auto path = sastest::scratch_dir("visit_rows_written") / "data.sas7bdat";
        st::write_file(path, st::build_dataset(recipe));

        for (IoBackend backend : {IoBackend::Auto, IoBackend::BufferedOnly}) {
          auto dataset = open_dataset(path.string(), OpenOptions{backend});
          ASSERT_TRUE(dataset) << dataset.error().display();
          std::vector<std::vector<std::string>> seen;
          auto stats = visit_rows(ScanRequest(*dataset), [&](std::span<const ValueRef> values) {
            seen.push_back(debug_rows(values));
            return VisitFlow::Continue;
          });
          ASSERT_TRUE(stats) << stats.error().display();
          EXPECT_EQ(seen, expected) << io_backend_name(backend);
        }
      }
    }
  }
}

TEST(VisitRows, RawModeFailsBeforeOpeningAnything) {
  FixtureOptions options;
  options.mapped = false;
  Dataset dataset = make_dataset("raw", kMixedColumns, mixed_rows(false), options);
  auto source = std::make_shared<DataSource>();
  source->source = DataSource::File{"/nonexistent/never-opened.sas7bdat"};
  dataset.source = source;
  ScanRequest request(dataset);
  request.decode_mode = DecodeMode::Raw;
  bool called = false;
  auto stats = visit_rows(request, [&](std::span<const ValueRef>) {
    called = true;
    return VisitFlow::Continue;
  });
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(),
            "unsupported: visit_rows does not support DecodeMode::Raw; use visit_raw_rows "
            "instead");
  EXPECT_FALSE(called);
}

TEST(VisitRows, StopOnTheFirstRowEndsTheWalkWithoutAProgressCall) {
  ScanRequest request(make_dataset("stop", kMixedColumns, mixed_rows(false), {}));
  int progress_calls = 0;
  request.progress = make_progress_callback([&](const ScanProgress&) { ++progress_calls; });
  int rows = 0;
  auto stop = [&](std::span<const ValueRef>) -> Result<VisitFlow> {
    ++rows;
    return VisitFlow::Stop;
  };
  // Through the type-erased visitor, as a caller that keeps one compiled visit would.
  auto stats = visit_rows(request, RowVisitor(stop));
  ASSERT_TRUE(stats);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(stats->rows_emitted, 1u);
  EXPECT_EQ(stats->pages_seen, 1u);
  EXPECT_EQ(progress_calls, 0);
}

TEST(VisitRows, DecodeAndVisitorErrorsEndTheVisit) {
  const std::vector<Column> columns = {{"s", 2, LogicalType::String}};
  std::vector<std::vector<std::uint8_t>> rows;
  for (std::string_view s : {"ok", "\xC3\xA9", "\xC3(", "no"}) {
    rows.push_back(RowBuilder(false).str(s, 2).take());
  }
  const Dataset dataset = make_dataset("errors", columns, rows, {});

  // Strict strings: row 2 fails; the observer has seen it, the visitor has not.
  ScanRequest strict(dataset);
  strict.strict_strings = true;
  std::vector<std::uint64_t> observed;
  std::vector<std::string> visited;
  auto observer = [&](std::uint64_t index, std::span<const std::uint8_t>) {
    observed.push_back(index);
  };
  auto stats = visit_rows(
      strict,
      [&](std::span<const ValueRef> values) {
        visited.emplace_back(values[0].as_str());
        return VisitFlow::Continue;
      },
      RawRowVisitor(observer));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), "decode error: invalid UTF-8 in fixed-width string cell");
  EXPECT_EQ(observed, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(visited, (std::vector<std::string>{"ok", "\xC3\xA9"}));

  // The default lossy strategy decodes the same row; a visitor error is returned unchanged.
  ScanRequest lossy(dataset);
  visited.clear();
  stats = visit_rows(lossy, [&](std::span<const ValueRef> values) -> Result<VisitFlow> {
    visited.emplace_back(values[0].as_str());
    if (visited.size() == 3) return std::unexpected(ReaderError::corruption("visitor says no"));
    return VisitFlow::Continue;
  });
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), "corruption error: visitor says no");
  EXPECT_EQ(visited.back(), "\xEF\xBF\xBD(");
}

// The visits that hand rows to no one (decode_rows, visit_raw_rows without a visitor) count,
// observe and fail exactly as the visits with a visitor that keeps nothing.
TEST(VisitRows, VisitsWithoutAVisitorCountObserveAndFailAsVisitsWithOne) {
  const std::vector<Column> columns = {{"s", 2, LogicalType::String}};
  std::vector<std::vector<std::uint8_t>> rows;
  for (std::string_view s : {"ok", "\xC3\xA9", "\xC3(", "no"}) {
    rows.push_back(RowBuilder(false).str(s, 2).take());
  }
  const Dataset dataset = make_dataset("no-visitor", columns, rows, {});
  auto keep_nothing = [](std::span<const ValueRef>) { return VisitFlow::Continue; };

  // Lossy decoding reads every row; strict decoding fails at row 2, after its observer call.
  for (bool strict : {false, true}) {
    ScanRequest request(dataset);
    request.strict_strings = strict;
    std::vector<std::uint64_t> with_visitor, without_visitor;
    auto observe_with = [&](std::uint64_t index, std::span<const std::uint8_t>) {
      with_visitor.push_back(index);
    };
    auto observe_without = [&](std::uint64_t index, std::span<const std::uint8_t>) {
      without_visitor.push_back(index);
    };
    const auto visited = visit_rows(request, keep_nothing, RawRowVisitor(observe_with));
    const auto decoded = decode_rows(request, RawRowVisitor(observe_without));
    EXPECT_EQ(decoded, visited) << "strict " << strict;
    EXPECT_EQ(without_visitor, with_visitor) << "strict " << strict;
    EXPECT_EQ(without_visitor.size(), strict ? 3u : 4u);

    const auto walked = visit_raw_rows(request);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked, visit_raw_rows(request, [](std::uint64_t, std::span<const std::uint8_t>) {}));
    EXPECT_EQ(walked->rows_emitted, 4u);
  }

  ScanRequest raw(dataset);
  raw.decode_mode = DecodeMode::Raw;
  EXPECT_EQ(decode_rows(raw), visit_rows(raw, keep_nothing));
  EXPECT_FALSE(decode_rows(raw));
}

TEST(VisitRows, NumericColumnWiderThanEightBytesIsRefusedBeforeAnyRow) {
  const std::vector<Column> columns = {{"wide", 9, LogicalType::Float}};
  std::vector<std::vector<std::uint8_t>> rows = {std::vector<std::uint8_t>(9, 0x40)};
  ScanRequest request(make_dataset("wide", columns, rows, {}));
  bool observed = false;
  auto observer = [&](std::uint64_t, std::span<const std::uint8_t>) { observed = true; };
  auto stats = visit_rows(
      request, [](std::span<const ValueRef>) { return VisitFlow::Continue; },
      RawRowVisitor(observer));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), std::string("unsupported: ") + kNumericCellTooWide);
  EXPECT_FALSE(observed);
  // The same column read as raw bytes in the lossless mode of a string is fine; as a number
  // in TypedLossless it is refused too.
  request.decode_mode = DecodeMode::TypedLossless;
  EXPECT_FALSE(visit_rows(request, [](std::span<const ValueRef>) { return VisitFlow::Continue; }));
}

TEST(VisitRows, RowsOfAsciiAndUtf8TextsAllocateNothingAndPooledTextsReuseStorage) {
  const std::vector<Column> columns = {{"x", 8, LogicalType::Float},
                                       {"d", 8, LogicalType::Date},
                                       {"s", 12, LogicalType::String},
                                       {"u", 12, LogicalType::String}};
  std::vector<std::vector<std::uint8_t>> ascii_rows;
  std::vector<std::vector<std::uint8_t>> invalid_rows;
  for (int i = 0; i < 40; ++i) {
    ascii_rows.push_back(RowBuilder(false)
                             .num(i * 0.5)
                             .num(i)
                             .str("row " + std::to_string(i), 12)
                             .str("caf\xC3\xA9 \xE2\x82\xAC", 12)
                             .take());
    invalid_rows.push_back(RowBuilder(false)
                               .num(i)
                               .num(kMissing)
                               .str("bad \xC3(", 12)
                               .str(i % 2 ? "\xFF\xFE" : "\xFE", 12)
                               .take());
  }
  for (const auto* rows : {&ascii_rows, &invalid_rows}) {
    ScanRequest request(make_dataset("alloc", columns, *rows, {}));
    std::vector<std::uint64_t> counts;
    counts.reserve(rows->size());
    std::size_t texts = 0;
    auto stats = visit_rows(request, [&](std::span<const ValueRef> values) {
      counts.push_back(sastest::allocation_count.load(std::memory_order_relaxed));
      texts += values[2].as_str().size() + values[3].as_str().size();
      return VisitFlow::Continue;
    });
    ASSERT_TRUE(stats) << stats.error().display();
    ASSERT_EQ(counts.size(), 40u);
    EXPECT_GT(texts, 0u);
    if (rows == &ascii_rows) {
      EXPECT_EQ(counts.back(), counts.front()) << "ASCII and UTF-8 rows allocated";
    } else {
      // The pool grows to its largest row within the first rows, then only reuses.
      EXPECT_EQ(counts.back(), counts[2]) << "pooled texts allocated after warm-up";
    }
  }
}

}  // namespace
}  // namespace sas7bdat
