#include "scan/batch_visit.h"

#include <algorithm>

#include "scan/staged_numbers.h"

namespace sas7bdat {

BatchVisitState new_batch_visit_state(BatchPlan plan) {
  BatchVisitState state;
  state.plan = std::move(plan);
  install_fresh_builders(state, FinishedBatch{});
  return state;
}

void install_fresh_builders(BatchVisitState& state, FinishedBatch&& done) {
  const BatchPlan& plan = state.plan;
  const std::vector<PlannedColumn>& columns = plan.row_plan.columns;
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  builders.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i < done.columns.size()) builders[i].arrays = std::move(done.columns[i].arrays);
    reset_column_builder(builders[i], columns[i].type, plan.capacity, columns[i].width,
                         plan.is_staged[i] != 0);
  }
  // Staged arrays are written by row index: sized for the batch up front (within the
  // reservation cap), grown by the row loop if ever more rows arrive.
  state.pending.staged_room = static_cast<std::size_t>(
      std::min<std::uint64_t>(plan.capacity, kMaxReservedBytes / sizeof(std::uint64_t)));
  done.columns.clear();
  state.spare_columns = std::move(done.columns);
  state.pending.first_row.reset();
  state.pending.rows_in_batch = 0;
  state.pending.scratch.clear();
}

FinishedBatch finish_staged_numeric_columns(BatchVisitState& state) {
  FinishedBatch batch;
  batch.first_row = state.pending.first_row.value_or(0);
  batch.num_rows = state.pending.rows_in_batch;
  batch.columns = std::move(state.spare_columns);
  batch.columns.clear();
  batch.columns.reserve(state.pending.builders.size());
  // The staged "f64" columns had their missing values marked as they were copied.
  if (batch.num_rows > 0) {
    const std::vector<StagedOut>& outs = state.pending.staged_out;
    for (std::size_t k = 0; k < outs.size(); ++k) {
      if (outs[k].valid == nullptr) continue;
      ColumnBuilder& b = state.pending.builders[state.plan.staged[k].index];
      b.marked = true;
      b.arrays.has_validity = outs[k].missing;
    }
  }
  for (ColumnBuilder& b : state.pending.builders) {
    FinishedColumn& f = batch.columns.emplace_back();
    if (b.staged) {
      // Staged arrays of a visit hold room for more rows than were appended.
      if (b.arrays.f64.size() > batch.num_rows) {
        b.arrays.f64.resize_for_overwrite(static_cast<std::size_t>(batch.num_rows));
      }
      f.type = b.marked ? finish_marked_column(b) : finish_staged_column(b);
    } else {
      f.type = b.type;
    }
    f.arrays = std::move(b.arrays);
  }
  state.pending.builders.clear();
  state.pending.first_row.reset();
  state.pending.rows_in_batch = 0;
  return batch;
}

Result<VisitFlow> hand_over_batch(BatchVisitState& state, BatchVisitor visitor) {
  FinishedBatch batch = finish_staged_numeric_columns(state);
  finish_batch(batch.columns, state.views);
  Result<VisitFlow> flow = visitor(
      ColumnBatch{batch.first_row, batch.num_rows, std::span<const BatchColumn>(state.views)});
  state.views.clear();
  saturating_add(state.batches, 1);
  if (flow && *flow == VisitFlow::Stop) state.stopped = true;
  install_fresh_builders(state, std::move(batch));
  return flow;
}

Result<void> finish_last_batch(BatchVisitState& state, BatchVisitor visitor) {
  if (state.stopped || state.pending.rows_in_batch == 0) return {};
  auto flow = hand_over_batch(state, visitor);
  if (!flow) return std::unexpected(std::move(flow.error()));
  return {};
}

}  // namespace sas7bdat
