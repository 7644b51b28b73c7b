#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "scan/row_decode.h"
#include "utf8.h"

namespace sas7bdat {
namespace {

std::vector<std::uint8_t> le_double(double v, std::uint32_t width = 8) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 8 - width; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

RowPlan plan_for(DecodeKind kind, std::uint32_t width) {
  RowPlan plan;
  plan.columns.push_back({0, width, width, kind, NumericFastPath::General});
  plan.value_classes.push_back(value_class_of(kind));
  plan.max_end = width;
  return plan;
}

struct Decoded {
  CellValue cell;
  std::string pooled;  // the pooled text of a StrOwned cell
};

Decoded decode_one(const RowPlan& plan, const std::vector<std::uint8_t>& row) {
  OwnedStringPool pool;
  auto got = decode_cell(plan, row, plan.columns[0], pool);
  EXPECT_TRUE(got) << got.error().display();
  if (!got) return {};
  Decoded d{*got, {}};
  if (got->kind() == CellValue::Kind::StrOwned) d.pooled = std::string(pool[got->as_str_owned()]);
  return d;
}

TEST(DecodeCell, NumberKinds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using K = DecodeKind;
  struct Case {
    const char* what;
    DecodeKind kind;
    std::vector<std::uint8_t> cell;
    CellValue expected;
    DecodeMode mode = DecodeMode::Typed;
  };
  const Case cases[] = {
      {"date", K::Date, le_double(21915.0), CellValue::date({21915})},
      {"date 4 bytes", K::Date, le_double(-1.0, 4), CellValue::date({-1})},
      {"date fractional", K::Date, le_double(1.5), CellValue::float64(1.5)},
      {"date beyond i32", K::Date, le_double(1e10), CellValue::float64(1e10)},
      {"date i32 max", K::Date, le_double(2147483647.0), CellValue::date({INT32_MAX})},
      {"date missing", K::Date, le_double(nan), CellValue::null()},
      {"date inf", K::Date, le_double(inf), CellValue::float64(inf)},
      {"date width 0", K::Date, {}, CellValue::null()},
      {"datetime", K::DateTime, le_double(1e10), CellValue::date_time({10000000000})},
      {"datetime fractional", K::DateTime, le_double(0.25), CellValue::float64(0.25)},
      {"datetime -inf", K::DateTime, le_double(-inf), CellValue::float64(-inf)},
      {"datetime missing", K::DateTime, le_double(nan), CellValue::null()},
      {"time", K::Time, le_double(3600.0), CellValue::time({3600})},
      {"time 2^63", K::Time, le_double(9223372036854775808.0),
       CellValue::float64(9223372036854775808.0)},
      {"time missing", K::Time, le_double(nan), CellValue::null()},
      {"date as number", K::DateAsNumber, le_double(21915.0), CellValue::int64(21915)},
      {"datetime as number", K::DateTimeAsNumber, le_double(1.5), CellValue::float64(1.5)},
      {"time as number 3 bytes", K::TimeAsNumber, le_double(2.0, 3), CellValue::int32(2)},
      {"integer", K::Integer, le_double(-7.0), CellValue::int64(-7)},
      {"float integral", K::Float, le_double(7.0, 4), CellValue::int32(7)},
      {"float missing", K::Float, le_double(nan), CellValue::null()},
      {"float inf", K::Float, le_double(inf), CellValue::float64(inf)},
      {"lossless keeps NaN", K::LosslessFloat, le_double(nan), CellValue::float64(nan),
       DecodeMode::TypedLossless},
      {"lossless integral", K::LosslessFloat, le_double(3.0, 5), CellValue::float64(3.0),
       DecodeMode::TypedLossless},
      {"lossless width 0", K::LosslessFloat, {}, CellValue::null(), DecodeMode::TypedLossless},
  };
  for (const Case& c : cases) {
    RowPlan plan = plan_for(c.kind, static_cast<std::uint32_t>(c.cell.size()));
    plan.decode_mode = c.mode;
    EXPECT_EQ(decode_one(plan, c.cell).cell, c.expected) << c.what;
    // The same value stored big-endian decodes the same.
    plan.big_endian = true;
    std::vector<std::uint8_t> be(c.cell.rbegin(), c.cell.rend());
    EXPECT_EQ(decode_one(plan, be).cell, c.expected) << c.what << " (big-endian)";
  }
}

TEST(DecodeCell, StringsAndBytes) {
  using S = StringStrategy;
  struct Case {
    const char* what;
    DecodeKind kind;
    std::string cell;
    bool trim;
    StringStrategy strategy;
    DecodeMode mode;
    CellValue::Kind kind_out;
    std::string text;  // the text (or bytes) of the result
  };
  const std::string pads("  \0 \0", 5);
  const Case cases[] = {
      {"blank trimmed", DecodeKind::String, pads, true, S::LossyUtf8, DecodeMode::Typed,
       CellValue::Kind::StrBorrowed, ""},
      {"blank untrimmed", DecodeKind::String, pads, false, S::LossyUtf8, DecodeMode::Typed,
       CellValue::Kind::StrBorrowed, pads},
      {"ascii", DecodeKind::String, " ab  ", true, S::StrictUtf8, DecodeMode::Typed,
       CellValue::Kind::StrBorrowed, " ab"},
      {"valid utf8", DecodeKind::String, "\xC3\x83\xC2\xA9 ", true, S::LossyUtf8, DecodeMode::Typed,
       CellValue::Kind::StrBorrowed, "\xC3\x83\xC2\xA9"},
      {"invalid utf8 pooled", DecodeKind::String, "\xC3\x28", true, S::LossyUtf8, DecodeMode::Typed,
       CellValue::Kind::StrOwned, "\xEF\xBF\xBD("},
      {"lossless string is bytes", DecodeKind::String, "ab  ", true, S::LossyUtf8,
       DecodeMode::TypedLossless, CellValue::Kind::Bytes, "ab  "},
      {"bytes untrimmed", DecodeKind::Bytes, std::string("a\0 ", 3), true, S::LossyUtf8,
       DecodeMode::Typed, CellValue::Kind::Bytes, std::string("a\0 ", 3)},
  };
  for (const Case& c : cases) {
    RowPlan plan = plan_for(c.kind, static_cast<std::uint32_t>(c.cell.size()));
    plan.trim_strings = c.trim;
    plan.string_strategy = c.strategy;
    plan.decode_mode = c.mode;
    const auto row = bytes_of(c.cell);
    const Decoded d = decode_one(plan, row);
    ASSERT_EQ(d.cell.kind(), c.kind_out) << c.what;
    switch (c.kind_out) {
      case CellValue::Kind::StrBorrowed:
        EXPECT_EQ(d.cell.as_str_borrowed(), c.text) << c.what;
        // Borrowed texts point into the row.
        if (!c.text.empty()) {
          EXPECT_GE(reinterpret_cast<const std::uint8_t*>(d.cell.as_str_borrowed().data()),
                    row.data());
        }
        break;
      case CellValue::Kind::StrOwned:
        EXPECT_EQ(d.cell.as_str_owned(), 0u);
        EXPECT_EQ(d.pooled, c.text) << c.what;
        break;
      default:
        EXPECT_EQ(as_text(d.cell.as_bytes()), c.text) << c.what;
    }
  }
}

TEST(DecodeCell, StrictUtf8RefusesInvalidBytesAndCellsOutsideTheRow) {
  RowPlan plan = plan_for(DecodeKind::String, 2);
  plan.string_strategy = StringStrategy::StrictUtf8;
  OwnedStringPool pool;
  const auto invalid = bytes_of("\xC3\x28");
  auto got = decode_cell(plan, invalid, plan.columns[0], pool);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "decode error: invalid UTF-8 in fixed-width string cell");

  const auto short_row = bytes_of("a");
  got = decode_cell(plan, short_row, plan.columns[0], pool);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "unsupported: column slice exceeds row bounds");
}

TEST(DecodeCell, NumericColumnWiderThanEightBytesIsRefused) {
  RowPlan plan = plan_for(DecodeKind::Float, 9);
  const std::vector<std::uint8_t> row(9, 0x40);
  OwnedStringPool pool;
  auto got = decode_cell(plan, row, plan.columns[0], pool);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), std::string("unsupported: ") + kNumericCellTooWide);
  EXPECT_FALSE(check_row_plan(plan));
  EXPECT_TRUE(check_row_plan(plan_for(DecodeKind::Bytes, 9)));
}

// Three columns: an 8-byte number, a 4-byte string, a 2-byte string.
RowPlan three_column_plan() {
  RowPlan plan;
  plan.columns = {{0, 8, 8, DecodeKind::Float, NumericFastPath::PlainF64},
                  {8, 12, 4, DecodeKind::String, NumericFastPath::General},
                  {12, 14, 2, DecodeKind::String, NumericFastPath::General}};
  plan.max_end = 14;
  return plan;
}

std::vector<std::uint8_t> row_of(double v, std::string_view s1, std::string_view s2) {
  auto row = le_double(v);
  row.insert(row.end(), s1.begin(), s1.end());
  row.insert(row.end(), s2.begin(), s2.end());
  return row;
}

TEST(DecodeRow, DecodesEveryColumnAndEmptiesThePoolPerRow) {
  const RowPlan plan = three_column_plan();
  OwnedStringPool pool;
  std::vector<CellValue> cells;
  std::vector<ValueRef> values;

  const auto row1 = row_of(1.5, "\xC3\x28  ", "\xFF ");
  ASSERT_TRUE(decode_row(plan, row1, pool, cells));
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0], CellValue::float64(1.5));
  EXPECT_EQ(cells[1], CellValue::str_owned(0));
  EXPECT_EQ(cells[2], CellValue::str_owned(1));
  ASSERT_TRUE(cells_to_values(cells, pool, values));
  EXPECT_EQ(values[0], ValueRef::float64(1.5));
  EXPECT_EQ(values[1], ValueRef::str("\xEF\xBF\xBD("));
  EXPECT_EQ(values[2], ValueRef::str("\xEF\xBF\xBD"));

  const auto row2 = row_of(2.0, "ok  ", "\xFF ");
  ASSERT_TRUE(decode_row(plan, row2, pool, cells));
  EXPECT_EQ(cells[0], CellValue::int64(2));
  EXPECT_EQ(cells[1], CellValue::str_borrowed("ok"));
  EXPECT_EQ(cells[2], CellValue::str_owned(0));
  EXPECT_EQ(pool.size(), 1u);
}

TEST(DecodeRow, OnePassToValuesMatchesDecodeRowThenCellsToValues) {
  RowPlan plan = three_column_plan();
  const std::vector<std::vector<std::uint8_t>> rows = {
      row_of(1.5, "\xC3\x28  ", "\xFF "), row_of(2.0, "ok  ", "\xFE\xFF"),
      row_of(-0.0, "\xC3\xA9\xC3\x28", "  "), row_of(1e300, "\x80\x81\x82\x83", "\xC3(")};
  OwnedStringPool pool_a, pool_b;
  std::vector<CellValue> cells;
  std::vector<ValueRef> two_steps, one_pass;
  for (const auto& row : rows) {
    ASSERT_TRUE(decode_row(plan, row, pool_a, cells));
    ASSERT_TRUE(cells_to_values(cells, pool_a, two_steps));
    ASSERT_TRUE(decode_row_values(plan, row, pool_b, one_pass));
    EXPECT_EQ(one_pass, two_steps);
  }
  // Errors are the same too.
  plan.string_strategy = StringStrategy::StrictUtf8;
  auto a = decode_row(plan, rows[0], pool_a, cells);
  auto b = decode_row_values(plan, rows[0], pool_b, one_pass);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), b.error());
  EXPECT_EQ(
      decode_row_values(plan, std::span(rows[0]).first(13), pool_b, one_pass).error().display(),
      "unsupported: column slice exceeds row bounds");
}

TEST(DecodeRow, FailuresEndTheRow) {
  RowPlan plan = three_column_plan();
  OwnedStringPool pool;
  std::vector<CellValue> cells;

  const auto short_row = row_of(1.0, "abcd", "");
  auto got = decode_row(plan, short_row, pool, cells);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "unsupported: column slice exceeds row bounds");

  // The strict strategy fails at the first bad cell; cells decoded before it stay pooled.
  plan.string_strategy = StringStrategy::StrictUtf8;
  const auto bad = row_of(1.0, "ok  ", "\xC3\x28");
  got = decode_row(plan, bad, pool, cells);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ReaderError::Kind::Decode);

  // A plan without columns decodes any row, even an empty one, to no cells.
  const RowPlan empty;
  ASSERT_TRUE(decode_row(empty, {}, pool, cells));
  EXPECT_TRUE(cells.empty());
}

TEST(CellsToValues, CarriesEveryVariantAndRefusesAForeignPoolIndex) {
  OwnedStringPool pool;
  pool.push("pooled");
  const std::uint8_t raw[] = {1, 2};
  const CellValue cells[] = {CellValue::null(),
                             CellValue::int32(-3),
                             CellValue::int64(1LL << 40),
                             CellValue::float64(0.5),
                             CellValue::str_borrowed("lent"),
                             CellValue::str_owned(0),
                             CellValue::bytes(raw),
                             CellValue::date({3}),
                             CellValue::date_time({4}),
                             CellValue::time({5})};
  const ValueRef expected[] = {ValueRef::null(),           ValueRef::int32(-3),
                               ValueRef::int64(1LL << 40), ValueRef::float64(0.5),
                               ValueRef::str("lent"),      ValueRef::str("pooled"),
                               ValueRef::bytes(raw),       ValueRef::date({3}),
                               ValueRef::date_time({4}),   ValueRef::time({5})};
  std::vector<ValueRef> values;
  ASSERT_TRUE(cells_to_values(cells, pool, values));
  ASSERT_EQ(values.size(), std::size(expected));
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], expected[i]) << i;

  const CellValue foreign[] = {CellValue::str_owned(1)};
  auto got = cells_to_values(foreign, pool, values);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "unsupported: owned string index out of range");
}

TEST(DebugForms, CompactAndAlternate) {
  const std::uint8_t raw[] = {1, 255};
  struct Case {
    CellValue cell;
    std::string compact;
    std::string alternate;
  };
  const Case cases[] = {
      {CellValue::null(), "Null", "Null"},
      {CellValue::int32(-7), "Int32(-7)", "Int32(\n    -7,\n)"},
      {CellValue::int64(1LL << 40), "Int64(1099511627776)", "Int64(\n    1099511627776,\n)"},
      {CellValue::float64(2.0), "Float64(2.0)", "Float64(\n    2.0,\n)"},
      {CellValue::float64(0.1), "Float64(0.1)", "Float64(\n    0.1,\n)"},
      {CellValue::float64(1e20), "Float64(1e20)", "Float64(\n    1e20,\n)"},
      {CellValue::float64(-2.5e-7), "Float64(-2.5e-7)", "Float64(\n    -2.5e-7,\n)"},
      {CellValue::float64(std::numeric_limits<double>::quiet_NaN()), "Float64(NaN)",
       "Float64(\n    NaN,\n)"},
      {CellValue::str_borrowed("a\"b\\\n"), "StrBorrowed(\"a\\\"b\\\\\\n\")",
       "StrBorrowed(\n    \"a\\\"b\\\\\\n\",\n)"},
      {CellValue::str_owned(3), "StrOwned(3)", "StrOwned(\n    3,\n)"},
      {CellValue::bytes(raw), "Bytes([1, 255])",
       "Bytes(\n    [\n        1,\n        255,\n    ],\n)"},
      {CellValue::bytes({}), "Bytes([])", "Bytes(\n    [],\n)"},
      {CellValue::date({5}), "Date(SasDate { days_since_sas_epoch: 5 })",
       "Date(\n    SasDate {\n        days_since_sas_epoch: 5,\n    },\n)"},
      {CellValue::date_time({-60}), "DateTime(SasDateTime { seconds_since_sas_epoch: -60 })",
       "DateTime(\n    SasDateTime {\n        seconds_since_sas_epoch: -60,\n    },\n)"},
      {CellValue::time({59}), "Time(SasTime { seconds_since_midnight: 59 })",
       "Time(\n    SasTime {\n        seconds_since_midnight: 59,\n    },\n)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_string(c.cell), c.compact);
    EXPECT_EQ(debug_string(c.cell, true), c.alternate);
  }
  EXPECT_EQ(debug_string(SasDate{-1}), "SasDate { days_since_sas_epoch: -1 }");
  EXPECT_EQ(debug_string(ValueRef::str("x")), "Str(\"x\")");
}

}  // namespace
}  // namespace sas7bdat
