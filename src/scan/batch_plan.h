// Batch plans: the row plan of a batch visit (compiled for column builders), its columns split
// into the staged ones, which a row copies by one tight loop, and the others, which run the
// cell-decoding path; and the batch size and the rows each builder reserves.
#pragma once

#include <cstdint>
#include <vector>

#include "error.h"
#include "scan/request.h"
#include "scan/row_plan.h"

namespace sas7bdat {

inline constexpr const char* kVisitBatchesRawMode =
    "visit_batches does not support DecodeMode::Raw";

struct BatchPlan {
  RowPlan row_plan;  // compiled for PlanSink::ColumnBuilders
  // The columns of row_plan other than the staged ones: numbers first, then bytes, then texts,
  // each in plan order.
  std::vector<PlannedColumn> decoded;
  std::vector<PlannedColumn> staged;  // the Staged columns, in plan order
  std::uint64_t batch_size = 1;       // rows per handed-over batch
  std::uint64_t capacity = 1;         // rows reserved per builder
};

// The batch plan of a request: batch size (batch_row_count), capacity (the batch size, cut to
// the rows the visit can emit), row plan and steps. A Raw request is refused
// (kVisitBatchesRawMode), and so is a numeric column wider than 8 bytes (kNumericCellTooWide).
[[nodiscard]] Result<BatchPlan> compile_batch_plan(const ScanRequest& request);

}  // namespace sas7bdat
