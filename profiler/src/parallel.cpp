#include "parallel.h"

#include <sched.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

namespace profiler {

namespace {

// The caps of the live WorkerLimits, in construction order.
std::mutex& limits_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::size_t>& live_limits() {
  static std::vector<std::size_t> limits;
  return limits;
}

// Starts up to `count` threads running work(context) into `started`; a thread that cannot be
// started leaves its share to the others.
void start_threads(std::vector<std::thread>& started, std::size_t count, void (*work)(void*),
                   void* context) {
  try {
    started.reserve(count);
    for (std::size_t i = 0; i < count; ++i) started.emplace_back(work, context);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

std::size_t default_worker_count() {
  // The processors of the process's affinity mask; the machine's count when that cannot be read.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerLimit::WorkerLimit(std::size_t workers) : workers_(std::max<std::size_t>(1, workers)) {
  const std::lock_guard lock(limits_mutex());
  live_limits().push_back(workers_);
}

WorkerLimit::~WorkerLimit() {
  const std::lock_guard lock(limits_mutex());
  std::vector<std::size_t>& limits = live_limits();
  const auto it = std::find(limits.rbegin(), limits.rend(), workers_);
  if (it != limits.rend()) limits.erase(std::next(it).base());
}

namespace detail {

std::size_t map_thread_count(std::size_t count) {
  std::size_t threads = default_worker_count();
  {
    const std::lock_guard lock(limits_mutex());
    for (const std::size_t limit : live_limits()) threads = std::min(threads, limit);
  }
  return std::max<std::size_t>(1, std::min(threads, count));
}

void run_on_threads(std::size_t threads, void (*work)(void*), void* context) {
  if (threads <= 1) {
    work(context);
    return;
  }
  // The calling thread starts on the items at once; the first new thread starts the others before
  // it joins in, so no item waits for every thread to be made.
  const auto first_thread = [threads, work, context] {
    std::vector<std::thread> others;
    start_threads(others, threads - 2, work, context);
    work(context);
    for (std::thread& thread : others) thread.join();
  };
  std::optional<std::thread> first;
  try {
    first.emplace(first_thread);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  work(context);
  if (first) first->join();
}

}  // namespace detail

}  // namespace profiler
