#include "scan_observers.h"

#include <bit>
#include <cstring>

#include "scan/raw.h"
#include "utf8.h"

namespace profiler {

namespace {

using sas7bdat::saturating_add;

constexpr std::uint64_t kExponentMask = 0x7FF0'0000'0000'0000ULL;
constexpr std::uint64_t kFractionMask = 0x000F'FFFF'FFFF'FFFFULL;

// The 64 bits of a non-empty numeric cell, read in the file's byte order: the first 8 bytes, or
// for a shorter cell its bytes as the most significant ones and zeros below.
template <bool BigEndian>
std::uint64_t numeric_bits(std::span<const std::uint8_t> cell) {
  std::uint8_t buf[8] = {};
  const std::size_t n = cell.size() < 8 ? cell.size() : 8;
  // In big-endian order the most significant bytes come first; in little-endian order last.
  std::memcpy(BigEndian ? buf : buf + (8 - n), cell.data(), n);
  std::uint64_t bits = 0;
  std::memcpy(&bits, buf, 8);
  if constexpr ((std::endian::native == std::endian::big) != BigEndian) bits = std::byteswap(bits);
  return bits;
}

bool is_nan_bits(std::uint64_t bits) {
  return (bits & kExponentMask) == kExponentMask && (bits & kFractionMask) != 0;
}

template <bool BigEndian>
bool is_null_numeric(std::span<const std::uint8_t> cell) {
  return cell.empty() || is_nan_bits(numeric_bits<BigEndian>(cell));
}

void count_string_cell(SampleStats& s, std::span<const std::uint8_t> cell) {
  std::size_t len = cell.size();
  while (len > 0 && (cell[len - 1] == 0x00 || cell[len - 1] == 0x20)) --len;
  saturating_add(s.string_cells, 1);
  saturating_add(s.total_trimmed_string_len, len);
  if (len > s.max_trimmed_string_len) s.max_trimmed_string_len = len;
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
