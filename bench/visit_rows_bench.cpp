// Typed row visits over large generated data sets, each beside a plain pass that touches every
// byte of a fresh mapping of the same file: numbers, ASCII and UTF-8 texts, texts in a
// single-byte encoding (converted into the per-row pool), and RLE-compressed rows.
// SASGAUGE_BENCH_MB sets the size of each file (default 256).
#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bench_data.h"
#include "dataset.h"
#include "scan/row_decode.h"

namespace {
// Counts every allocation made through the replaced global operator new; relaxed ordering suffices
// because only running totals are read.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Replaces the global allocator so BM_TypedRows can count allocations. A zero-byte request asks
// malloc for one byte so that a non-null pointer comes back, and failure throws bad_alloc as
// operator new must.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Both forms of delete pair with the malloc in operator new; the sized form ignores its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace sas7bdat;
using namespace sasbench;

// Reports throughput as the whole file size for each iteration.
void BM_PlainPass(benchmark::State& state, Kind kind) {
  const Generated& g = data_set(kind);
  for (auto _ : state) benchmark::DoNotOptimize(plain_pass(g));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.file_size));
}

void BM_TypedRows(benchmark::State& state, Kind kind, bool warm) {
  const Generated& g = data_set(kind);
  // When warm, every iteration reuses this data set opened once; otherwise each iteration opens a
  // fresh one, so the open is timed too.
  const Dataset warm_dataset = fresh_dataset(g);
  std::uint64_t rows = 0;
  std::uint64_t allocations = 0;
  std::uint64_t cells = 0;
  for (auto _ : state) {
    ScanRequest request(warm ? warm_dataset : fresh_dataset(g));
    std::uint64_t sink = 0;
    std::uint64_t allocations_at_first_row = 0;
    std::uint64_t seen = 0;
    auto stats = visit_rows(request, [&](std::span<const ValueRef> values) {
      // Allocations are counted from the first row on, which leaves out what the request and its
      // setup allocate.
      if (seen++ == 0) allocations_at_first_row = g_allocations.load(std::memory_order_relaxed);
      // sink folds in every value's kind, so the visit cannot be optimized away.
      for (const ValueRef& v : values) sink += static_cast<std::uint64_t>(v.kind());
      return VisitFlow::Continue;
    });
    if (!stats) {
      state.SkipWithError(stats.error().display().c_str());
      return;
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - allocations_at_first_row;
    rows += stats->rows_emitted;
    // One cell for each column of every emitted row.
    cells += stats->rows_emitted * g.layout->columns.size();
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.file_size));
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate);
  // Flooring rows at 1 keeps the ratio defined when no row is emitted.
  state.counters["allocs/row"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<std::uint64_t>(rows, 1));

  // The plain pass over the same bytes, timed here too so that the ratio comes from one run.
  const auto start = std::chrono::steady_clock::now();
  // Runs after the timed loop and averages three passes, so the ratio to the typed visit comes
  // from the same process and data.
  constexpr int kPlainRuns = 3;
  for (int i = 0; i < kPlainRuns; ++i) benchmark::DoNotOptimize(plain_pass(g));
  const double plain_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kPlainRuns;
  // In decimal gigabytes per second.
  state.counters["plain_GB/s"] = static_cast<double>(g.file_size) / plain_seconds / 1e9;
}

void register_all() {
  // Each kind gets a plain pass, a cold typed visit and a warm one, all reported in milliseconds
  // of wall time.
  for (const auto& [name, kind] : kKinds) {
    benchmark::RegisterBenchmark((std::string("plain_pass/") + name).c_str(), BM_PlainPass, kind)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("typed_rows/") + name).c_str(), BM_TypedRows, kind,
                                 false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("typed_rows_warm/") + name).c_str(), BM_TypedRows,
                                 kind, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Called once all benchmarks have run.
  remove_generated();
  return 0;
}
