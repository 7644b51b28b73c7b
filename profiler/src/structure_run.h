// The parallel structure run of a corpus: every work item is profiled by one worker of the
// process's pool from start to end, the shared progress counters move around each file, and the
// records come back in work-list order whatever the order of completion. Never fails: a file that
// cannot be opened becomes an error record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "discovery.h"
#include "fixture_record.h"
#include "progress.h"

namespace profiler {

// One FixtureRecord per work item (build_fixture_record with sample_rows), in work-list order.
// Around each file: start_file_progress, then end_file_progress with the item's weight, both
// under the structure-run label. With `rendered`, the worker of each record also renders it as a
// fixture of the structure-run document (render_fixture at kCorpusFixtureDepth) into the slot of
// the same index, so that the report need not render the records in turn.
[[nodiscard]] std::vector<FixtureRecord> profile_structures_parallel(
    std::span<const WorkItem> items, const ProgressContext& progress, std::uint64_t sample_rows,
    std::vector<std::string>* rendered = nullptr);

}  // namespace profiler
