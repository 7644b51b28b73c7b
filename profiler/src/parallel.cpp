#include "parallel.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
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

// Calls work(context) on the calling thread and on threads - 1 new threads, joined at the end.
// The calling thread starts on the items at once; the first new thread starts the others before
// it joins in, so no item waits for every thread to be made.
void run_on_new_threads(std::size_t threads, void (*work)(void*), void* context) {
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

// The threads that help the maps of the process, one map at a time. A map offers its work to a
// number of helpers; each waiting thread takes the offer at most once, and the map closes the offer
// when the calling thread's own call returns (the items are all taken then), waiting only for the
// helpers still inside a call. Threads are never ended: they wait for the next offer until the
// process exits, so the pool is never destroyed either.
class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool* const pool = new WorkerPool;
    return *pool;
  }

  // False, doing nothing, while another map holds the pool.
  bool run(std::size_t helpers, void (*work)(void*), void* context) {
    std::size_t to_start = 0;
    {
      const std::lock_guard lock(mutex_);
      if (busy_) return false;
      busy_ = true;
      work_ = work;
      context_ = context;
      offered_ = helpers;
      ++generation_;
      if (helpers > threads_) to_start = helpers - threads_;
      threads_ += to_start;
    }
    offer_.notify_all();
    if (to_start > 0) start_helpers(to_start);
    work(context);
    std::unique_lock lock(mutex_);
    offered_ = 0;
    finished_.wait(lock, [this] { return inside_ == 0; });
    busy_ = false;
    return true;
  }

 private:
  WorkerPool() = default;

  // The first new thread starts the others, so the calling thread is not held up making them.
  void start_helpers(std::size_t count) {
    const auto first = [this, count] {
      for (std::size_t i = 1; i < count; ++i) {
        if (!start_detached([this] { serve(); })) {
          const std::lock_guard lock(mutex_);
          --threads_;
        }
      }
      serve();
    };
    if (!start_detached(first)) {
      const std::lock_guard lock(mutex_);
      threads_ -= count;
    }
  }

  // A thread that cannot be started is taken off the count; the others share its part.
  template <typename F>
  bool start_detached(F&& f) {
    try {
      std::thread(std::forward<F>(f)).detach();
      return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
  }

  [[noreturn]] void serve() {
    std::uint64_t served = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      offer_.wait(lock, [&] { return offered_ > 0 && generation_ != served; });
      served = generation_;
      --offered_;
      ++inside_;
      void (*const work)(void*) = work_;
      void* const context = context_;
      lock.unlock();
      work(context);
      lock.lock();
      if (--inside_ == 0) finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable offer_;
  std::condition_variable finished_;
  std::size_t threads_ = 0;  // started (or being started)
  bool busy_ = false;
  std::uint64_t generation_ = 0;  // counts the offers
  void (*work_)(void*) = nullptr;
  void* context_ = nullptr;
  std::size_t offered_ = 0;  // helpers the open offer still takes
  std::size_t inside_ = 0;   // helpers inside a call of the current map
};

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
  if (!WorkerPool::instance().run(threads - 1, work, context)) {
    // A map inside a map (or beside another one): its threads live for this map only.
    run_on_new_threads(threads, work, context);
  }
}

}  // namespace detail

}  // namespace profiler
