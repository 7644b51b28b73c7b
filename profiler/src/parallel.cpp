#include "parallel.h"

#include <oneapi/tbb/info.h>

#include <algorithm>

namespace profiler {

std::size_t default_worker_count() {
  // oneTBB's default concurrency counts the processors of the process's affinity mask.
  return static_cast<std::size_t>(std::max(1, oneapi::tbb::info::default_concurrency()));
}

WorkerLimit::WorkerLimit(std::size_t workers)
    : control_(oneapi::tbb::global_control::max_allowed_parallelism,
               std::max<std::size_t>(1, workers)) {}

}  // namespace profiler
