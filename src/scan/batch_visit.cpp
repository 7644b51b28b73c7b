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

namespace {

// Makes every builder an empty one of its planned column, keeping its storage, for the next
// batch.
void reset_builders(BatchVisitState& state) {
  const BatchPlan& plan = state.plan;
  const std::vector<PlannedColumn>& columns = plan.row_plan.columns;
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    reset_column_builder(builders[i], columns[i].type, plan.capacity, columns[i].width,
                         plan.is_staged[i] != 0);
  }
  // Staged arrays are written by row index: sized for the batch up front (within the
  // reservation cap), grown by the row loop if ever more rows arrive.
  state.pending.staged_room = static_cast<std::size_t>(
      std::min<std::uint64_t>(plan.capacity, kMaxReservedBytes / sizeof(std::uint64_t)));
  state.pending.first_row.reset();
  state.pending.rows_in_batch = 0;
  state.pending.scratch.clear();
}

// The staged "f64" columns whose missing values were marked as they were copied.
void note_marked_columns(BatchVisitState& state) {
  if (state.pending.rows_in_batch == 0) return;
  const std::vector<StagedOut>& outs = state.pending.staged_out;
  for (std::size_t k = 0; k < outs.size(); ++k) {
    if (outs[k].valid == nullptr) continue;
    ColumnBuilder& b = state.pending.builders[state.plan.staged[k].index];
    b.marked = true;
    b.arrays.has_validity = outs[k].missing;
  }
}

// Finishes a builder of a batch of `rows` rows where it is, and gives the type it finished as.
BatchColumnType finish_in_place(ColumnBuilder& b, std::uint64_t rows) {
  if (!b.staged) return b.type;
  // Staged arrays of a visit hold room for more rows than were appended.
  if (b.arrays.f64.size() > rows) b.arrays.f64.resize_for_overwrite(static_cast<std::size_t>(rows));
  return b.marked ? finish_marked_column(b) : finish_staged_column(b);
}

}  // namespace

void install_fresh_builders(BatchVisitState& state, FinishedBatch&& done) {
  std::vector<ColumnBuilder>& builders = state.pending.builders;
  builders.resize(state.plan.row_plan.columns.size());
  for (std::size_t i = 0; i < builders.size() && i < done.columns.size(); ++i) {
    builders[i].arrays = std::move(done.columns[i].arrays);
  }
  done.columns.clear();
  state.spare_columns = std::move(done.columns);
  reset_builders(state);
}

FinishedBatch finish_staged_numeric_columns(BatchVisitState& state) {
  FinishedBatch batch;
  batch.first_row = state.pending.first_row.value_or(0);
  batch.num_rows = state.pending.rows_in_batch;
  batch.columns = std::move(state.spare_columns);
  batch.columns.clear();
  batch.columns.reserve(state.pending.builders.size());
  note_marked_columns(state);
  for (ColumnBuilder& b : state.pending.builders) {
    FinishedColumn& f = batch.columns.emplace_back();
    f.type = finish_in_place(b, batch.num_rows);
    f.arrays = std::move(b.arrays);
  }
  state.pending.builders.clear();
  state.pending.first_row.reset();
  state.pending.rows_in_batch = 0;
  return batch;
}

// The batch is finished and shown where its builders hold it, and the builders are emptied
// for the next batch, their storage kept.
Result<VisitFlow> hand_over_batch(BatchVisitState& state, BatchVisitor visitor) {
  const std::uint64_t first_row = state.pending.first_row.value_or(0);
  const std::uint64_t rows = state.pending.rows_in_batch;
  note_marked_columns(state);
  state.views.clear();
  for (ColumnBuilder& b : state.pending.builders) {
    state.views.push_back(column_view(finish_in_place(b, rows), b.arrays));
  }
  Result<VisitFlow> flow =
      visitor(ColumnBatch{first_row, rows, std::span<const BatchColumn>(state.views)});
  state.views.clear();
  saturating_add(state.batches, 1);
  if (flow && *flow == VisitFlow::Stop) state.stopped = true;
  reset_builders(state);
  return flow;
}

Result<void> finish_last_batch(BatchVisitState& state, BatchVisitor visitor) {
  if (state.stopped || state.pending.rows_in_batch == 0) return {};
  auto flow = hand_over_batch(state, visitor);
  if (!flow) return std::unexpected(std::move(flow.error()));
  return {};
}

}  // namespace sas7bdat
