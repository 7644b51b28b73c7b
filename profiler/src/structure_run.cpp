/*
 * Each worker builds, and optionally renders, the record at its own index. `rendered` is sized
 * before the workers start, so each worker only writes its own slot of that shared vector.
 */
#include "structure_run.h"

#include "json_report.h"
#include "parallel.h"

namespace profiler {

std::vector<FixtureRecord> profile_structures_parallel(std::span<const WorkItem> items,
                                                       const ProgressContext& progress,
                                                       std::uint64_t sample_rows,
                                                       std::vector<std::string>* rendered) {
  if (rendered != nullptr) rendered->assign(items.size(), std::string());
  return parallel_map_indices(items.size(), [&](std::size_t i) {
    const WorkItem& item = items[i];
    start_file_progress(progress, kStructureRunLabel);
    FixtureRecord record = build_fixture_record(item, sample_rows);
    if (rendered != nullptr) (*rendered)[i] = render_fixture(record, kCorpusFixtureDepth);
    end_file_progress(progress, kStructureRunLabel, item.weight);
    return record;
  });
}

}  // namespace profiler
