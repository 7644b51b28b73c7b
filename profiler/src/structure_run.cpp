#include "structure_run.h"

#include "parallel.h"

namespace profiler {

std::vector<FixtureRecord> profile_structures_parallel(std::span<const WorkItem> items,
                                                       const ProgressContext& progress,
                                                       std::uint64_t sample_rows) {
  return parallel_map(items, [&](const WorkItem& item) {
    start_file_progress(progress, kStructureRunLabel);
    FixtureRecord record = build_fixture_record(item, sample_rows);
    end_file_progress(progress, kStructureRunLabel, item.weight);
    return record;
  });
}

}  // namespace profiler
