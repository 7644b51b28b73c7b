// Typed and lossless batch visits over the large generated data sets, beside typed row visits and
// the plain pass over the same bytes, each timed in the same run: "plain_GB/s" is the ceiling
// and "of_plain" the visit's share of it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "bench_data.h"
#include "scan/batch.h"
#include "scan/row_decode.h"

namespace {
// Counts every call of the replaced operator new; BM_Visit reads it before and after a visit. Only
// totals are compared, so relaxed ordering is enough.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Every plain new goes through the counter. A zero-byte request asks malloc for one byte, so a
// null result always means real failure and becomes bad_alloc.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Both the plain and the sized delete release with free, matching the malloc-based new above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace sasbench;

enum class Visit { TypedRows, TypedBatches, LosslessBatches };

// The plain pass over the same file, a few times, in GB/s.
double plain_rate(const Generated& g) {
  // Three passes are averaged; e.g. 0.3 s in all over a 256 MiB file gives 0.1 s per pass, about
  // 2.7 GB/s.
  constexpr int kRuns = 3;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(plain_pass(g));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns;
  return static_cast<double>(g.file_size) / seconds / 1e9;
}

// Only the visit is timed: the request and the new mapping are made before the clock starts, while
// the first touches of that mapping fall inside the timed visit.
void BM_Visit(benchmark::State& state, Kind kind, Visit visit, std::uint64_t batch_rows) {
  const Generated& g = data_set(kind);
  std::uint64_t rows = 0;
  std::uint64_t batches = 0;
  std::uint64_t allocations = 0;
  double seconds = 0;
  for (auto _ : state) {
    ScanRequest request(fresh_dataset(g));
    request.decode_mode =
        visit == Visit::LosslessBatches ? DecodeMode::TypedLossless : DecodeMode::Typed;
    // Row visits pass batch_rows 1 here.
    request.batch_size = BatchSize::Rows{batch_rows};
    std::uint64_t sink = 0;
    const std::uint64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    Result<ScanStats> stats;
    if (visit == Visit::TypedRows) {
      // Summing the kinds into sink gives the visitor an effect the compiler cannot drop.
      stats = visit_rows(request, [&](std::span<const ValueRef> values) {
        for (const ValueRef& v : values) sink += static_cast<std::uint64_t>(v.kind());
        return VisitFlow::Continue;
      });
    } else {
      // Like the programs' visitors: look at the batch and let it go.
      stats = visit_batches(request, [&](const ColumnBatch& batch) {
        for (const BatchColumn& c : batch.columns) sink += static_cast<std::uint64_t>(c.type);
        sink += batch.num_rows;
        return VisitFlow::Continue;
      });
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed visit stops the benchmark at once and no counters are set.
    if (!stats) {
      state.SkipWithError(stats.error().display().c_str());
      return;
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - allocations_before;
    rows += stats->rows_emitted;
    batches += stats->decode_batches;
    benchmark::DoNotOptimize(sink);
  }
  // Cells are rows times columns; e.g. one million rows of the 12-column numeric set make 12
  // million cells.
  const double cells = static_cast<double>(rows) * static_cast<double>(g.layout->columns.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.file_size));
  state.counters["Mcells/s"] = cells / seconds / 1e6;
  // Dividing by at least one row makes an empty scan report 0 instead of dividing by zero.
  state.counters["allocs/1k_rows"] = 1000.0 * static_cast<double>(allocations) /
                                     static_cast<double>(std::max<std::uint64_t>(rows, 1));
  if (visit != Visit::TypedRows) {
    state.counters["batches"] =
        static_cast<double>(batches) / static_cast<double>(state.iterations());
  }
  // The plain rate is measured after the loop in the same run; of_plain is the visit's rate over
  // it, e.g. 1.5 against 3 GB/s gives 0.5.
  const double plain = plain_rate(g);
  const double rate =
      static_cast<double>(g.file_size) * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["plain_GB/s"] = plain;
  state.counters["of_plain"] = rate / plain;
}

void register_all() {
  for (const auto& [name, kind] : kKinds) {
    // The name and kind are copied into the lambda so each registration keeps its own values.
    auto add = [&, name = name, kind = kind](const std::string& label, Visit visit,
                                             std::uint64_t batch_rows) {
      benchmark::RegisterBenchmark((label + "/" + name).c_str(), BM_Visit, kind, visit, batch_rows)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    add("typed_rows", Visit::TypedRows, 1);
    add("typed_batches_256", Visit::TypedBatches, 256);
    add("typed_batches_4096", Visit::TypedBatches, 4096);
    add("typed_lossless_batches_256", Visit::LosslessBatches, 256);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Deletes the per-process files after every benchmark has run.
  remove_generated();
  return 0;
}
