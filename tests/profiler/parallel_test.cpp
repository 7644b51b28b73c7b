#include "parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace profiler {
namespace {

using namespace std::chrono_literals;

// A result type without a default constructor: slots must not need one.
struct Tagged {
  explicit Tagged(std::string t) : text(std::move(t)) {}
  std::string text;
};

TEST(ParallelMap, KeepsItemOrderWhenTheFirstItemFinishesLast) {
  WorkerLimit limit(4);
  const std::vector<std::string> items = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::atomic<std::size_t> others_done{0};
  std::mutex order_mutex;
  std::vector<std::string> finish_order;

  const auto results = parallel_map(items, [&](const std::string& item) {
    if (item == "a") {
      // Hold the first item until every other one is through (bounded, so a single-threaded
      // pool cannot hang the test).
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (others_done.load() < items.size() - 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
    std::lock_guard lock(order_mutex);
    finish_order.push_back(item);
    // Counted only once recorded, so the first item cannot be recorded ahead of another.
    if (item != "a") ++others_done;
    return Tagged(item + "!");
  });

  ASSERT_EQ(results.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(results[i].text, items[i] + "!");
  if (default_worker_count() > 1) {
    EXPECT_EQ(finish_order.back(), "a");
  }
}

TEST(ParallelMap, EmptyInputGivesNoResults) {
  const std::vector<int> none;
  EXPECT_TRUE(parallel_map(none, [](int v) { return v; }).empty());
  EXPECT_TRUE(parallel_map_indices(0, [](std::size_t i) { return i; }).empty());
}

TEST(ParallelMap, EveryIndexRunsExactlyOnce) {
  std::vector<std::atomic<int>> calls(1000);
  const auto results = parallel_map_indices(calls.size(), [&](std::size_t i) {
    ++calls[i];
    return i * 3;
  });
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_EQ(results[i], i * 3);
  }
}

// The most items of a map of 16 that ran at once, each taking `each`.
int peak_concurrent_items(std::chrono::milliseconds each) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  (void)parallel_map_indices(16, [&](std::size_t) {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(each);
    --running;
    return 0;
  });
  return peak.load();
}

TEST(ParallelMap, WorkerLimitCapsConcurrentItems) {
  EXPECT_GE(default_worker_count(), 1U);
  WorkerLimit limit(2);
  const int peak = peak_concurrent_items(5ms);
  EXPECT_LE(peak, 2);
  EXPECT_GE(peak, 1);
}

TEST(ParallelMap, LaterAndNestedMapsRunEveryItemOnceWithinTheLimit) {
  // Maps after maps and maps inside items each run every item once, and a limit set after the
  // pool has its threads still holds.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::atomic<int>> calls(64 * 8);
    const auto sums = parallel_map_indices(64, [&](std::size_t outer) {
      const auto inner = parallel_map_indices(8, [&](std::size_t i) {
        ++calls[outer * 8 + i];
        return outer * 8 + i;
      });
      std::size_t sum = 0;
      for (const std::size_t v : inner) sum += v;
      return sum;
    });
    for (std::size_t outer = 0; outer < sums.size(); ++outer) {
      EXPECT_EQ(sums[outer], outer * 64 + 28) << outer;
    }
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  }
  WorkerLimit limit(2);
  EXPECT_LE(peak_concurrent_items(2ms), 2);
}

TEST(ParallelMap, AnExceptionReachesTheCallerAndTheNextMapRuns) {
  EXPECT_THROW((void)parallel_map_indices(32,
                                          [](std::size_t i) -> int {
                                            if (i == 5) throw std::runtime_error("item 5");
                                            return 0;
                                          }),
               std::runtime_error);
  const auto again = parallel_map_indices(32, [](std::size_t i) { return i + 1; });
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i], i + 1);
}

TEST(ParallelMap, ThreadsWithinAnAddressSpaceLimit) {
  constexpr std::uint64_t MiB = 1ULL << 20;
  struct Case {
    std::uint64_t limit, in_use;
    std::size_t workers, expected;
  };
  // Each pool thread takes 40 MiB; half of the room left is kept for the work.
  for (const Case& c : {Case{256 * MiB, 40 * MiB, 8, 3}, Case{96 * MiB, 40 * MiB, 8, 1},
                        Case{1024 * MiB, 40 * MiB, 8, 8}, Case{1024 * MiB, 40 * MiB, 4, 4},
                        Case{40 * MiB, 40 * MiB, 8, 1}, Case{20 * MiB, 40 * MiB, 8, 1},
                        Case{120 * MiB, 40 * MiB, 8, 2}, Case{1024 * MiB, 0, 0, 1}}) {
    EXPECT_EQ(workers_within_address_space(c.limit, c.in_use, 40 * MiB, c.workers), c.expected)
        << c.limit / MiB << " " << c.in_use / MiB << " " << c.workers;
  }
}

// Memory running out inside an item is caught by the map (the item is done again on the calling
// thread); the programs' operator new asks this before it throws.
TEST(ParallelMap, ItemsRunWhereRunningOutOfMemoryIsCaught) {
  EXPECT_FALSE(out_of_memory_is_caught());
  const auto caught =
      parallel_map_indices(16, [](std::size_t) { return out_of_memory_is_caught(); });
  for (const bool c : caught) EXPECT_TRUE(c);
  EXPECT_FALSE(out_of_memory_is_caught());
}

}  // namespace
}  // namespace profiler
