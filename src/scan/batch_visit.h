// The state and steps of a batch visit: the pending batch filled row by row (batch_rows.h),
// finished when it is full (staged columns narrowed, staged_numbers.h), shown to the visitor as
// a ColumnBatch and recycled into the next batch's builders. visit_batches (scan/batch.h) runs
// these over the page walk.
#pragma once

#include <sas7bdat/batch.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.h"
#include "scan/batch_plan.h"
#include "scan/batch_rows.h"
#include "scan/column_storage.h"
#include "scan/page_walk.h"

namespace sas7bdat {

// A finished batch, owned until it is recycled into the next batch's builders.
struct FinishedBatch {
  std::uint64_t first_row = 0;  // 0 when no row was appended
  std::uint64_t num_rows = 0;
  std::vector<FinishedColumn> columns;  // plan order
};

// Everything a batch visit keeps between rows.
struct BatchVisitState {
  BatchPlan plan;
  PendingBatch pending;
  std::uint64_t batches = 0;
  bool stopped = false;  // the batch visitor answered Stop
  // Reused from batch to batch.
  std::vector<FinishedColumn> spare_columns;
  std::vector<BatchColumn> views;
};

// A state with fresh builders for the plan.
[[nodiscard]] BatchVisitState new_batch_visit_state(BatchPlan plan);

// Takes the pending builders out of the state, finished (staged columns narrowed to "i64",
// "date", "datetime" or "time" when every present value allows it, else "f64"), and leaves the
// pending batch empty with no builders.
[[nodiscard]] FinishedBatch finish_staged_numeric_columns(BatchVisitState& state);

// Installs fresh builders for the next batch, reusing the storage of `done`, and empties the
// scratch text.
void install_fresh_builders(BatchVisitState& state, FinishedBatch&& done);

// Finishes the pending batch, shows it to the visitor, counts it and recycles its storage.
[[nodiscard]] Result<VisitFlow> hand_over_batch(BatchVisitState& state, BatchVisitor visitor);

// The bytes of rows a batch sink holds at most before it takes them in.
inline constexpr std::size_t kHeldRowBytes = std::size_t{256} << 10;

// The row sink of a batch visit: the raw observer sees the row, the row is appended, and a
// full batch goes to the visitor (whose Stop ends the walk). Runs of rows are appended column
// by column, cut where batches end; with a raw observer, which sees each row before it is
// appended, row by row. Rows handed one at a time (expanded compressed rows) are held, one
// after the other (copied, unless expanded where row_room offered), and appended as a run when the
// batch is full, when a row does not follow on, when kHeldRowBytes are held, or when the walk
// settles the sink; so a held row's error comes before anything that follows it can be seen.
template <bool BigEndian>
class BatchRowSink {
 public:
  // Pages are read 256 KiB at a time rather than the walk's usual 1 MiB: a batch of wide rows
  // fills about 1 MiB of columns from them, and both then fit a core's cache of 2 MiB, where a
  // 1 MiB read evicted part of the batch for every batch.
  static constexpr std::uint64_t kReadRunBytes = std::uint64_t{256} << 10;

  BatchRowSink(BatchVisitState& state, BatchVisitor visitor,
               const std::optional<RawRowVisitor>& raw_observer)
      : state_(&state), visitor_(visitor), raw_observer_(&raw_observer) {}

  [[nodiscard]] Result<VisitFlow> operator()(std::uint64_t row_index,
                                             std::span<const std::uint8_t> row) {
    if (*raw_observer_) {
      (**raw_observer_)(row_index, row);
      if (auto appended =
              append_batch_row<BigEndian>(state_->plan, state_->pending, row_index, row);
          !appended) {
        return std::unexpected(std::move(appended.error()));
      }
      return batch_done();
    }
    if (held_rows_ > 0 && (row_index != held_first_ + held_rows_ || row.size() != held_len_ ||
                           held_rows_ * held_len_ + row.size() > kHeldRowBytes)) {
      if (auto settled = settle(); !settled) return std::unexpected(std::move(settled.error()));
    }
    if (held_rows_ == 0) {
      held_first_ = row_index;
      held_len_ = row.size();
    }
    const std::size_t at = held_rows_ * held_len_;
    if (held_.size() < at + row.size()) held_.resize(std::max(at + row.size(), 2 * held_.size()));
    // A row expanded in its room is in place already.
    if (!row.empty() && row.data() != held_.data() + at) {
      std::memcpy(held_.data() + at, row.data(), row.size());
    }
    held_rows_ += 1;
    if (state_->pending.rows_in_batch + held_rows_ >= state_->plan.batch_size) {
      if (auto settled = settle(); !settled) return std::unexpected(std::move(settled.error()));
      return batch_done();
    }
    return VisitFlow::Continue;
  }

  // Where the row would be held when handed now: after the rows held when it follows on, at the
  // start when none is held; null with a raw observer (rows are then not held), when the row
  // would first settle the rows held, or when it alone is longer than kHeldRowBytes.
  [[nodiscard]] std::uint8_t* row_room(std::uint64_t row_index, std::uint32_t row_len) {
    if (*raw_observer_) return nullptr;
    std::size_t at = 0;
    if (held_rows_ > 0) {
      if (row_index != held_first_ + held_rows_ || row_len != held_len_ ||
          held_rows_ * held_len_ + row_len > kHeldRowBytes) {
        return nullptr;
      }
      at = held_rows_ * held_len_;
    } else if (row_len > kHeldRowBytes) {
      return nullptr;
    }
    const std::size_t need = at + row_len + kExpandReadsPast;
    if (held_.size() < need) held_.resize(std::max(need, 2 * held_.size()));
    return held_.data() + at;
  }

  // Appends the rows held, as one run.
  [[nodiscard]] Result<void> settle() {
    if (held_rows_ == 0) return {};
    const std::size_t count = held_rows_;
    held_rows_ = 0;
    return append_batch_rows<BigEndian>(state_->plan, state_->pending, held_first_, held_.data(),
                                        static_cast<std::uint32_t>(held_len_), count);
  }

  [[nodiscard]] Result<RowRunFlow> rows(std::uint64_t first_index, const std::uint8_t* first,
                                        std::uint32_t row_len, std::uint64_t count) {
    if (auto settled = settle(); !settled) return std::unexpected(std::move(settled.error()));
    std::uint64_t done = 0;
    while (done < count) {
      Result<VisitFlow> flow = VisitFlow::Continue;
      if (*raw_observer_) {
        flow = (*this)(first_index + done, {first + done * row_len, row_len});
        done += 1;
      } else {
        const std::uint64_t n =
            std::min(count - done, state_->plan.batch_size - state_->pending.rows_in_batch);
        if (auto appended =
                append_batch_rows<BigEndian>(state_->plan, state_->pending, first_index + done,
                                             first + done * row_len, row_len, n);
            !appended) {
          return std::unexpected(std::move(appended.error()));
        }
        done += n;
        flow = batch_done();
      }
      if (!flow) return std::unexpected(std::move(flow.error()));
      if (*flow == VisitFlow::Stop) return RowRunFlow{VisitFlow::Stop, done};
    }
    return RowRunFlow{VisitFlow::Continue, done};
  }

 private:
  // A full batch goes to the visitor.
  [[nodiscard]] Result<VisitFlow> batch_done() {
    if (state_->pending.rows_in_batch >= state_->plan.batch_size) {
      return hand_over_batch(*state_, visitor_);
    }
    return VisitFlow::Continue;
  }

  BatchVisitState* state_;
  BatchVisitor visitor_;
  const std::optional<RawRowVisitor>* raw_observer_;
  // The rows held: held_rows_ rows of held_len_ bytes, the first with index held_first_.
  std::vector<std::uint8_t> held_;
  std::uint64_t held_first_ = 0;
  std::size_t held_rows_ = 0;
  std::size_t held_len_ = 0;
};

// After a successful walk that the visitor did not stop: the partly filled batch, if any row
// is in it, goes to the visitor.
[[nodiscard]] Result<void> finish_last_batch(BatchVisitState& state, BatchVisitor visitor);

}  // namespace sas7bdat
