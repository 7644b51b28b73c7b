#include "scan/batch_plan.h"

#include <algorithm>
#include <optional>

#include "pages.h"

namespace sas7bdat {
namespace {

// How a staged cell is read from a row of the plan, or none for a column that is not staged.
std::optional<NumberLoad> staged_load(const RowPlan& plan, const PlannedColumn& c) {
  if (c.decode_kind != DecodeKind::Staged && c.decode_kind != DecodeKind::FloatBits) {
    return std::nullopt;
  }
  return number_load(plan.big_endian, c.start, c.width, plan.max_end);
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
  const std::vector<PlannedColumn>& columns = plan.row_plan.columns;
  plan.is_staged.assign(columns.size(), 0);
  for (const bool whole : {true, false}) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const auto load = staged_load(plan.row_plan, columns[i]);
      if (!load || (columns[i].width == 8) != whole) continue;
      plan.staged.push_back(columns[i]);
      plan.staged_loads.push_back(*load);
      plan.is_staged[i] = 1;
    }
    if (whole) plan.staged_whole = plan.staged.size();
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const PlannedColumn& c = columns[i];
    if (plan.is_staged[i] != 0) continue;
    switch (c.decode_kind) {
      case DecodeKind::Bytes:
        plan.bytes.push_back(c);
        break;
      case DecodeKind::Text:
        plan.texts.push_back(c);
        break;
      default:
        plan.numbers.push_back(c);
        break;
    }
  }
  return plan;
}

}  // namespace sas7bdat
