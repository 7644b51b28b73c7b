// Batch plans: the row plan of a batch visit (compiled for column builders), its columns split
// into families that a row appends by a loop each (the staged numbers by one masked word load
// each, the others through the kernels of the cell-decoding path), and the batch size and the
// rows each builder reserves.
#pragma once

#include <sas7bdat/request.h>

#include <cstdint>
#include <vector>

#include "error.h"
#include "scan/numeric.h"
#include "scan/row_plan.h"

namespace sas7bdat {

inline constexpr const char* kVisitBatchesRawMode =
    "visit_batches does not support DecodeMode::Raw";

// The families, each in plan order; a row runs them in this order.
struct BatchPlan {
  RowPlan row_plan;  // compiled for PlanSink::ColumnBuilders
  // Staged, and the narrow "f64" numbers kept as their stored bits (FloatBits) that one word of
  // a row of max_end bytes holds: both are copied as patterns and their missing values found when
  // the batch is finished. The first staged_whole are whole 8-byte cells, the others narrow
  // ones, each part in plan order.
  std::vector<PlannedColumn> staged;
  std::vector<NumberLoad> staged_loads;  // how each staged cell is read, in the order of staged
  std::size_t staged_whole = 0;
  std::vector<std::uint8_t> is_staged;  // 1 or 0 per planned column, in plan order
  std::vector<PlannedColumn> numbers;   // the other numbers (Number, Date, ..., FloatBits, Null)
  std::vector<PlannedColumn> bytes;     // Bytes
  std::vector<PlannedColumn> texts;     // Text
  std::uint64_t batch_size = 1;         // rows per handed-over batch
  std::uint64_t capacity = 1;           // rows reserved per builder
};

// The batch plan of a request: batch size (batch_row_count), capacity (the batch size, cut to
// the rows the visit can emit), row plan and families. A Raw request is refused
// (kVisitBatchesRawMode), and so is a numeric column wider than 8 bytes (kNumericCellTooWide).
[[nodiscard]] Result<BatchPlan> compile_batch_plan(const ScanRequest& request);

}  // namespace sas7bdat
