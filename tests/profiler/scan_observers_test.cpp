/*
 * Tests the raw-row observers. numeric_cell_is_null decides from a cell's bytes and byte order
 * whether a numeric cell is null. raw_row_stats_visitor folds each raw row into the SampleStats of
 * a RawRowStats state, built from column start and end offsets and cell kinds. Rows are assembled
 * with the test-support encoders, in both byte orders where it matters. Counts are checked
 * exactly, including cells that lie past a row's end and counters already at the uint64 maximum.
 */
#include "scan_observers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/sas_writer.h"

namespace profiler {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sas7bdat::ColumnInfo;
using sas7bdat::LogicalType;

// The start value for the saturation test.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Each case gives cell bytes, the byte order and the expected answer. An empty cell is null,
// infinities are not, the NaN and SAS-missing cases are null at 2, 3 or 8 bytes, and bytes past
// the eighth make no difference.
TEST(NumericCellIsNull, ReadsTheMostSignificantBytesInTheFilesOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Bytes cell;
    bool big_endian;
    bool null;
  };
  const Case cases[] = {
      {"empty cell", {}, false, true},
      {"1.0 in 3 little-endian bytes", {0x00, 0xF0, 0x3F}, false, false},
      {"1.0 in 3 big-endian bytes", {0x3F, 0xF0, 0x00}, true, false},
      {"SAS missing '.' in 8 bytes", sastest::encode_number(sastest::sas_missing('.'), 8, false),
       false, true},
      {"SAS missing 'Z' in 3 bytes", sastest::encode_number(sastest::sas_missing('Z'), 3, false),
       false, true},
      {"SAS missing '_' big-endian", sastest::encode_number(sastest::sas_missing('_'), 8, true),
       true, true},
      {"quiet NaN with the sign set",
       sastest::encode_number(-std::bit_cast<double>(0x7FF8'0000'0000'0000ULL), 8, false), false,
       true},
      {"infinity", sastest::encode_number(inf, 8, false), false, false},
      {"negative infinity in 2 bytes", sastest::encode_number(-inf, 2, true), true, false},
      // A 2-byte cell whose fraction bits are set only in the second byte.
      {"NaN in 2 big-endian bytes", {0x7F, 0xF1}, true, true},
      {"bytes beyond the eighth are ignored",
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0xFF, 0xFF},
       false,
       false},
      {"one byte", {0x7F}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(numeric_cell_is_null(c.cell, c.big_endian), c.null);
  }
}

// Builds a state directly from cell descriptors (start, end, kind), without going through
// raw_row_stats and ColumnInfo. Byte order defaults to little-endian.
RawRowStats state_of(std::vector<RawRowStats::Column> columns, bool big_endian = false) {
  RawRowStats state;
  state.columns = std::move(columns);
  state.big_endian = big_endian;
  return state;
}

// One string cell per row. The trimmed length drops trailing spaces and NULs but keeps leading
// spaces and a trailing tab. A cell of padding alone, or one past the row, is empty and still
// counts as ASCII.
TEST(RawRowStatsVisitor, CountsStringCellsFromTheirRawBytes) {
  constexpr auto S = RawRowStats::CellKind::StringLike;
  struct Case {
    const char* what;
    Bytes row;
    std::uint64_t len;
    bool empty;
    bool ascii;
  };
  const Case cases[] = {
      {"leading spaces count, trailing go", {' ', ' ', 'a', 'b', ' ', ' '}, 4, false, true},
      {"NUL and space padding is empty", {0x00, 0x20, 0x00}, 0, true, true},
      {"a lone E9 is not ASCII", {0xE9}, 1, false, false},
      {"a trailing tab stays", {'a', '\t'}, 2, false, true},
      {"cell beyond the row is empty", {}, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cell spans the whole row, or lies beyond it for an empty row.
    RawRowStats state = state_of({{0, c.row.empty() ? 4 : c.row.size(), S}});
    raw_row_stats_visitor(state, 0, c.row);
    SampleStats expected;
    expected.rows_sampled = 1;
    expected.string_cells = 1;
    expected.total_trimmed_string_len = c.len;
    expected.max_trimmed_string_len = c.len;
    expected.empty_string_cells = c.empty ? 1 : 0;
    expected.ascii_string_cells = c.ascii ? 1 : 0;
    expected.non_ascii_string_cells = c.ascii ? 0 : 1;
    EXPECT_EQ(state.stats, expected);
  }
}

ColumnInfo column(std::uint32_t offset, std::uint32_t width, LogicalType type) {
  ColumnInfo c;
  c.offset = offset;
  c.width = width;
  c.logical_type = type;
  return c;
}

// Six columns over a 17-byte row (8 + 3 + 4 + 2). The last two columns lie past its end in every
// row.
TEST(RawRowStatsVisitor, WalksEveryColumnOfEveryRow) {
  const std::vector<ColumnInfo> columns = {
      column(0, 8, LogicalType::Float),
      column(8, 3, LogicalType::Date),
      column(11, 4, LogicalType::String),
      column(15, 2, LogicalType::Bytes),
      // Ends past every row below: a null numeric cell and an empty string cell each time.
      column(16, 8, LogicalType::Integer),
      column(4'294'967'295u, 4'294'967'295u, LogicalType::String),
  };
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    RawRowStats state = raw_row_stats(columns, big_endian);
    ASSERT_EQ(state.columns.size(), 6u);
    // The end is offset plus width, computed in 64 bits: 4294967295 + 4294967295 = 8589934590,
    // with no wrap.
    EXPECT_EQ(state.columns[5].end, 8'589'934'590u);

    auto row = [&](double n, double d, std::string_view s, Bytes b) {
      Bytes out = sastest::encode_number(n, 8, big_endian);
      const Bytes date = sastest::encode_number(d, 3, big_endian);
      out.insert(out.end(), date.begin(), date.end());
      const Bytes text = sastest::encode_string(s, 4);
      out.insert(out.end(), text.begin(), text.end());
      out.insert(out.end(), b.begin(), b.end());
      return out;
    };
    raw_row_stats_visitor(state, 0, row(1.5, 20000, "ab", {0xC3, 0xA9}));
    raw_row_stats_visitor(state, 1,
                          row(sastest::sas_missing(), sastest::sas_missing('A'), "", {0x00, 0x00}));
    raw_row_stats_visitor(state, 2, row(-2, 1, "wxyz", {'q', ' '}));

    SampleStats expected;
    expected.rows_sampled = 3;
    // Float, Date and Integer give 3 numeric-like cells per row, 9 over three rows. String, Bytes
    // and the far string likewise give 9 string cells.
    expected.numeric_like_cells = 9;
    expected.null_numeric_like_cells = 3 + 2;  // far_n in every row, both cells of row 1
    expected.string_cells = 9;
    expected.empty_string_cells = 3 + 2;  // far_s in every row, s and b of row 1
    expected.ascii_string_cells = 8;
    // The one non-ASCII cell is row 0's bytes cell. The lengths are "ab" 2, that bytes cell 2,
    // "wxyz" 4 and "q " trimmed to 1.
    expected.non_ascii_string_cells = 1;
    expected.total_trimmed_string_len = 2 + 2 + 4 + 1;
    expected.max_trimmed_string_len = 4;
    EXPECT_EQ(state.stats, expected);
  }
}

// Counters already at kMax stay there instead of wrapping. A total of kMax−1 plus the second row's
// length 2 is held at kMax, while the maximum length still records 2.
TEST(RawRowStatsVisitor, CountersSaturate) {
  RawRowStats state = state_of(
      {{0, 2, RawRowStats::CellKind::StringLike}, {2, 10, RawRowStats::CellKind::NumericLike}});
  SampleStats& s = state.stats;
  s.rows_sampled = s.string_cells = s.empty_string_cells = s.ascii_string_cells = kMax;
  s.numeric_like_cells = s.null_numeric_like_cells = kMax;
  s.total_trimmed_string_len = kMax - 1;
  raw_row_stats_visitor(state, 0, Bytes{' ', ' '});  // numeric cell beyond the row: null
  raw_row_stats_visitor(state, 1, Bytes{'a', 'b'});
  EXPECT_EQ(s.rows_sampled, kMax);
  EXPECT_EQ(s.string_cells, kMax);
  EXPECT_EQ(s.empty_string_cells, kMax);
  EXPECT_EQ(s.ascii_string_cells, kMax);
  EXPECT_EQ(s.numeric_like_cells, kMax);
  EXPECT_EQ(s.null_numeric_like_cells, kMax);
  EXPECT_EQ(s.total_trimmed_string_len, kMax);
  EXPECT_EQ(s.max_trimmed_string_len, 2u);
}

}  // namespace
}  // namespace profiler
