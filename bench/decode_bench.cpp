// Where decoding spends its time and memory: typed and lossless row and batch visits over the
// generated data sets and those built from real files, with cells per second and allocations per
// thousand rows (none are expected per row; batch builders allocate per batch at most). The
// speed report is gauge_bench; this program is for looking closer at one path.
#include <benchmark/benchmark.h>
#include <sas7bdat/batch.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench_files.h"
#include "dataset.h"
#include "real_files.h"
#include "scan/row_visit.h"
#include "support/counting_new.h"

namespace {

using namespace sas7bdat;
using namespace sasbench;

// One visit kind; batch_rows is 0 for row visits, which leave the batch size at its default.
struct Visit {
  const char* name;
  bool batches;
  DecodeMode mode;
  std::uint64_t batch_rows;
};

constexpr Visit kVisits[] = {
    {"typed_rows", false, DecodeMode::Typed, 0},
    {"typed_lossless_rows", false, DecodeMode::TypedLossless, 0},
    {"typed_batches_256", true, DecodeMode::Typed, 256},
    {"typed_batches_4096", true, DecodeMode::Typed, 4096},
    {"typed_lossless_batches_256", true, DecodeMode::TypedLossless, 256},
};

void BM_Visit(benchmark::State& state, const fs::path& path, Visit visit) {
  // Opened once per benchmark; every iteration builds a new request on this same data set and
  // mapping.
  auto ds = open_dataset(path.string(), {IoBackend::MmapPreferred});
  if (!ds) {
    state.SkipWithError(ds.error().display().c_str());
    return;
  }
  // Assumes the data set came back mapped; std::get throws otherwise.
  const auto& mapped = std::get<DataSource::Mapped>(ds->source->source);
  // Touching the whole mapping first moves page faults out of the timed iterations.
  benchmark::DoNotOptimize(touch(mapped.mapping->bytes()));
  std::uint64_t rows = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    ScanRequest request(*ds);
    request.decode_mode = visit.mode;
    if (visit.batches) request.batch_size = BatchSize::Rows{visit.batch_rows};
    std::uint64_t sink = 0;
    // Reads the shared allocation counter before and after, so only the visit's own allocations
    // count.
    const std::uint64_t before = sastest::allocation_count.load(std::memory_order_relaxed);
    Result<ScanStats> stats;
    if (!visit.batches) {
      stats = visit_rows(request, [&](std::span<const ValueRef> values) {
        for (const ValueRef& v : values) sink += static_cast<std::uint64_t>(v.kind());
        return VisitFlow::Continue;
      });
    } else {
      stats = visit_batches(request, [&](const ColumnBatch& batch) {
        for (const BatchColumn& c : batch.columns) sink += static_cast<std::uint64_t>(c.type);
        sink += batch.num_rows;
        return VisitFlow::Continue;
      });
    }
    if (!stats) {
      state.SkipWithError(stats.error().display().c_str());
      return;
    }
    allocations += sastest::allocation_count.load(std::memory_order_relaxed) - before;
    rows += stats->rows_emitted;
    benchmark::DoNotOptimize(sink);
  }
  const auto file_bytes = fs::file_size(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  // kIsRate divides by elapsed time; e.g. one million rows of 16 columns in 0.5 s gives 32 million
  // cells per second.
  state.counters["cells/s"] = benchmark::Counter(
      static_cast<double>(rows) * static_cast<double>(ds->layout->columns.size()),
      benchmark::Counter::kIsRate);
  // Dividing by at least one row keeps an empty scan from dividing by zero.
  state.counters["allocs/1k_rows"] = 1000.0 * static_cast<double>(allocations) /
                                     static_cast<double>(std::max<std::uint64_t>(rows, 1));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the program before any file is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::uint64_t mb = megabytes_setting("SASGAUGE_BENCH_MB", 256);
  std::vector<std::pair<std::string, fs::path>> files;
  // Every shape's file is found or built before registering; real sources that yield no path are
  // left out.
  for (const Shape& shape : shapes()) files.emplace_back(shape.name, ensure_file(shape, mb));
  for (const RealSource& source : real_sources()) {
    const auto path = ensure_real_file(source, megabytes_setting("SASGAUGE_BENCH_REAL_MB", mb));
    if (path) files.emplace_back(source.name, *path);
  }
  for (const auto& [name, path] : files) {
    for (const Visit& visit : kVisits) {
      // The lambda keeps copies of the path and visit, which outlive the loop's locals.
      benchmark::RegisterBenchmark((std::string(visit.name) + "/" + name).c_str(),
                                   [path, visit](benchmark::State& s) { BM_Visit(s, path, visit); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
