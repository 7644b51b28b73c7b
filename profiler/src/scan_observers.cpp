/*
 * Counts cell statistics straight from each row's raw bytes, using the column offsets, widths and
 * classes fixed once by raw_row_stats. raw_row_stats_visitor picks the byte order once per row and
 * calls the matching count_row instance, which slices every column's cell and counts it as a
 * numeric null check or a string length and ASCII test. Every counter goes through saturating_add.
 */
#include "scan_observers.h"

#include <sas7bdat/numbers.h>
#include <sas7bdat/request.h>
#include <sas7bdat/utf8.h>

#include <algorithm>

namespace profiler {

namespace {

using sas7bdat::saturating_add;

// A numeric cell is null when it is empty or holds a missing value (any NaN); a cell wider than
// a double is read by its first 8 bytes.
template <bool BigEndian>
bool is_null_numeric(std::span<const std::uint8_t> cell) {
  // At most 8 bytes are read: a 3-byte cell passes 3, a 12-byte cell passes its first 8.
  return cell.empty() || sas7bdat::is_missing_bits(sas7bdat::numeric_bits<BigEndian>(
                             cell.data(), std::min<std::size_t>(cell.size(), 8)));
}

void count_string_cell(SampleStats& s, std::span<const std::uint8_t> cell) {
  std::size_t len = cell.size();
  while (len > 0 && (cell[len - 1] == 0x00 || cell[len - 1] == 0x20)) --len;
  saturating_add(s.string_cells, 1);
  saturating_add(s.total_trimmed_string_len, len);
  if (len > s.max_trimmed_string_len) s.max_trimmed_string_len = len;
  // A cell empty after trimming counts as both empty and ASCII, so ASCII plus non-ASCII cells
  // always equals string_cells.
  if (len == 0) {
    saturating_add(s.empty_string_cells, 1);
    saturating_add(s.ascii_string_cells, 1);
  } else if (sas7bdat::is_ascii(cell.first(len))) {
    saturating_add(s.ascii_string_cells, 1);
  } else {
    saturating_add(s.non_ascii_string_cells, 1);
  }
}

template <bool BigEndian>
void count_row(RawRowStats& state, std::span<const std::uint8_t> row) {
  SampleStats& s = state.stats;
  saturating_add(s.rows_sampled, 1);
  const std::uint64_t row_len = row.size();
  for (const RawRowStats::Column& column : state.columns) {
    std::span<const std::uint8_t> cell;
    // The cell is sliced only when it lies inside the row; e.g. offset 10, width 8 in a 12-byte
    // row leaves it empty, so a numeric column counts it as null.
    if (column.start <= column.end && column.end <= row_len) {
      cell = row.subspan(static_cast<std::size_t>(column.start),
                         static_cast<std::size_t>(column.end - column.start));
    }
    if (column.kind == RawRowStats::CellKind::NumericLike) {
      saturating_add(s.numeric_like_cells, 1);
      if (is_null_numeric<BigEndian>(cell)) saturating_add(s.null_numeric_like_cells, 1);
    } else {
      count_string_cell(s, cell);
    }
  }
}

}  // namespace

RawRowStats raw_row_stats(std::span<const sas7bdat::ColumnInfo> columns, bool big_endian) {
  RawRowStats state;
  state.big_endian = big_endian;
  state.columns.reserve(columns.size());
  for (const sas7bdat::ColumnInfo& column : columns) {
    RawRowStats::Column entry;
    entry.start = column.offset;
    // The sum is taken in 64 bits.
    entry.end = std::uint64_t{column.offset} + column.width;
    entry.kind = sas7bdat::is_numeric_like(column.logical_type) ? RawRowStats::CellKind::NumericLike
                                                                : RawRowStats::CellKind::StringLike;
    state.columns.push_back(entry);
  }
  return state;
}

void raw_row_stats_visitor(RawRowStats& state, std::uint64_t /*row_index*/,
                           std::span<const std::uint8_t> row) {
  if (state.big_endian) {
    count_row<true>(state, row);
  } else {
    count_row<false>(state, row);
  }
}

bool numeric_cell_is_null(std::span<const std::uint8_t> cell, bool big_endian) {
  return big_endian ? is_null_numeric<true>(cell) : is_null_numeric<false>(cell);
}

}  // namespace profiler
