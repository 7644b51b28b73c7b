/*
 * Runs profile_structures_parallel over a real work list and checks each record against the
 * single-item builders. Records come back one per item in work-list order and are equal whether
 * one or eight workers run. The shared progress counters add up and the active count returns to
 * zero. Strings rendered by workers build the same corpus report as rendering from the records,
 * and an empty list leaves every counter at zero.
 */
#include "structure_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corpus_summary.h"
#include "discovery.h"
#include "fixture_record.h"
#include "json_report.h"
#include "parallel.h"
#include "progress.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

namespace fs = std::filesystem;

// A context whose bar keeps its state but is never drawn.
ProgressContext hidden_context(const ProgressDisplay& display, std::uint64_t files_total,
                               std::uint64_t bytes_total) {
  // The counters are read through pointers (files_done->load()), so a test holding a const context
  // still sees what the workers add.
  ProgressContext context;
  context.span = display.new_span();
  context.files_total = files_total;
  context.bytes_total = bytes_total;
  return context;
}

// The example files (one of them not a data set), a path that does not exist and an entry that
// a walk could not examine.
std::vector<WorkItem> example_work_list() {
  const fs::path raw = sastest::source_dir() / "fixtures" / "raw_data";
  auto selected = select_corpus_files(std::vector<fs::path>{raw});
  EXPECT_TRUE(selected.has_value());
  // A failed selection leaves an empty file list, so the size check in the test fails instead of
  // this helper stopping.
  std::vector<fs::path> paths = selected.value_or(CorpusSelection{}).files;
  paths.push_back(raw / "missing.sas7bdat");
  const std::vector<UnreadableEntry> unreadable = {
      {raw / "survey", "raw_data/survey: Permission denied"}};
  // The first test's 8 items are 6 selected files plus the missing path and the unreadable folder,
  // which comes last.
  return build_work_items(paths, unreadable);
}

std::uint64_t weight_sum(const std::vector<WorkItem>& items) {
  std::uint64_t sum = 0;
  for (const auto& item : items) sum += item.weight;
  return sum;
}

TEST(StructureRun, OneRecordPerItemInWorkListOrderWithCountersAddedUp) {
  const std::vector<WorkItem> items = example_work_list();
  ASSERT_EQ(items.size(), 8u);
  const std::uint64_t total = weight_sum(items);
  const ProgressDisplay display(-1, DisplaySettings{});
  const ProgressContext context = hidden_context(display, items.size(), total);

  // 16 must match the value passed to build_fixture_record below, or the comparison would use
  // different settings.
  const std::vector<FixtureRecord> records = profile_structures_parallel(items, context, 16);

  ASSERT_EQ(records.size(), items.size());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].path);
    // An unreadable entry is reported, not opened (the folder would open and fail otherwise).
    EXPECT_EQ(records[i], items[i].walk_error
                              ? unopened_entry_record(items[i], *items[i].walk_error)
                              : build_fixture_record(items[i], 16));
    if (!records[i].outcome.is_profiled()) ++failed;
  }
  EXPECT_EQ(failed, 3u);  // the text file, the missing path and the unreadable entry
  // The unreadable entry is never opened, so it has size 0 and carries the walk's message as its
  // error.
  EXPECT_EQ(records.back().size_bytes, 0u);
  EXPECT_EQ(*records.back().outcome.error(), "raw_data/survey: Permission denied");
  EXPECT_EQ(context.files_done->load(), items.size());
  EXPECT_EQ(context.bytes_done->load(), total);
  // Each item is counted once and its bytes by weight, no worker is still active after return, and
  // the bar may stop short of the byte total.
  EXPECT_EQ(context.active->load(), 0u);

  const auto state = context.span.snapshot();
  ASSERT_TRUE(state.has_value());
  EXPECT_LE(state->position, total);
  EXPECT_TRUE(state->message.starts_with("profiling corpus structure ")) << state->message;
}

TEST(StructureRun, SameRecordsWithOneWorkerAndWithMany) {
  const std::vector<WorkItem> items = example_work_list();
  const ProgressDisplay display(-1, DisplaySettings{});
  std::vector<FixtureRecord> serial;
  {
    WorkerLimit limit(1);
    // WorkerLimit is scoped, so each block sets its own worker count; the progress totals passed
    // here do not enter the records.
    serial = profile_structures_parallel(items, hidden_context(display, items.size(), 1), 256);
  }
  std::vector<FixtureRecord> parallel;
  {
    WorkerLimit limit(8);
    parallel = profile_structures_parallel(items, hidden_context(display, items.size(), 1), 256);
  }
  EXPECT_EQ(serial, parallel);
}

TEST(StructureRun, RenderedFixturesMakeTheSameDocumentAsTheRecords) {
  // Profiled files, failed ones and an unreadable entry, each rendered by its worker.
  const std::vector<WorkItem> items = example_work_list();
  const ProgressDisplay display(-1, DisplaySettings{});
  std::vector<std::string> rendered;
  const std::vector<FixtureRecord> records =
      profile_structures_parallel(items, hidden_context(display, items.size(), 1), 256, &rendered);
  ASSERT_EQ(rendered.size(), records.size());
  const CorpusSummary summary = summarize_corpus(records);
  const std::vector<std::string> roots = {"raw_data"};
  // Passing the rendered strings or an empty list must give identical reports, so the two render
  // paths stay in step.
  EXPECT_EQ(render_corpus_report({roots, 256, &summary, records, rendered}),
            render_corpus_report({roots, 256, &summary, records, {}}));
}

TEST(StructureRun, EmptyWorkListTouchesNothing) {
  // A default context has a disabled span, but its counters still exist and must stay at zero.
  ProgressContext context;  // disabled span
  EXPECT_TRUE(profile_structures_parallel({}, context, 256).empty());
  EXPECT_EQ(context.files_done->load(), 0u);
  EXPECT_EQ(context.bytes_done->load(), 0u);
  EXPECT_EQ(context.active->load(), 0u);
}

}  // namespace
}  // namespace profiler
