// Indexed parallel map on the process's oneTBB worker pool: every item is handled by one task
// from start to end and its result lands in the slot of its index, so the output keeps the input
// order whatever the order of completion. The pool size is oneTBB's default (it follows the
// process's CPU affinity); WorkerLimit caps it for as long as it lives.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include "out_of_memory.h"

// ThreadSanitizer cannot see the hand-offs inside the (uninstrumented) oneTBB library; the
// parallel maps state them: the caller's work happens before every item, every item before the
// caller's return. Items are not ordered among themselves, so races between items still show.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace profiler {

namespace detail {
inline void tsan_acquire([[maybe_unused]] void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(token);
#endif
}
inline void tsan_release([[maybe_unused]] void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(token);
#endif
}
}  // namespace detail

// Number of threads a parallel map may use by default (the calling thread included).
[[nodiscard]] std::size_t default_worker_count();

// While alive, no parallel map of the process uses more than `workers` threads (at least 1).
// Limits nest: the smallest live limit applies.
class WorkerLimit {
 public:
  explicit WorkerLimit(std::size_t workers);
  WorkerLimit(const WorkerLimit&) = delete;
  WorkerLimit& operator=(const WorkerLimit&) = delete;

 private:
  oneapi::tbb::global_control control_;
};

// The threads a process may run when its address space is limited to `limit` bytes of which
// `in_use` are taken: every pool thread reserves `per_thread` bytes (its stack and the first
// segment of its allocator heap) and half of the room left is kept for the work itself. At least
// 1 (the calling thread), at most `workers`.
[[nodiscard]] std::size_t workers_within_address_space(std::uint64_t limit, std::uint64_t in_use,
                                                       std::uint64_t per_thread,
                                                       std::size_t workers);

// Caps the pool, for the rest of the process, at the threads the process's address-space limit
// leaves room for (no cap when the process has no such limit): a pool thread that cannot get its
// stack ends the process inside oneTBB, and one that gets no heap fails every item it takes. The
// cap is never lifted: lifting it makes oneTBB start the threads it held back.
void limit_workers_to_address_space();

// Calls f(i) for every i in [0, count) in parallel and returns the results in index order.
// The result type needs no default constructor. An item whose worker runs out of memory is done
// again on the calling thread once the others are done (a worker whose allocator cannot set up
// its heap fails every allocation, while the calling thread's heap is there); any exception
// thrown there, and any other exception thrown by f, reaches the caller.
template <typename F>
[[nodiscard]] auto parallel_map_indices(std::size_t count, F&& f)
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<R>> slots(count);
  char started = 0, finished = 0;
  detail::tsan_release(&started);
  // Grain 1 with the simple partitioner: each leaf task is exactly one item, so one slow item
  // never holds back others queued behind it on the same thread.
  // Every task states its end, also when f throws; the caller takes those ends in, also when
  // the map ends with that exception (oneTBB rethrows it once every task is done).
  struct TaskEnd {
    char* token;
    ~TaskEnd() { detail::tsan_release(token); }
  };
  try {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
          detail::tsan_acquire(&started);
          const TaskEnd end{&finished};
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            try {
              const OutOfMemoryCaught caught;
              slots[i].emplace(f(i));
            } catch (const std::bad_alloc&) {
              // Left empty for the calling thread.
            }
          }
        },
        oneapi::tbb::simple_partitioner{});
  } catch (...) {
    detail::tsan_acquire(&finished);
    throw;
  }
  detail::tsan_acquire(&finished);
  for (std::size_t i = 0; i < count; ++i) {
    if (!slots[i]) slots[i].emplace(f(i));
  }
  std::vector<R> results;
  results.reserve(count);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

// Calls f(item) for every item of a random-access range in parallel and returns the results in
// item order.
template <std::ranges::random_access_range Items, typename F>
[[nodiscard]] auto parallel_map(const Items& items, F&& f)
    -> std::vector<std::invoke_result_t<F&, std::ranges::range_reference_t<const Items>>> {
  return parallel_map_indices(std::ranges::size(items), [&](std::size_t i) {
    return f(
        std::ranges::begin(items)[static_cast<std::ranges::range_difference_t<const Items>>(i)]);
  });
}

}  // namespace profiler
