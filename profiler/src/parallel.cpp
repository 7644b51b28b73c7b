#include "parallel.h"

#include <oneapi/tbb/info.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace profiler {

std::size_t default_worker_count() {
  // oneTBB's default concurrency counts the processors of the process's affinity mask.
  return static_cast<std::size_t>(std::max(1, oneapi::tbb::info::default_concurrency()));
}

WorkerLimit::WorkerLimit(std::size_t workers)
    : control_(oneapi::tbb::global_control::max_allowed_parallelism,
               std::max<std::size_t>(1, workers)) {}

std::size_t workers_within_address_space(std::uint64_t limit, std::uint64_t in_use,
                                         std::uint64_t per_thread, std::size_t workers) {
  const std::uint64_t room = limit > in_use ? (limit - in_use) / 2 : 0;
  const std::uint64_t threads = 1 + room / std::max<std::uint64_t>(per_thread, 1);
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(threads, 1, std::max<std::size_t>(workers, 1)));
}

namespace {

// The process's mapped address space in bytes (the first field of /proc/self/statm, in pages),
// or none when it cannot be read.
std::optional<std::uint64_t> address_space_in_use() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return std::nullopt;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (!read || page_size <= 0) return std::nullopt;
  return pages * static_cast<std::uint64_t>(page_size);
}

}  // namespace

void limit_workers_to_address_space() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const std::optional<std::uint64_t> in_use = address_space_in_use();
  if (!in_use) return;
  // A thread's first heap segment of the process allocator is 32 MiB; 1 MiB more covers its
  // guard page and the pool's own per-thread state.
  const std::uint64_t stack =
      oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::thread_stack_size);
  const std::uint64_t per_thread = stack + (33ULL << 20);
  const std::size_t workers = default_worker_count();
  const std::size_t allowed =
      workers_within_address_space(limit.rlim_cur, *in_use, per_thread, workers);
  if (allowed < workers) {
    // Held by a static pointer, so that it is never destroyed and is not reported as a leak.
    [[maybe_unused]] static const WorkerLimit* const cap = new WorkerLimit(allowed);
  }
}

}  // namespace profiler
