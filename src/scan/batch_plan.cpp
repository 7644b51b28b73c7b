#include "scan/batch_plan.h"

#include <algorithm>

namespace sas7bdat {
namespace {

// Where a step runs in a batch row: numbers, which cannot fail, before bytes and texts.
int step_rank(DecodeKind kind) {
  switch (kind) {
    case DecodeKind::Bytes:
      return 1;
    case DecodeKind::Text:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

Result<BatchPlan> compile_batch_plan(const ScanRequest& request) {
  if (request.decode_mode == DecodeMode::Raw) {
    return std::unexpected(ReaderError::unsupported(kVisitBatchesRawMode));
  }
  const DatasetLayout& layout = *request.dataset.layout;
  BatchPlan plan;
  plan.batch_size = batch_row_count(request.batch_size, layout);

  // The rows the visit can emit: the declared row count cut to the window and the limit, and
  // never more than the page plan holds, so that a file's claims cannot size the builders.
  std::uint64_t rows = request.dataset.metadata->row_count;
  if (request.row_range) {
    const std::uint64_t end = std::min(request.row_range->second, rows);
    const std::uint64_t start = std::min(request.row_range->first, end);
    rows = end - start;
  }
  if (request.limit) rows = std::min(rows, *request.limit);
  plan.capacity = std::min(plan.batch_size, std::max<std::uint64_t>(1, rows));
  plan.capacity =
      std::min(plan.capacity, std::max<std::uint64_t>(1, request.dataset.plan->planned_rows));

  auto row_plan = compile_row_plan(request, PlanSink::ColumnBuilders);
  if (!row_plan) return std::unexpected(std::move(row_plan.error()));
  plan.row_plan = std::move(*row_plan);
  for (const PlannedColumn& c : plan.row_plan.columns) {
    (c.decode_kind == DecodeKind::Staged ? plan.staged : plan.decoded).push_back(c);
  }
  std::stable_sort(plan.decoded.begin(), plan.decoded.end(),
                   [](const PlannedColumn& a, const PlannedColumn& b) {
                     return step_rank(a.decode_kind) < step_rank(b.decode_kind);
                   });
  return plan;
}

}  // namespace sas7bdat
