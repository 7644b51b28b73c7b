// Cells and rows decoded the way visit_rows decodes them: a plan compiled from a request over a
// data set's columns, then decode_row over row bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "scan/row_decode.h"
#include "support/dataset_without_file.h"
#include "support/latin1_kernels.h"
#include "support/text_cases.h"
#include "utf8.h"

namespace sas7bdat {
namespace {

using Row = std::vector<std::uint8_t>;

// The `width` most significant bytes of v, little-endian.
Row le_double(double v, std::uint32_t width = 8) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  Row out;
  for (std::uint32_t i = 8 - width; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

Row bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct ColumnLayout {
  std::uint32_t width;
  LogicalType type;
};

// A data set of columns laid out one after another; no file behind it (decoding reads none).
Dataset dataset_of(const std::vector<ColumnLayout>& columns, std::string encoding = "UTF-8",
                   bool big_endian = false) {
  std::vector<ColumnInfo> infos;
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ColumnInfo c;
    c.name = "c" + std::to_string(i);
    c.offset = offset;
    c.width = columns[i].width;
    c.logical_type = columns[i].type;
    offset += c.width;
    infos.push_back(c);
  }
  return sastest::dataset_without_file(std::move(infos), offset, std::move(encoding), big_endian);
}

RowPlan plan_of(const ScanRequest& request) {
  auto plan = compile_row_plan(request);
  EXPECT_TRUE(plan) << plan.error().display();
  return plan.value_or(RowPlan{});
}

// The decoded values of one row, and whether each text was made in the pool.
struct Decoded {
  std::vector<ValueRef> values;
  std::vector<bool> pooled;
};

Decoded decode_one(const RowPlan& plan, const Row& row, OwnedStringPool& pool) {
  Decoded d;
  auto got = decode_row(plan, row, pool, d.values);
  EXPECT_TRUE(got) << got.error().display();
  d.pooled.assign(d.values.size(), false);
  for (std::size_t k = 0; k < pool.size(); ++k) d.pooled[pool.cell(k)] = true;
  return d;
}

TEST(DecodeRow, NumberKindsByTypeModeWidthAndByteOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using L = LogicalType;
  struct Case {
    const char* what;
    LogicalType type;
    Row cell;
    ValueRef expected;
    DecodeMode mode = DecodeMode::Typed;
    bool typed_temporal = true;
  };
  const Case cases[] = {
      {"date", L::Date, le_double(21915.0), ValueRef::date({21915})},
      {"date 4 bytes", L::Date, le_double(-1.0, 4), ValueRef::date({-1})},
      {"date fractional", L::Date, le_double(1.5), ValueRef::float64(1.5)},
      {"date beyond i32", L::Date, le_double(1e10), ValueRef::float64(1e10)},
      {"date i32 max", L::Date, le_double(2147483647.0), ValueRef::date({INT32_MAX})},
      {"date missing", L::Date, le_double(nan), ValueRef::null()},
      {"date inf", L::Date, le_double(inf), ValueRef::float64(inf)},
      {"date width 0", L::Date, {}, ValueRef::null()},
      {"datetime", L::DateTime, le_double(1e10), ValueRef::date_time({10000000000})},
      {"datetime fractional", L::DateTime, le_double(0.25), ValueRef::float64(0.25)},
      {"datetime -inf", L::DateTime, le_double(-inf), ValueRef::float64(-inf)},
      {"datetime missing", L::DateTime, le_double(nan), ValueRef::null()},
      {"time", L::Time, le_double(3600.0), ValueRef::time({3600})},
      {"time 2^63", L::Time, le_double(9223372036854775808.0),
       ValueRef::float64(9223372036854775808.0)},
      {"time missing", L::Time, le_double(nan), ValueRef::null()},
      {"date as number", L::Date, le_double(21915.0), ValueRef::int64(21915), DecodeMode::Typed,
       false},
      {"datetime as number", L::DateTime, le_double(1.5), ValueRef::float64(1.5), DecodeMode::Typed,
       false},
      {"time as number 3 bytes", L::Time, le_double(2.0, 3), ValueRef::int32(2), DecodeMode::Typed,
       false},
      {"integer", L::Integer, le_double(-7.0), ValueRef::int64(-7)},
      {"integer 5 bytes", L::Integer, le_double(2.0, 5), ValueRef::int64(2)},
      {"integer width 0", L::Integer, {}, ValueRef::null()},
      {"float integral", L::Float, le_double(7.0, 4), ValueRef::int32(7)},
      {"float missing", L::Float, le_double(nan), ValueRef::null()},
      {"float inf", L::Float, le_double(inf), ValueRef::float64(inf)},
      {"lossless keeps NaN", L::Float, le_double(nan), ValueRef::float64(nan),
       DecodeMode::TypedLossless},
      {"lossless keeps SAS missing bits", L::Integer, Row{0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF},
       ValueRef::float64_bits(0xFFFFFE0000000000ULL), DecodeMode::TypedLossless},
      {"lossless integral", L::Date, le_double(3.0, 5), ValueRef::float64(3.0),
       DecodeMode::TypedLossless},
      {"lossless narrow", L::Integer, le_double(1.0, 2), ValueRef::float64(1.0),
       DecodeMode::TypedLossless},
      {"lossless width 0", L::Float, {}, ValueRef::null(), DecodeMode::TypedLossless},
  };
  for (const Case& c : cases) {
    for (bool big_endian : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (big_endian ? " (big-endian)" : ""));
      ScanRequest request(
          dataset_of({{static_cast<std::uint32_t>(c.cell.size()), c.type}}, "UTF-8", big_endian));
      request.decode_mode = c.mode;
      request.typed_dates = request.typed_datetimes = request.typed_times = c.typed_temporal;
      const RowPlan plan = plan_of(request);
      // The same value stored big-endian is the same bytes in reverse.
      const Row cell = big_endian ? Row(c.cell.rbegin(), c.cell.rend()) : c.cell;
      OwnedStringPool pool;
      EXPECT_EQ(decode_one(plan, cell, pool).values, std::vector<ValueRef>{c.expected});
    }
  }
}

TEST(DecodeRow, NumbersOfARowDecodeAsEachCellAlone) {
  // A row's numbers are classified four or two at a time, each quad or pair by its columns'
  // kinds, or kept as their bits two at a time: every kind next to every other, whole words and
  // narrow cells, some left over. Each value must be what the same cell gives as a data set's
  // only column, for values on both sides of every bound of the vector paths (i32, 2^51, 2^52,
  // 2^63, infinities, missing values).
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0,
                           -0.0,
                           3.0,
                           -7.0,
                           0.5,
                           -2.5,
                           2147483647.0,
                           2147483648.0,
                           -2147483648.0,
                           -2147483649.0,
                           2251799813685247.0,
                           2251799813685248.0,
                           -2251799813685248.5,
                           4503599627370497.0,
                           9223372036854775808.0,
                           -9223372036854775808.0,
                           1e300,
                           4.9e-324,
                           inf,
                           -inf,
                           std::bit_cast<double>(0xFFFFFE0000000000ULL),
                           std::numeric_limits<double>::quiet_NaN(),
                           1893456000.5};
  using L = LogicalType;
  const std::vector<ColumnLayout> columns = {
      {8, L::Float}, {8, L::Float},   {8, L::Integer}, {8, L::DateTime},
      {8, L::Time},  {8, L::Date},    {8, L::Float},   {8, L::Date},
      {4, L::Float}, {8, L::Float},   {8, L::Time},    {8, L::DateTime},
      {6, L::Date},  {3, L::Integer}, {8, L::Float},   {5, L::Time}};
  // A row holding a value of 2^51 or more anywhere has all its quads classified one by one, so
  // rows of the smaller values alone are made too, and rows whose one such value is 2^51.
  const std::vector<double> all(std::begin(values), std::end(values));
  std::vector<double> small;
  for (const double v : values) {
    if (!(std::fabs(v) >= 2251799813685248.0)) small.push_back(v);
  }
  std::vector<double> one_large = small;
  one_large.push_back(2251799813685248.0);
  const std::vector<double>* const lists[] = {&all, &small, &one_large};
  for (const DecodeMode mode : {DecodeMode::Typed, DecodeMode::TypedLossless}) {
    for (const bool big_endian : {false, true}) {
      for (const NumberLanes lanes : {NumberLanes::Two, NumberLanes::Four}) {
        SCOPED_TRACE(std::string(mode == DecodeMode::Typed ? "typed" : "lossless") +
                     (big_endian ? ", big-endian" : ", little-endian") +
                     (lanes == NumberLanes::Four ? ", four lanes" : ", two lanes"));
        auto plan_for = [&](const std::vector<ColumnLayout>& layout) {
          ScanRequest request(dataset_of(layout, "UTF-8", big_endian));
          request.decode_mode = mode;
          auto plan = compile_row_plan(request, PlanSink::RowValues, lanes);
          EXPECT_TRUE(plan) << plan.error().display();
          return plan.value_or(RowPlan{});
        };
        const RowPlan plan = plan_for(columns);
        // Where the processor runs them, typed rows take quads: two of SameKinds words, one of
        // the other words (two of them SameKinds left over), one of narrow cells.
        const bool quads =
            lanes == NumberLanes::Four && mode == DecodeMode::Typed && quad_lanes_supported();
        EXPECT_EQ(plan.same_kinds_quads, quads ? 2u : 0u);
        EXPECT_EQ(plan.whole_word_quads, quads ? 3u : 0u);
        EXPECT_EQ(plan.number_quads.size(), quads ? 4u : 0u);
        OwnedStringPool pool;
        for (const std::vector<double>* list : lists) {
          const std::size_t n = list->size();
          for (std::size_t shift = 0; shift < n; ++shift) {
            Row row;
            std::vector<ValueRef> expected;
            for (std::size_t j = 0; j < columns.size(); ++j) {
              Row cell = le_double((*list)[(shift + 5 * j) % n], columns[j].width);
              if (big_endian) cell = Row(cell.rbegin(), cell.rend());
              row.insert(row.end(), cell.begin(), cell.end());
              OwnedStringPool alone_pool;
              expected.push_back(decode_one(plan_for({columns[j]}), cell, alone_pool).values.at(0));
            }
            const Decoded d = decode_one(plan, row, pool);
            for (std::size_t j = 0; j < columns.size(); ++j) {
              EXPECT_EQ(d.values.at(j), expected[j])
                  << "column " << j << ": " << debug_string(d.values.at(j)) << " want "
                  << debug_string(expected[j]);
            }
          }
        }
      }
    }
  }
}

TEST(DecodeRow, StringsAndBytes) {
  struct Case {
    const char* what;
    LogicalType type;
    std::string cell;
    bool trim;
    bool strict;
    DecodeMode mode;
    ValueRef::Kind kind_out;
    std::string text;  // the text (or bytes) of the result
    bool pooled = false;
  };
  const std::string pads("  \0 \0", 5);
  const Case cases[] = {
      {"blank trimmed", LogicalType::String, pads, true, false, DecodeMode::Typed,
       ValueRef::Kind::Str, ""},
      {"blank untrimmed", LogicalType::String, pads, false, false, DecodeMode::Typed,
       ValueRef::Kind::Str, pads},
      {"ascii", LogicalType::String, " ab  ", true, true, DecodeMode::Typed, ValueRef::Kind::Str,
       " ab"},
      {"valid utf8 lent unrepaired", LogicalType::String, "\xC3\x83\xC2\xA9 ", true, false,
       DecodeMode::Typed, ValueRef::Kind::Str, "\xC3\x83\xC2\xA9"},
      {"invalid utf8 pooled", LogicalType::String, "\xC3\x28", true, false, DecodeMode::Typed,
       ValueRef::Kind::Str, "\xEF\xBF\xBD(", true},
      {"lossless string is bytes", LogicalType::String, "ab  ", true, false,
       DecodeMode::TypedLossless, ValueRef::Kind::Bytes, "ab  "},
      {"bytes untrimmed", LogicalType::Bytes, std::string("a\0 ", 3), true, false,
       DecodeMode::Typed, ValueRef::Kind::Bytes, std::string("a\0 ", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanRequest request(dataset_of({{static_cast<std::uint32_t>(c.cell.size()), c.type}}));
    request.trim_strings = c.trim;
    request.strict_strings = c.strict;
    request.decode_mode = c.mode;
    const Row row = bytes_of(c.cell);
    OwnedStringPool pool;
    const Decoded d = decode_one(plan_of(request), row, pool);
    ASSERT_EQ(d.values.size(), 1u);
    ASSERT_EQ(d.values[0].kind(), c.kind_out);
    EXPECT_EQ(d.pooled[0], c.pooled);
    if (c.kind_out == ValueRef::Kind::Bytes) {
      EXPECT_EQ(as_text(d.values[0].as_bytes()), c.text);
      continue;
    }
    EXPECT_EQ(d.values[0].as_str(), c.text);
    // Texts that are not pooled are lent from the row.
    if (!c.pooled && !c.text.empty()) {
      EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(d.values[0].as_str().data()), row.data());
    }
  }
}

TEST(DecodeRow, StrictUtf8RefusesInvalidBytesAndShortRows) {
  ScanRequest request(dataset_of({{2, LogicalType::String}}));
  request.strict_strings = true;
  const RowPlan plan = plan_of(request);
  OwnedStringPool pool;
  std::vector<ValueRef> values;
  auto got = decode_row(plan, bytes_of("\xC3\x28"), pool, values);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "decode error: invalid UTF-8 in fixed-width string cell");

  got = decode_row(plan, bytes_of("a"), pool, values);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "unsupported: column slice exceeds row bounds");
}

// Three columns: an 8-byte number, a 4-byte string, a 2-byte string.
const std::vector<ColumnLayout> kThreeColumns = {
    {8, LogicalType::Float}, {4, LogicalType::String}, {2, LogicalType::String}};

Row row_of(double v, std::string_view s1, std::string_view s2) {
  auto row = le_double(v);
  row.insert(row.end(), s1.begin(), s1.end());
  row.insert(row.end(), s2.begin(), s2.end());
  return row;
}

TEST(DecodeRow, DecodesEveryColumnAndEmptiesThePoolPerRow) {
  const RowPlan plan = plan_of(ScanRequest(dataset_of(kThreeColumns)));
  OwnedStringPool pool;

  const auto row1 = row_of(1.5, "\xC3\x28  ", "\xFF ");
  Decoded d = decode_one(plan, row1, pool);
  EXPECT_EQ(d.values, (std::vector<ValueRef>{ValueRef::float64(1.5), ValueRef::str("\xEF\xBF\xBD("),
                                             ValueRef::str("\xEF\xBF\xBD")}));
  EXPECT_EQ(d.pooled, (std::vector<bool>{false, true, true}));

  const auto row2 = row_of(2.0, "ok  ", "\xFF ");
  d = decode_one(plan, row2, pool);
  EXPECT_EQ(d.values, (std::vector<ValueRef>{ValueRef::int64(2), ValueRef::str("ok"),
                                             ValueRef::str("\xEF\xBF\xBD")}));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.cell(0), 2u);
}

TEST(DecodeRow, RowsOfMixedTextsAndTheirErrors) {
  struct Case {
    Row row;
    std::vector<ValueRef> values;
  };
  const Case cases[] = {
      {row_of(1.5, "\xC3\x28  ", "\xFF "),
       {ValueRef::float64(1.5), ValueRef::str("\xEF\xBF\xBD("), ValueRef::str("\xEF\xBF\xBD")}},
      {row_of(2.0, "ok  ", "\xFE\xFF"),
       {ValueRef::int64(2), ValueRef::str("ok"), ValueRef::str("\xEF\xBF\xBD\xEF\xBF\xBD")}},
      {row_of(-0.0, "\xC3\xA9\xC3\x28", "  "),
       {ValueRef::int64(0), ValueRef::str("\xC3\xA9\xEF\xBF\xBD("), ValueRef::str("")}},
      {row_of(1e300, "\x80\x81\x82\x83", "\xC3("),
       {ValueRef::float64(1e300), ValueRef::str("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"),
        ValueRef::str("\xEF\xBF\xBD(")}},
  };
  ScanRequest request(dataset_of(kThreeColumns));
  const RowPlan plan = plan_of(request);
  OwnedStringPool pool;
  for (const Case& c : cases) EXPECT_EQ(decode_one(plan, c.row, pool).values, c.values);

  // Strict strings: the first row fails at its first cell that is not UTF-8; a row shorter than
  // the plan fails before any cell.
  request.strict_strings = true;
  const RowPlan strict = plan_of(request);
  std::vector<ValueRef> values;
  auto got = decode_row(strict, cases[0].row, pool, values);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "decode error: invalid UTF-8 in fixed-width string cell");
  got = decode_row(strict, std::span(cases[0].row).first(13), pool, values);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "unsupported: column slice exceeds row bounds");
}

TEST(DecodeRow, FailuresEndTheRow) {
  ScanRequest request(dataset_of(kThreeColumns));
  OwnedStringPool pool;
  std::vector<ValueRef> values;

  const auto short_row = row_of(1.0, "abcd", "");
  auto got = decode_row(plan_of(request), short_row, pool, values);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "unsupported: column slice exceeds row bounds");

  // The strict strategy fails at the first bad cell.
  request.strict_strings = true;
  const auto bad = row_of(1.0, "ok  ", "\xC3\x28");
  got = decode_row(plan_of(request), bad, pool, values);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ReaderError::Kind::Decode);

  // A plan without columns decodes any row, even an empty one, to no values.
  const RowPlan empty = plan_of(ScanRequest(dataset_of({})));
  ASSERT_TRUE(decode_row(empty, {}, pool, values));
  EXPECT_TRUE(values.empty());
}

// Texts of a single-byte encoding are made for every cell of a row, one after the other: each
// value holds its own cell's text once the whole row is decoded (the widest expansions, texts
// that reach the row's end, and a pooled text among them), row after row with the same pool.
TEST(DecodeRow, SingleByteTextsOfOneRowKeepTheirOwnValues) {
  const std::vector<std::uint32_t> widths = {1, 7, 16, 17, 64, 70, 33, 3};
  std::vector<ColumnLayout> columns;
  for (std::uint32_t w : widths) columns.push_back({w, LogicalType::String});
  const RowPlan plan = plan_of(ScanRequest(dataset_of(columns, "WINDOWS-1252")));
  // Each row's cells, front to back; a cell is padded with blanks to its width.
  const std::vector<std::vector<std::string>> rows = {
      {"\x80", "\x80\x80\x80\x80\x80\x80\x80", std::string(16, '\x80'),
       "a\xE9"
       "b\x80 \x9F",
       std::string(64, '\xFF'), std::string(70, '\x80'), "caf\xE9 " + std::string(20, 'x') + "\xE9",
       "\xE9\xE9\xE9"},
      {"x", "\xC3\xA9", "plain text", "", "\x81 na\xEFve \x8D", "\xE9", "\xC3\x28 \xC4rger",
       "ab\xE5"},
  };
  const TextDecoder encoding = resolve_encoding("windows-1252");
  OwnedStringPool pool;
  for (const auto& cells : rows) {
    Row row;
    std::vector<ValueRef> expected;
    std::vector<std::string> texts(cells.size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
      std::string cell = cells[k];
      cell.resize(widths[k], ' ');
      row.insert(row.end(), cell.begin(), cell.end());
      const Row trimmed = bytes_of(cells[k]);
      if (decode_text_cell(StringStrategy::LossyEncoding, encoding, false, trimmed, texts[k]) ==
          TextOutcome::Borrowed) {
        texts[k] = cells[k];
      }
      expected.push_back(ValueRef::str(texts[k]));
    }
    EXPECT_EQ(decode_one(plan, row, pool).values, expected);
  }
}

// A row's windows-1252 texts are decoded alike whatever the row before held: a fresh pool, and
// a pool whose last row's texts held bytes of 0x80 or above (rows are then widened cell by cell
// without looking at each cell's bytes first). Cells of every width around the 16-byte pieces,
// first in their row (read from their start) and last (read up to their end, with high bytes
// before them and right past the row's end, which must not be decoded): texts that fill the
// cell or stop short of it, padded with blanks or zeros, a high byte at every position, C1
// bytes, and C2/C3 with and without the mojibake repair. Under each widening kernel.
class DecodeRowLatin1 : public sastest::Latin1KernelTest {};

TEST_P(DecodeRowLatin1, Windows1252CellsDecodeAlikeAfterAnyRow) {
  const TextDecoder encoding = resolve_encoding("windows-1252");
  const std::string neighbour(16, '\xE9');
  std::string neighbour_utf8;
  for (int k = 0; k < 16; ++k) neighbour_utf8 += "\xC3\xA9";
  const ValueRef neighbour_text = ValueRef::str(neighbour_utf8);
  for (const bool skip_repair : {false, true}) {
    for (const std::uint32_t w :
         {1u, 2u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 63u, 64u, 65u}) {
      const std::vector<std::string> texts = sastest::windows1252_cell_texts(w);
      for (std::size_t t = 0; t < texts.size(); ++t) {
        std::string cell = texts[t].substr(0, w);
        while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\0')) cell.pop_back();
        const Row trimmed = bytes_of(cell);
        cell.resize(w, t % 2 == 0 ? ' ' : '\0');
        std::string made;
        const bool lent = decode_text_cell(StringStrategy::LossyEncoding, encoding, skip_repair,
                                           trimmed, made) == TextOutcome::Borrowed;
        const ValueRef text = ValueRef::str(lent ? as_text(trimmed) : std::string_view(made));
        for (const bool last : {false, true}) {
          const std::vector<ColumnLayout> columns =
              last ? std::vector<ColumnLayout>{{16, LogicalType::String}, {w, LogicalType::String}}
                   : std::vector<ColumnLayout>{{w, LogicalType::String}, {16, LogicalType::String}};
          ScanRequest request(dataset_of(columns, "windows-1252"));
          request.skip_mojibake_repair = skip_repair;
          const RowPlan plan = plan_of(request);
          const std::string bytes = last ? neighbour + cell : cell + neighbour;
          // The row, then bytes past its end that would decode if they were read as its own.
          Row buffer = bytes_of(bytes + std::string(16, '\xC3'));
          const std::span<const std::uint8_t> row(buffer.data(), bytes.size());
          for (const bool after_high : {false, true}) {
            OwnedStringPool pool;
            std::vector<ValueRef> values;
            if (after_high) {
              const std::string high_row =
                  last ? neighbour + std::string(w, '\xE9') : std::string(w, '\xE9') + neighbour;
              ASSERT_TRUE(decode_row(plan, bytes_of(high_row), pool, values));
            }
            const auto got = decode_row(plan, row, pool, values);
            ASSERT_TRUE(got) << got.error().display();
            SCOPED_TRACE(testing::Message()
                         << "width " << w << " text " << t << " last " << last << " after_high "
                         << after_high << " skip_repair " << skip_repair);
            ASSERT_EQ(values.size(), 2u);
            EXPECT_EQ(values[last ? 1 : 0], text);
            EXPECT_EQ(values[last ? 0 : 1], neighbour_text);
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, DecodeRowLatin1, testing::ValuesIn(sastest::kLatin1CellKernels),
                         sastest::latin1_kernel_name);

#if defined(SASGAUGE_LATIN1_KERNEL) && defined(__SSE2__)
[[gnu::target("ssse3")]] Latin1Cell widen_by_ssse3(const std::uint8_t* cell, std::uint32_t width,
                                                   bool leads, char* out) {
  return widen_latin1_cell(cell, width, CellReach::StartAligned, leads, out);
}

[[gnu::target(SASGAUGE_AVX512_KERNEL_TARGET)]] Latin1Cell widen_by_avx512(const std::uint8_t* cell,
                                                                          std::uint32_t width,
                                                                          bool leads, char* out) {
  return widen_any_latin1_cell_avx512(cell, width, leads, out);
}

// The AVX-512 kernel tells each cell's length, whether it is unusual and whether it holds a byte
// of 0x80 or above, and writes its text, as the SSSE3 kernel does, at every width: it reads no
// byte around the cell (C1 bytes there would make it unusual) and writes no further than 2 *
// width bytes, or 128 past 32 bytes.
TEST(WidenLatin1Cell, Avx512KernelMatchesSsse3AtEveryWidth) {
  if (const std::string missing = sastest::latin1_kernel_missing(sastest::Latin1CellKernel::Avx512);
      !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const std::string around(16, '\x9F');
  for (std::uint32_t w = 1; w <= kMaxScannedCell; ++w) {
    const std::size_t room = TextDecoder::masked_output_bound(w) + TextDecoder::kMaskedSlack;
    const std::size_t written = w > 32 ? 128 : 2 * w;
    const std::vector<std::string> texts = sastest::windows1252_cell_texts(w);
    for (std::size_t t = 0; t < texts.size(); ++t) {
      std::string cell = texts[t].substr(0, w);
      cell.resize(w, t % 2 == 0 ? ' ' : '\0');
      const Row bytes = bytes_of(around + cell + around);
      for (const bool leads : {false, true}) {
        SCOPED_TRACE(testing::Message() << "width " << w << " text " << t << " leads " << leads);
        std::string by_ssse3(room, '\x55');
        std::string by_avx512(room, '\x55');
        const Latin1Cell a = widen_by_ssse3(bytes.data() + 16, w, leads, by_ssse3.data());
        const Latin1Cell b = widen_by_avx512(bytes.data() + 16, w, leads, by_avx512.data());
        EXPECT_EQ(b.length, a.length);
        EXPECT_EQ(b.unusual, a.unusual);
        if (a.unusual) continue;
        EXPECT_EQ(b.produced, a.produced);
        EXPECT_EQ(b.high, a.high);
        EXPECT_EQ(by_avx512.substr(0, b.produced), by_ssse3.substr(0, a.produced));
        EXPECT_EQ(by_avx512.substr(written), std::string(room - written, '\x55'));
      }
    }
  }
}
#endif

#if defined(__SSE2__)
// Text cells of 16 bytes and more, seen for lending as UTF-8: the length is the trimmed one and
// the cell counts as ASCII and two-byte sequences exactly when it is, for texts that end at,
// before and after every piece boundary, blank runs that stop one byte short of the cell's end,
// and faults in the first, a middle or the last piece.
TEST(ScanUtf8Cell, FindsTrimmedLengthAndTwoByteUtf8AtAnyWidth) {
  const std::string fifteen = "fifteen bytes..";
  const std::vector<std::string> texts = {
      "",
      "a",
      "\xC3\xA9",
      "\xC3",                           // lead at the end of the text
      "\xA9x",                          // continuation first
      std::string(15, ' ') + "x",       // blanks that end one byte short of a piece
      std::string("\0\0 \0", 4) + "z",  // zeros and blanks before the text stay
      "x" + std::string(30, ' ') + "y",
      fifteen + "\xC3\xA9",  // a sequence across the first piece boundary
      fifteen + "\xC3",      // a lead as the piece's last byte, then padding
      fifteen + "x\xC3\xA9" + fifteen + "\xC3\xA9",
      fifteen + fifteen + "\xE2\x82\xAC",        // three bytes: valid, not two-byte
      fifteen + fifteen + fifteen + "\xC0\x80",  // overlong, late
      fifteen + fifteen + fifteen + fifteen + fifteen + "\xC3\xA9\xA9",
      fifteen + fifteen + fifteen + fifteen + fifteen + fifteen + "na\xC3\xAFve",
      "\xC2\x80\xDF\xBF\xFF",
      std::string(70, 'w') + "\xC3",
  };
  const std::uint8_t neighbours[] = {0x20, 0xC3, 0xA9};
  for (std::uint32_t width = 16; width <= 130; ++width) {
    for (const std::string& t : texts) {
      for (const std::uint8_t around : neighbours) {
        // The text cut to the cell and padded, alternately with blanks and zeros; neighbours
        // that would pair with the cell's edges lie on both sides.
        std::vector<std::uint8_t> record(16, around);
        for (std::uint32_t k = 0; k < width; ++k) {
          record.push_back(k < t.size() ? static_cast<std::uint8_t>(t[k]) : (k % 2 ? ' ' : 0));
        }
        record.insert(record.end(), 16, around);
        const std::uint8_t* cell = record.data() + 16;
        const std::span<const std::uint8_t> whole(cell, width);
        SCOPED_TRACE("width " + std::to_string(width) + " text " + t + " around " +
                     std::to_string(around));
        const detail::Utf8CellScan scan = detail::scan_utf8_cell(cell, width);
        EXPECT_EQ(scan.length, trim_trailing_pad(whole).size());
        bool two_byte = is_valid_utf8(whole);
        for (std::uint8_t b : whole) two_byte = two_byte && b < 0xE0;
        EXPECT_EQ(scan.two_byte_only, two_byte);
      }
    }
  }
}
#endif

// Wide text cells of a row, each with texts the quick scan lends, texts it leaves to the full
// check (lent or decoded) and blank cells, under both UTF-8 strategies.
TEST(DecodeRow, WideUtf8CellsLendDecodeOrRefuse) {
  struct Case {
    std::string cell;
    std::string text;  // lossy result
    bool pooled;
  };
  const std::string pad30(30, ' ');
  const Case cases[] = {
      {"", "", false},
      {std::string(15, ' ') + "x", std::string(15, ' ') + "x", false},
      {"caf\xC3\xA9 " + pad30 + "end", "caf\xC3\xA9 " + pad30 + "end", false},
      {"12 \xE2\x82\xAC", "12 \xE2\x82\xAC", false},
      {pad30 + pad30 + "\xC3", pad30 + pad30 + "\xEF\xBF\xBD", true},
      {"\xA9 late", "\xEF\xBF\xBD late", true},
  };
  for (const std::uint32_t width : {16u, 17u, 64u, 65u, 100u}) {
    for (const bool strict : {false, true}) {
      std::vector<ColumnLayout> columns;
      Row row;
      for (const Case& c : cases) {
        if (c.cell.size() > width) continue;
        columns.push_back({width, LogicalType::String});
        for (std::uint32_t k = 0; k < width; ++k) {
          row.push_back(k < c.cell.size() ? static_cast<std::uint8_t>(c.cell[k]) : ' ');
        }
      }
      SCOPED_TRACE("width " + std::to_string(width) + (strict ? " strict" : " lossy"));
      ScanRequest request(dataset_of(columns));
      request.strict_strings = strict;
      const RowPlan plan = plan_of(request);
      OwnedStringPool pool;
      std::vector<ValueRef> values;
      const auto got = decode_row(plan, row, pool, values);
      bool refused = false;
      std::size_t k = 0;
      for (const Case& c : cases) {
        if (c.cell.size() > width) continue;
        if (c.pooled && strict) refused = true;
        if (!got) continue;
        EXPECT_EQ(values.at(k).as_str(), c.text) << "cell " << k;
        const auto* at = reinterpret_cast<const std::uint8_t*>(values.at(k).as_str().data());
        if (!c.pooled && !c.text.empty()) {
          EXPECT_EQ(at, row.data() + k * width) << "cell " << k;
        }
        ++k;
      }
      ASSERT_EQ(!got, refused);
      if (!got) {
        EXPECT_EQ(got.error().display(), "decode error: invalid UTF-8 in fixed-width string cell");
      }
    }
  }
}

TEST(CellsToValues, PutsEachPooledTextInItsCellsPlace) {
  OwnedStringPool pool;
  pool.buffer().append("second");
  pool.commit(2);
  pool.buffer().append("first");
  pool.commit(0);
  std::vector<ValueRef> values = {ValueRef::null(), ValueRef::int32(1), ValueRef::null()};
  cells_to_values(pool, values);
  EXPECT_EQ(values, (std::vector<ValueRef>{ValueRef::str("first"), ValueRef::int32(1),
                                           ValueRef::str("second")}));
}

TEST(DebugForms, CompactAndAlternate) {
  const std::uint8_t raw[] = {1, 255};
  struct Case {
    ValueRef value;
    std::string compact;
    std::string alternate;
  };
  const Case cases[] = {
      {ValueRef::null(), "Null", "Null"},
      {ValueRef::int32(-7), "Int32(-7)", "Int32(\n    -7,\n)"},
      {ValueRef::int64(1LL << 40), "Int64(1099511627776)", "Int64(\n    1099511627776,\n)"},
      {ValueRef::float64(2.0), "Float64(2.0)", "Float64(\n    2.0,\n)"},
      {ValueRef::float64(0.1), "Float64(0.1)", "Float64(\n    0.1,\n)"},
      {ValueRef::float64(1e20), "Float64(1e20)", "Float64(\n    1e20,\n)"},
      {ValueRef::float64(-2.5e-7), "Float64(-2.5e-7)", "Float64(\n    -2.5e-7,\n)"},
      {ValueRef::float64(std::numeric_limits<double>::quiet_NaN()), "Float64(NaN)",
       "Float64(\n    NaN,\n)"},
      {ValueRef::str("a\"b\\\n"), "Str(\"a\\\"b\\\\\\n\")", "Str(\n    \"a\\\"b\\\\\\n\",\n)"},
      {ValueRef::str("x"), "Str(\"x\")", "Str(\n    \"x\",\n)"},
      {ValueRef::bytes(raw), "Bytes([1, 255])",
       "Bytes(\n    [\n        1,\n        255,\n    ],\n)"},
      {ValueRef::bytes({}), "Bytes([])", "Bytes(\n    [],\n)"},
      {ValueRef::date({5}), "Date(SasDate { days_since_sas_epoch: 5 })",
       "Date(\n    SasDate {\n        days_since_sas_epoch: 5,\n    },\n)"},
      {ValueRef::date_time({-60}), "DateTime(SasDateTime { seconds_since_sas_epoch: -60 })",
       "DateTime(\n    SasDateTime {\n        seconds_since_sas_epoch: -60,\n    },\n)"},
      {ValueRef::time({59}), "Time(SasTime { seconds_since_midnight: 59 })",
       "Time(\n    SasTime {\n        seconds_since_midnight: 59,\n    },\n)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_string(c.value), c.compact);
    EXPECT_EQ(debug_string(c.value, true), c.alternate);
  }
  EXPECT_EQ(debug_string(SasDate{-1}), "SasDate { days_since_sas_epoch: -1 }");
}

}  // namespace
}  // namespace sas7bdat
