// The raw-row statistics observer of bulkgauge's scan run: counts string-like and numeric-like
// cells of every emitted row straight from its raw bytes, over every column whatever the
// projection, without decoding. The column table is fixed once per file; the per-row work is one
// walk over it with no allocation. Every counter saturates.
#pragma once

#include <sas7bdat/layout.h>

#include <cstdint>
#include <span>
#include <vector>

#include "structure_profile.h"

namespace profiler {

// One file's observer state: the column table, the counters and the byte order.
struct RawRowStats {
  enum class CellKind : std::uint8_t { StringLike, NumericLike };
  struct Column {
    std::uint64_t start = 0;  // offset of the cell in the row
    std::uint64_t end = 0;    // offset + width
    CellKind kind = CellKind::StringLike;
  };

  std::vector<Column> columns;  // every column, in file order
  SampleStats stats;
  bool big_endian = false;
};

// The observer state of a data set with these columns (in file order) and byte order.
[[nodiscard]] RawRowStats raw_row_stats(std::span<const sas7bdat::ColumnInfo> columns,
                                        bool big_endian);

// Counts one emitted row into the state. A cell that does not lie wholly inside the row is
// empty: a null numeric cell or an empty (ASCII) string cell.
void raw_row_stats_visitor(RawRowStats& state, std::uint64_t row_index,
                           std::span<const std::uint8_t> row);

// True when a numeric cell is missing: empty, or its double is a NaN (any payload or sign).
// Cells of 8 bytes or more give their first 8 in the given byte order; 1 to 7 bytes are the
// most significant bytes of the double, the rest zero. Infinities are not null.
[[nodiscard]] bool numeric_cell_is_null(std::span<const std::uint8_t> cell, bool big_endian);

}  // namespace profiler
