// Raw scans of large generated data sets, mapped and buffered, beside references measured in
// the same run over the same bytes: a plain pass over a fresh mapping of the file (the ceiling),
// the same pass over the data set's warm mapping, and for compressed files a memcpy of as many
// bytes as the rows expand to. Prints each scan's speed relative to them at the end.
//
// The data sets are made once with the test writer and kept in a cache directory; their size is
// SASGAUGE_BENCH_MB megabytes each (default 320), so SASGAUGE_BENCH_MB=16 gives a quick run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataset.h"
#include "scan/raw.h"
#include "support/sas_compress.h"
#include "support/sas_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace sas7bdat;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Reads every byte once (as 8-byte words) so that no pass can skip its input.
inline std::uint64_t touch(std::span<const std::uint8_t> bytes) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 32 <= bytes.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, bytes.data() + i, 32);
    sum += w[0] ^ w[1] ^ w[2] ^ w[3];
  }
  for (; i < bytes.size(); ++i) sum += bytes[i];
  return sum;
}

const char* const kWords[] = {"north", "south", "east",  "west",   "alpha", "beta",
                              "gamma", "delta", "river", "hill",   "field", "stone",
                              "Ärger", "café",  "naïve", "smörgås"};

std::string words(std::uint64_t seed, std::size_t max_len) {
  std::string text;
  const std::size_t target = seed % (max_len + 1);
  while (text.size() < target) {
    if (!text.empty()) text += ' ';
    text += kWords[(seed = mix(seed)) % 16];
  }
  text.resize(std::min(text.size(), max_len));
  return text;
}

// "x" + std::to_string(i), written so that GCC 12 at -O3 raises no false -Wrestrict warning.
std::string numbered(const char* prefix, int i) {
  std::string name(prefix);
  name += std::to_string(i);
  return name;
}

struct Shape {
  std::string name;
  std::vector<sastest::Column> columns;
  // Fills row `index` of the data set (cells in column order).
  void (*fill)(const std::vector<sastest::Column>&, std::uint64_t, std::span<std::uint8_t>);
  CompressionKind compression = CompressionKind::Uncompressed;
};

void put_number(const sastest::Column& col, double v, std::span<std::uint8_t> row,
                std::uint32_t at) {
  const auto cell = sastest::encode_number(v, col.width, false);
  std::memcpy(row.data() + at, cell.data(), cell.size());
}

void put_text(const sastest::Column& col, const std::string& text, std::span<std::uint8_t> row,
              std::uint32_t at) {
  const auto cell = sastest::encode_string(text, col.width);
  std::memcpy(row.data() + at, cell.data(), cell.size());
}

// Dense rows: numbers of every kind, texts that fill most of their width.
void fill_plain(const std::vector<sastest::Column>& columns, std::uint64_t index,
                std::span<std::uint8_t> row) {
  std::uint32_t at = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& col = columns[c];
    const std::uint64_t r = mix(index * 1315423911u + c);
    if (col.type_code == sastest::kNumeric) {
      put_number(col,
                 r % 50 == 0  ? sastest::sas_missing()
                 : r % 3 == 0 ? double(r % 100000)
                              : double(r % 1000000) / 64.0,
                 row, at);
    } else {
      put_text(col, r % 20 == 0 ? std::string() : words(r, col.width), row, at);
    }
    at += col.width;
  }
}

// Rows as survey and register files hold them, the kind SAS users compress: small integer
// codes, some amounts and missing values, and texts far shorter than their columns.
void fill_register(const std::vector<sastest::Column>& columns, std::uint64_t index,
                   std::span<std::uint8_t> row) {
  std::uint32_t at = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& col = columns[c];
    const std::uint64_t r = mix(index * 1315423911u + c);
    if (col.type_code == sastest::kNumeric) {
      const std::uint64_t kind = r % 20;
      put_number(col,
                 kind < 3    ? sastest::sas_missing()
                 : kind < 15 ? double((r >> 8) % 100)
                             : double((r >> 8) % 10000000) / 100.0,
                 row, at);
    } else {
      put_text(col, r % 4 == 0 ? std::string() : words(r >> 8, col.width / 3), row, at);
    }
    at += col.width;
  }
}

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  {
    Shape s{"numeric", {}, fill_plain};
    for (int i = 0; i < 16; ++i) s.columns.push_back(sastest::numeric(numbered("x", i)));
    out.push_back(std::move(s));
  }
  {
    Shape s{"strings", {}, fill_plain};
    const std::uint32_t widths[] = {8, 16, 32, 64, 12, 24, 40, 10, 20, 30};
    for (int i = 0; i < 10; ++i) {
      s.columns.push_back(sastest::string(numbered("s", i), widths[i]));
    }
    out.push_back(std::move(s));
  }
  {
    Shape s{"wide", {}, fill_plain};
    for (int i = 0; i < 400; ++i) {
      s.columns.push_back(i % 4 == 3 ? sastest::string(numbered("w", i), 8 + (i % 5) * 4)
                                     : sastest::numeric(numbered("w", i)));
    }
    out.push_back(std::move(s));
  }
  for (auto kind : {CompressionKind::Rle, CompressionKind::Rdc}) {
    Shape s{kind == CompressionKind::Rle ? "rle" : "rdc", {}, fill_register, kind};
    const std::uint32_t widths[] = {8, 16, 32, 40, 60, 100, 12, 24};
    for (int i = 0; i < 20; ++i) {
      s.columns.push_back(i % 5 < 3 ? sastest::numeric(numbered("c", i))
                                    : sastest::string(numbered("c", i), widths[i % 8]));
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::uint64_t target_bytes() {
  const char* mb = std::getenv("SASGAUGE_BENCH_MB");
  const std::uint64_t n = mb != nullptr ? std::strtoull(mb, nullptr, 10) : 0;
  return (n > 0 ? n : 320) << 20;
}

fs::path cache_dir() {
  const char* dir = std::getenv("SASGAUGE_BENCH_CACHE");
  return dir != nullptr ? fs::path(dir) : fs::path(SASGAUGE_BENCH_CACHE_DIR);
}

sastest::Bytes compress(CompressionKind kind, std::span<const std::uint8_t> row) {
  return kind == CompressionKind::Rle ? sastest::rle_compress(row) : sastest::rdc_compress(row);
}

// The cached file of a shape, made when missing.
fs::path ensure_file(const Shape& shape, std::uint64_t target) {
  const fs::path path =
      cache_dir() / (shape.name + "-" + std::to_string(target >> 20) + "mb-v2.sas7bdat");
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return path;
  fs::create_directories(cache_dir());

  sastest::DatasetSpec spec;
  spec.header.page_size = 65536;
  spec.header.header_size = 65536;
  spec.header.table_name = shape.name;
  spec.columns = shape.columns;
  const std::uint32_t row_len = sastest::row_length_of(sastest::with_offsets(shape.columns));
  const auto columns = sastest::with_offsets(shape.columns);
  const auto fill = shape.fill;
  spec.generator = [columns, fill](std::uint64_t i, std::span<std::uint8_t> row) {
    fill(columns, i, row);
  };
  std::uint64_t per_row = row_len;
  if (shape.compression != CompressionKind::Uncompressed) {
    const CompressionKind kind = shape.compression;
    spec.storage = sastest::RowStorage::Compressed;
    spec.compression_text = kind == CompressionKind::Rle ? "SASYZCRL" : "SASYZCR2";
    spec.compressor = [kind](std::span<const std::uint8_t> row) { return compress(kind, row); };
    // Estimate the stored bytes per row (compressed bytes and a 24-byte pointer).
    std::vector<std::uint8_t> row(row_len);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < 2000; ++i) {
      std::fill(row.begin(), row.end(), 0);
      fill(columns, i, row);
      total += std::min<std::uint64_t>(compress(kind, row).size(), row_len) + 24;
    }
    per_row = total / 2000;
  }
  spec.generated_rows = target / per_row;
  std::fprintf(stderr, "making %s (%llu rows of %u bytes)...\n", path.c_str(),
               static_cast<unsigned long long>(spec.generated_rows), row_len);
  const fs::path temp = path.string() + ".tmp";
  sastest::build_file(spec).write(temp);
  fs::rename(temp, path);
  return path;
}

struct Fixture {
  std::string name;
  fs::path path;
  std::uint64_t file_bytes = 0;
  std::uint64_t rows = 0;
  std::uint64_t expanded_bytes = 0;  // rows times row length
  bool compressed = false;
  Dataset mapped;
  Dataset buffered;
};

// An untimed pass before each measurement, so that every one starts with the file in the page
// cache and the mapping's page tables filled, whatever ran before it.
void warm(const Fixture& f) {
  const auto& mapping = std::get<DataSource::Mapped>(f.mapped.source->source).mapping;
  benchmark::DoNotOptimize(touch(mapping->bytes()));
}

// Two 64 MiB buffers, larger than any cache, for the memcpy reference.
struct CopyBuffers {
  std::vector<std::uint8_t> from = std::vector<std::uint8_t>(64u << 20, 0x5A);
  std::vector<std::uint8_t> to = std::vector<std::uint8_t>(64u << 20, 0);
};

CopyBuffers& copy_buffers() {
  static CopyBuffers buffers;
  return buffers;
}

void scan_rows(benchmark::State& state, const Fixture& f, const Dataset& ds) {
  std::uint64_t sum = 0;
  ScanStats last;
  warm(f);
  for (auto _ : state) {
    auto stats = visit_raw_rows(
        ScanRequest(ds),
        [&](std::uint64_t, std::span<const std::uint8_t> row) { sum += touch(row); });
    if (!stats) {
      state.SkipWithError(stats.error().display().c_str());
      return;
    }
    last = *stats;
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file_bytes));
  state.counters["rows_per_s"] = benchmark::Counter(
      double(last.rows_emitted) * double(state.iterations()), benchmark::Counter::kIsRate);
  if (f.compressed) {
    state.counters["expanded_B_per_s"] =
        benchmark::Counter(double(last.row_bytes_materialized) * double(state.iterations()),
                           benchmark::Counter::kIsRate);
  }
}

// The ceiling: one plain pass over every byte of the file through a mapping made for the pass,
// as a process that maps the file and reads it once pays for it (page-table work included).
void plain_pass(benchmark::State& state, const Fixture& f) {
  std::uint64_t sum = 0;
  warm(f);
  for (auto _ : state) {
    auto file = File::open(f.path.string());
    auto mapping = file ? Mapping::map(*file) : nullptr;
    if (mapping == nullptr) {
      state.SkipWithError("cannot map the file");
      return;
    }
    sum += touch(mapping->bytes());
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file_bytes));
}

// The same pass over the data set's own mapping, whose page tables opening and earlier passes
// have filled: the ceiling of a mapped scan, which reads that mapping.
void warm_pass(benchmark::State& state, const Fixture& f) {
  const auto& mapping = std::get<DataSource::Mapped>(f.mapped.source->source).mapping;
  std::uint64_t sum = 0;
  warm(f);
  for (auto _ : state) sum += touch(mapping->bytes());
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file_bytes));
}

// Copies as many bytes as the rows expand to with memcpy, 64 MiB at a time between buffers that
// no cache holds: the speed of moving the expanded bytes if they were stored plain.
void memcpy_rows(benchmark::State& state, const Fixture& f) {
  CopyBuffers& buffers = copy_buffers();
  const std::size_t block = buffers.from.size();
  for (auto _ : state) {
    for (std::uint64_t done = 0; done < f.expanded_bytes; done += block) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(block, f.expanded_bytes - done));
      std::memcpy(buffers.to.data(), buffers.from.data(), n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.expanded_bytes));
}

// Collects the seconds per iteration of every run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0)
        seconds_[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  [[nodiscard]] double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

std::string ratio(double ceiling_seconds, double seconds) {
  if (ceiling_seconds <= 0 || seconds <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ceiling_seconds / seconds);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::uint64_t target = target_bytes();
  std::vector<std::unique_ptr<Fixture>> fixtures;
  for (const Shape& shape : shapes()) {
    auto f = std::make_unique<Fixture>();
    f->name = shape.name;
    f->path = ensure_file(shape, target);
    auto mapped = open_dataset(f->path.string(), {IoBackend::Auto});
    auto buffered = open_dataset(f->path.string(), {IoBackend::BufferedOnly});
    if (!mapped || !buffered || !mapped->source->is_mapped()) {
      std::fprintf(stderr, "cannot open %s: %s\n", f->path.c_str(),
                   mapped ? buffered.error().display().c_str() : mapped.error().display().c_str());
      return 1;
    }
    f->mapped = *mapped;
    f->buffered = *buffered;
    f->file_bytes = fs::file_size(f->path);
    f->rows = mapped->plan->planned_rows;
    f->expanded_bytes = f->rows * mapped->layout->row_len;
    f->compressed = shape.compression != CompressionKind::Uncompressed;
    fixtures.push_back(std::move(f));
  }

  auto add = [](const std::string& name, auto run) {
    benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  for (const auto& f : fixtures) {
    const Fixture* fp = f.get();
    add("ceiling/" + f->name, [fp](benchmark::State& s) { plain_pass(s, *fp); });
    add("warm_pass/" + f->name, [fp](benchmark::State& s) { warm_pass(s, *fp); });
    add("raw_scan/" + f->name + "/mapped",
        [fp](benchmark::State& s) { scan_rows(s, *fp, fp->mapped); });
    add("raw_scan/" + f->name + "/buffered",
        [fp](benchmark::State& s) { scan_rows(s, *fp, fp->buffered); });
    if (f->compressed) add("memcpy/" + f->name, [fp](benchmark::State& s) { memcpy_rows(s, *fp); });
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Speeds relative to a reference over the same bytes: reference time / scan time.
  auto seconds = [&](const std::string& name) { return reporter.seconds(name + "/real_time"); };
  std::printf(
      "\nratios in this run, %llu MB files (scan speed / reference speed over the same bytes)\n"
      "%-8s %9s %9s %9s %9s %12s %12s\n",
      static_cast<unsigned long long>(target >> 20), "file", "mapped/c", "buffer/c", "mapped/w",
      "buffer/w", "mapped/copy", "buffer/copy");
  for (const auto& f : fixtures) {
    const double ceiling = seconds("ceiling/" + f->name);
    const double warm_ceiling = seconds("warm_pass/" + f->name);
    const double mapped = seconds("raw_scan/" + f->name + "/mapped");
    const double buffered = seconds("raw_scan/" + f->name + "/buffered");
    const double copy = f->compressed ? seconds("memcpy/" + f->name) : 0.0;
    std::printf("%-8s %9s %9s %9s %9s %12s %12s\n", f->name.c_str(), ratio(ceiling, mapped).c_str(),
                ratio(ceiling, buffered).c_str(), ratio(warm_ceiling, mapped).c_str(),
                ratio(warm_ceiling, buffered).c_str(),
                f->compressed ? ratio(copy, mapped).c_str() : "-",
                f->compressed ? ratio(copy, buffered).c_str() : "-");
  }
  std::printf(
      "c: plain pass over a fresh mapping; w: plain pass over the data set's warm mapping;\n"
      "copy: memcpy of the expanded row bytes (compressed files only)\n");
  benchmark::Shutdown();
  return 0;
}
