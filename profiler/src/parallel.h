// Indexed parallel map on threads of its own: every item is handled by one thread from start to
// end and its result lands in the slot of its index, so the output keeps the input order whatever
// the order of completion. Threads take the next unstarted item in index order, so a list sorted
// by decreasing cost starts its longest items first. The thread count is the number of processors
// the process may run on (its CPU affinity), never more than the items; WorkerLimit caps it for as
// long as it lives. The threads are started by the first map that needs them and then wait for
// the next one until the process ends, so a map never waits for threads to end.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace profiler {

// Number of threads a parallel map may use by default (the calling thread included).
[[nodiscard]] std::size_t default_worker_count();

// While alive, no parallel map of the process uses more than `workers` threads (at least 1).
// Limits nest: the smallest live limit applies.
class WorkerLimit {
 public:
  explicit WorkerLimit(std::size_t workers);
  ~WorkerLimit();
  WorkerLimit(const WorkerLimit&) = delete;
  WorkerLimit& operator=(const WorkerLimit&) = delete;

 private:
  std::size_t workers_;
};

namespace detail {

// The number of threads a map of `count` items uses: the default, capped by the live limits and
// by the count (at least 1).
[[nodiscard]] std::size_t map_thread_count(std::size_t count);

// Calls work(context) on the calling thread and on up to threads - 1 other threads, and returns
// once every call has returned. `work` must share the items out among the calls (a call may come
// when all items are taken) and must not throw. A thread that cannot be started leaves its share
// to the others.
void run_on_threads(std::size_t threads, void (*work)(void*), void* context);

}  // namespace detail

// Calls f(i) for every i in [0, count) in parallel and returns the results in index order.
// The result type needs no default constructor. An item whose thread runs out of memory is done
// again on the calling thread once the others are done (a thread whose allocator cannot set up
// its heap fails every allocation, while the calling thread's heap is there); any exception
// thrown there, and any other exception thrown by f, reaches the caller (the first one, once the
// items under way are done; no further item starts after it).
template <typename F>
[[nodiscard]] auto parallel_map_indices(std::size_t count, F&& f)
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  struct Shared {
    Shared(F& fn, std::size_t n) : f(fn), slots(n) {}
    F& f;
    std::vector<std::optional<R>> slots;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
  } shared(f, count);
  const auto work = [](void* context) {
    Shared& s = *static_cast<Shared*>(context);
    const std::size_t total = s.slots.size();
    while (!s.failed.load(std::memory_order_relaxed)) {
      const std::size_t i = s.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= total) return;
      try {
        s.slots[i].emplace(s.f(i));
      } catch (const std::bad_alloc&) {
        // Left empty for the calling thread.
      } catch (...) {
        const std::lock_guard lock(s.failure_mutex);
        if (!s.failure) s.failure = std::current_exception();
        s.failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  if (count > 0) detail::run_on_threads(detail::map_thread_count(count), work, &shared);
  if (shared.failure) std::rethrow_exception(shared.failure);
  for (std::size_t i = 0; i < count; ++i) {
    if (!shared.slots[i]) shared.slots[i].emplace(f(i));
  }
  std::vector<R> results;
  results.reserve(count);
  for (auto& slot : shared.slots) results.push_back(std::move(*slot));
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
