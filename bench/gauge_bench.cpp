// The project's speed report: every scan mode over every data set, generated and built from
// real files, beside the plain passes over the same bytes (read() into a reused buffer, a new
// mapping) and beside Debian's ReadStat parsing the same file with handlers that only count;
// scans of a row window and under a limit; opening a large file; whole processes against a
// read() pass and a mapped pass, peak resident memory per mode; the parallel structure run on
// one core and on eight, and against the time it took before positioned reads (recorded in
// structure_baseline.txt); beside them, the bounds that the machine and the data put on some of
// them. Prints the goal tables (one ratio per file and mode, with its aim) and then the table
// of every figure, the ratio first, on standard output; Google Benchmark's own lines go to
// standard error.
//
//   gauge_bench [--benchmark_min_time=S] [--benchmark_filter=RE] [--runs=N] [--files-only]
//
// --files-only makes the data sets when missing, prints their paths and stops.
//
// Settings, from the environment, beside those of bench_files.h: SASGAUGE_BENCH_REAL_MB (size of
// each data set built from a real file, default that of the generated ones), SASGAUGE_BENCH_REAL=0
// (leave the real files out), SASGAUGE_BENCH_PEER=0 (leave ReadStat out), SASGAUGE_BENCH_QUICK=1
// (only the figures the goal tables need: no warm or mapped scans, no row-reading raw scans, no
// bounds of the compressed rows).
//
// In-process figures (Google Benchmark, real time):
//   fresh: one scan as a process that opens the file and scans it once pays for it
//          (open_dataset with a new mapping, then the scan), against a plain pass over a new
//          mapping of the same file (the ceiling);
//   warm:  the scan over a data set already open, whose mapping earlier passes have touched,
//          against a plain pass over that same mapping;
//   buffered, auto: opened afresh with the buffered-only and the default back-end and scanned
//          once, against the read() pass.
// Compressed files compare the rows' expanded bytes per second with memcpy over as many bytes.
// Every in-process figure is the median of its repetitions (3 unless --benchmark_repetitions
// says otherwise), each at least 0.2 s long unless --benchmark_min_time says otherwise. Whole
// processes run `--runs` times (default 5); the median counts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "dataset.h"
#include "peer_readstat.h"
#include "real_files.h"
#include "scan/raw.h"
#include "scan_modes.h"

namespace {

using namespace sas7bdat;
using namespace sasbench;
using profiler::ScanMode;

constexpr ScanMode kModes[] = {ScanMode::RawRows, ScanMode::TypedRows, ScanMode::TypedLosslessRows,
                               ScanMode::TypedBatches, ScanMode::TypedLosslessBatches};

struct Fixture {
  std::string name;        // "numeric", "real_numeric", ...
  std::string stands_for;  // "numeric", "strings", "wide", "rle" or "rdc"
  bool real = false;       // built from a corpus file
  fs::path path;
  std::uint64_t file_bytes = 0;
  std::uint64_t rows = 0;
  std::uint64_t expanded_bytes = 0;  // rows times row length
  std::uint32_t page_size = 0;
  std::uint64_t columns = 0;
  bool compressed = false;
  Dataset warm;  // opened once; its mapping is touched before every run
};

const std::span<const std::uint8_t> mapped_bytes(const Dataset& ds) {
  return std::get<DataSource::Mapped>(ds.source->source).mapping->bytes();
}

void warm_up(const Dataset& ds) { benchmark::DoNotOptimize(touch(mapped_bytes(ds))); }

bool fail(benchmark::State& state, const ReaderError& error) {
  state.SkipWithError(error.display().c_str());
  return false;
}

// The counters of the last scan of each benchmark that keeps them, by benchmark name.
std::map<std::string, ScanStats>& kept_stats() {
  static std::map<std::string, ScanStats> stats;
  return stats;
}

// The rows a scan may emit: a window of rows, a limit, or every row.
struct RowSelection {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
  std::optional<std::uint64_t> limit;
};

// One scan in `mode` over every column of `ds`, the way timegauge runs it.
bool scan_once(benchmark::State& state, const Dataset& ds, ScanMode mode,
               const RowSelection& rows = {}, ScanStats* kept = nullptr) {
  auto request = profiler::scan_request_for_mode(ds, mode, rows.limit, 256, std::nullopt);
  request.row_range = rows.window;
  auto stats = profiler::run_scan_mode(request, mode);
  if (!stats) return fail(state, stats.error());
  benchmark::DoNotOptimize(stats->rows_emitted);
  if (kept != nullptr) *kept = *stats;
  return true;
}

// Opens the file afresh with `backend` and scans it once; the last scan's counters are kept
// under `keep` when it is not empty.
void scan_fresh(benchmark::State& state, const Fixture& f, ScanMode mode, IoBackend backend,
                const RowSelection& rows = {}, const std::string& keep = "") {
  warm_up(f.warm);
  ScanStats stats;
  for (auto _ : state) {
    auto ds = open_dataset(f.path.string(), {backend});
    if (!ds) {
      fail(state, ds.error());
      return;
    }
    if (!scan_once(state, *ds, mode, rows, &stats)) return;
  }
  if (!keep.empty()) kept_stats()[keep] = stats;
}

// The same file through ReadStat, every value handed to a handler that counts it.
void peer_parse(benchmark::State& state, const Fixture& f) {
  warm_up(f.warm);
  for (auto _ : state) {
    const PeerCount count = readstat_count(f.path);
    if (!count.ok || count.rows != f.rows) {
      state.SkipWithError(
          ("ReadStat: " + (count.ok ? std::string("rows differ") : count.error)).c_str());
      return;
    }
    benchmark::DoNotOptimize(count.values);
  }
}

// The bytes of the pages that hold rows [first, end): what a scan of those rows needs to read.
std::uint64_t bytes_of_pages_holding(const Fixture& f, std::uint64_t first, std::uint64_t end) {
  std::uint64_t pages = 0;
  for (const PageRowProducer& p : f.warm.plan->producers) {
    if (p.row_count > 0 && p.first_row < end && p.first_row + p.row_count > first) ++pages;
  }
  return pages * f.page_size;
}

// A raw scan whose visitor reads every byte of every row, opened afresh: timegauge's raw_rows
// visitor keeps nothing, so over a mapping it measures the page walk alone.
void scan_reading_rows(benchmark::State& state, const Fixture& f, IoBackend backend) {
  warm_up(f.warm);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    auto ds = open_dataset(f.path.string(), {backend});
    if (!ds) {
      fail(state, ds.error());
      return;
    }
    auto stats = visit_raw_rows(
        ScanRequest(*ds),
        [&](std::uint64_t, std::span<const std::uint8_t> row) { sum += touch(row); });
    if (!stats) {
      fail(state, stats.error());
      return;
    }
  }
  benchmark::DoNotOptimize(sum);
}

void scan_warm(benchmark::State& state, const Fixture& f, ScanMode mode) {
  warm_up(f.warm);
  for (auto _ : state) {
    if (!scan_once(state, f.warm, mode)) return;
  }
}

// The plain pass over a new mapping of the file: what reading every byte of a mapped file once
// costs a process, page-table work included.
void pass_fresh(benchmark::State& state, const fs::path& path) {
  std::uint64_t sum = 0;
  for (auto _ : state) {
    auto file = File::open(path.string());
    auto mapping = file ? Mapping::map(*file) : nullptr;
    if (mapping == nullptr) {
      state.SkipWithError("cannot map the file");
      return;
    }
    sum += touch(mapping->bytes());
  }
  benchmark::DoNotOptimize(sum);
}

void pass_warm(benchmark::State& state, const Fixture& f) {
  warm_up(f.warm);
  std::uint64_t sum = 0;
  for (auto _ : state) sum += touch(mapped_bytes(f.warm));
  benchmark::DoNotOptimize(sum);
}

// read() into one reused 1 MiB buffer, touching every byte: what `cat` does in one process.
void pass_read(benchmark::State& state, const Fixture& f) {
  std::vector<std::uint8_t> buffer(1u << 20);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the file");
      return;
    }
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      sum += touch({buffer.data(), static_cast<std::size_t>(n)});
    }
    ::close(fd);
  }
  benchmark::DoNotOptimize(sum);
}

// Two 64 MiB buffers, larger than any cache, for the memcpy reference.
struct CopyBuffers {
  std::vector<std::uint8_t> from = std::vector<std::uint8_t>(64u << 20, 0x5A);
  std::vector<std::uint8_t> to = std::vector<std::uint8_t>(64u << 20, 0);
};

// memcpy of as many bytes as the rows expand to, 64 MiB at a time between buffers no cache
// holds: the speed of moving the expanded bytes if they were stored plain.
void memcpy_rows(benchmark::State& state, const Fixture& f) {
  static CopyBuffers buffers;
  const std::size_t block = buffers.from.size();
  for (auto _ : state) {
    for (std::uint64_t done = 0; done < f.expanded_bytes; done += block) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(block, f.expanded_bytes - done));
      std::memcpy(buffers.to.data(), buffers.from.data(), n);
      benchmark::ClobberMemory();
    }
  }
}

void open_only(benchmark::State& state, const fs::path& path) {
  for (auto _ : state) {
    auto ds = open_dataset(path.string(), {IoBackend::Auto});
    if (!ds) {
      fail(state, ds.error());
      return;
    }
    benchmark::DoNotOptimize(ds->plan->planned_rows);
  }
}

// Keeps the seconds per iteration of every repetition of every benchmark and gives their
// median; prints Google Benchmark's lines on stderr.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        seconds_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                       double(run.iterations));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  [[nodiscard]] std::optional<double> seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    if (it == seconds_.end() || it->second.empty()) return std::nullopt;
    std::vector<double> all = it->second;
    std::sort(all.begin(), all.end());
    return all[all.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};

// ---------------------------------------------------------------------------------------------
// Whole processes.

struct ProcessRun {
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

// Seconds for `threads` threads to call `each(path)` on every file, the files dealt out in turn.
template <typename Each>
double dealt_out(const std::vector<fs::path>& files, unsigned threads, Each each) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&files, &each, t, threads] {
      for (std::size_t i = t; i < files.size(); i += threads) each(files[i]);
    });
  }
  for (auto& thread : pool) thread.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads 4 KiB at every 64 KiB of the files: the system calls of opening, without the parsing.
double header_reads(const std::vector<fs::path>& files, unsigned threads) {
  return dealt_out(files, threads, [](const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buffer[4096];
    const off_t size = ::lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at + 4096 <= size; at += 65536) {
      benchmark::DoNotOptimize(::pread(fd, buffer, sizeof buffer, at));
    }
    ::close(fd);
  });
}

// Maps each file, reads one byte at every 64 KiB of it and unmaps it: the mapping work of a
// structure run, which opens every file through a mapping, without the parsing.
double mapped_touches(const std::vector<fs::path>& files, unsigned threads) {
  return dealt_out(files, threads, [](const fs::path& path) {
    auto file = File::open(path.string());
    const auto mapping = file ? Mapping::map(*file) : nullptr;
    if (mapping == nullptr) return;
    std::uint64_t sum = 0;
    const auto bytes = mapping->bytes();
    for (std::size_t at = 0; at < bytes.size(); at += 65536) sum += bytes[at];
    benchmark::DoNotOptimize(sum);
  });
}

// Runs `argv` through measure_run, which reports the wall time, peak resident memory and exit
// status of the program alone.
ProcessRun run_process(const std::vector<std::string>& argv) {
  std::string command = SASGAUGE_MEASURE_RUN;
  for (const auto& a : argv) {
    command += " '";
    for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += '\'';
  }
  ProcessRun result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  int status = -1;
  const int read = std::fscanf(pipe, "%lf %ld %d", &result.seconds, &result.max_rss_kib, &status);
  ::pclose(pipe);
  result.ok = read == 3 && status == 0;
  return result;
}

// The median time and the largest peak memory of `runs` runs, after one untimed run.
std::optional<ProcessRun> measure(const std::vector<std::string>& argv, int runs) {
  if (!run_process(argv).ok) {
    std::string line;
    for (const auto& a : argv) line += a + ' ';
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    return std::nullopt;
  }
  std::vector<ProcessRun> all;
  for (int i = 0; i < runs; ++i) {
    auto r = run_process(argv);
    if (!r.ok) return std::nullopt;
    all.push_back(r);
  }
  std::sort(all.begin(), all.end(),
            [](const ProcessRun& a, const ProcessRun& b) { return a.seconds < b.seconds; });
  ProcessRun median = all[all.size() / 2];
  for (const auto& r : all) median.max_rss_kib = std::max(median.max_rss_kib, r.max_rss_kib);
  return median;
}

// ---------------------------------------------------------------------------------------------
// The table.

struct Line {
  std::optional<double> ratio;
  std::string aim;  // ">= 0.8", "<= 0.1" or empty
  std::optional<double> warm;
  std::string figure;
  std::string measured;
  std::string reference;
};

std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

std::string rate(double bytes, double seconds) { return fixed(bytes / seconds / 1e9, 2) + " GB/s"; }

std::string met(const Line& line) {
  if (line.aim.empty() || !line.ratio) return "";
  const double bound = std::strtod(line.aim.c_str() + 3, nullptr);
  const bool ok = line.aim[0] == '>' ? *line.ratio >= bound : *line.ratio <= bound;
  return ok ? "yes" : "no";
}

void print_table(const std::vector<Line>& lines) {
  std::printf("%-6s %-7s %-4s %-6s %-52s %-24s %s\n", "ratio", "aim", "met", "warm", "figure",
              "measured", "reference");
  for (const Line& l : lines) {
    std::printf("%-6s %-7s %-4s %-6s %-52s %-24s %s\n",
                l.ratio ? fixed(*l.ratio, 2).c_str() : "n/a", l.aim.c_str(), met(l).c_str(),
                l.warm ? fixed(*l.warm, 2).c_str() : "", l.figure.c_str(), l.measured.c_str(),
                l.reference.c_str());
  }
}

std::optional<double> quotient(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

// A goal table: one ratio per data set and column, each with its aim ("yes" or "no" after the
// ratio when it has one).
struct Goal {
  std::string title;  // what the ratio is, and its aim
  std::vector<std::string> columns;
  struct Row {
    std::string name;
    std::vector<Line> cells;  // ratio and aim of each column
  };
  std::vector<Row> rows;
};

void print_goal(const Goal& goal) {
  std::printf("%s\n", goal.title.c_str());
  std::vector<std::size_t> widths;
  std::printf("%-16s", "");
  for (const auto& c : goal.columns) {
    widths.push_back(std::max<std::size_t>(c.size(), 8) + 2);
    std::printf("%*s", static_cast<int>(widths.back()), c.c_str());
  }
  std::printf("\n");
  for (const auto& row : goal.rows) {
    std::printf("%-16s", row.name.c_str());
    for (std::size_t i = 0; i < row.cells.size() && i < widths.size(); ++i) {
      const Line& cell = row.cells[i];
      std::string text = cell.ratio ? fixed(*cell.ratio, 2) : "n/a";
      if (cell.ratio && !cell.aim.empty()) text += met(cell) == "yes" ? " yes" : " no";
      std::printf("%*s", static_cast<int>(widths[i]), text.c_str());
    }
    std::printf("\n");
  }
  std::printf("\n");
}

// The aims per file kind and mode, as ratios of the fresh scan to its reference.
std::string aim_for(const Fixture& f, ScanMode mode) {
  if (f.compressed) return ">= 0.25";
  const bool numeric = f.stands_for == "numeric";
  const bool strings = f.stands_for == "strings";
  switch (mode) {
    case ScanMode::RawRows:
      return ">= 0.8";
    case ScanMode::TypedRows:
      return numeric ? ">= 0.5" : strings ? ">= 0.3" : "";
    case ScanMode::TypedBatches:
      return numeric ? ">= 0.6" : strings ? ">= 0.35" : "";
    default:
      return "";
  }
}

// Takes this program's own flags out of argv, leaving Google Benchmark's.
struct OwnFlags {
  int runs = 5;
  bool files_only = false;
};

OwnFlags own_flags(int& argc, char** argv) {
  OwnFlags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--runs=")) {
      flags.runs = std::max(1, std::atoi(argv[i] + 7));
    } else if (arg == "--files-only") {
      flags.files_only = true;
    } else {
      continue;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  return flags;
}

std::string machine_line() {
  std::string model = "unknown processor";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.starts_with("model name")) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  struct utsname name {};
  ::uname(&name);
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
  return std::string(date) + ", " + std::to_string(std::thread::hardware_concurrency()) +
         " cores, " + model + ", kernel " + name.release;
}

// The seconds of `name` in structure_baseline.txt (lines "NAME SECONDS", # starts a comment).
std::optional<double> structure_baseline(const std::string& name) {
  std::ifstream in(std::string(SASGAUGE_SOURCE_DIR) + "/bench/structure_baseline.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    if (space != std::string::npos && line.substr(0, space) == name) {
      return std::strtod(line.c_str() + space + 1, nullptr);
    }
  }
  return std::nullopt;
}

bool setting_off(const char* variable) {
  const char* text = std::getenv(variable);
  return text != nullptr && std::string_view(text) == "0";
}

bool setting_on(const char* variable) {
  const char* text = std::getenv(variable);
  return text != nullptr && *text != '\0' && std::string_view(text) != "0";
}

}  // namespace

int main(int argc, char** argv) {
  const OwnFlags flags = own_flags(argc, argv);
  const int runs = flags.runs;
  // Three repetitions of every in-process figure unless asked otherwise, each at least 0.2 s
  // long (one scan of a large data set is longer); the median counts.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  std::string min_time = "--benchmark_min_time=0.2";
  for (std::string* flag : {&repetitions, &min_time}) {
    const std::string prefix = flag->substr(0, flag->find('='));
    if (std::none_of(args.begin(), args.end(),
                     [&](const char* a) { return std::string_view(a).starts_with(prefix); })) {
      args.insert(args.begin() + 1, flag->data());
    }
  }
  int arg_count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;

  const std::uint64_t mb = megabytes_setting("SASGAUGE_BENCH_MB", 256);
  const std::uint64_t real_mb = megabytes_setting("SASGAUGE_BENCH_REAL_MB", mb);
  const std::uint64_t big_mb = megabytes_setting("SASGAUGE_BENCH_BIG_MB", 500);
  const std::uint64_t corpus_mb = megabytes_setting("SASGAUGE_BENCH_CORPUS_MB", 20);
  const bool with_real = !setting_off("SASGAUGE_BENCH_REAL");
  const bool with_peer = !setting_off("SASGAUGE_BENCH_PEER");
  const bool quick = setting_on("SASGAUGE_BENCH_QUICK");
  constexpr std::size_t kCorpusFiles = 64;

  auto make_fixture = [](const std::string& name, const std::string& stands_for, bool real,
                         const fs::path& path) -> std::unique_ptr<Fixture> {
    auto f = std::make_unique<Fixture>();
    f->name = name;
    f->stands_for = stands_for;
    f->real = real;
    f->path = path;
    auto ds = open_dataset(f->path.string(), {IoBackend::MmapPreferred});
    if (!ds || !ds->source->is_mapped()) {
      std::fprintf(stderr, "cannot map %s%s\n", f->path.c_str(),
                   ds ? "" : (": " + ds.error().display()).c_str());
      return nullptr;
    }
    f->warm = *ds;
    f->file_bytes = fs::file_size(f->path);
    f->rows = ds->plan->planned_rows;
    f->expanded_bytes = f->rows * ds->layout->row_len;
    f->page_size = ds->layout->page_size;
    f->columns = ds->layout->columns.size();
    f->compressed = ds->layout->compression != CompressionKind::Uncompressed;
    return f;
  };
  auto stands_for = [](const std::string& name) {
    return name.starts_with("strings") ? std::string("strings") : name;
  };
  std::vector<std::unique_ptr<Fixture>> fixtures;
  for (const Shape& shape : shapes()) {
    fixtures.push_back(
        make_fixture(shape.name, stands_for(shape.name), false, ensure_file(shape, mb)));
    if (fixtures.back() == nullptr) return 1;
  }
  if (with_real) {
    for (const RealSource& source : real_sources()) {
      const auto path = ensure_real_file(source, real_mb);
      if (!path) continue;
      fixtures.push_back(make_fixture(source.name, source.stands_for, true, *path));
      if (fixtures.back() == nullptr) return 1;
    }
  }
  // The rows of the RLE and RDC data sets stored plain: how fast each mode decodes those rows
  // with no expansion at all, the most a compressed scan of them can reach.
  Shape plain_register = shape("rle");
  plain_register.name = "register";
  plain_register.compression = CompressionKind::Uncompressed;
  const std::unique_ptr<Fixture> plain =
      make_fixture("register", "register", false, ensure_file(plain_register, mb));
  if (plain == nullptr) return 1;
  const fs::path big = ensure_file(shape("numeric"), big_mb);
  const fs::path corpus = ensure_corpus(kCorpusFiles, corpus_mb);
  if (flags.files_only) {
    for (const auto& f : fixtures) std::printf("%s\n", f->path.c_str());
    std::printf("%s\n%s\n", plain->path.c_str(), big.c_str());
    return 0;
  }

  auto add = [](const std::string& name, auto run) {
    benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  for (const auto& owned : fixtures) {
    const Fixture* f = owned.get();
    const std::string& n = f->name;
    // The figures of the goal tables, for every data set.
    add("pass/read/" + n, [f](benchmark::State& s) { pass_read(s, *f); });
    for (ScanMode mode : kModes) {
      const std::string m(profiler::scan_mode_name(mode));
      add("scan/" + n + "/" + m + "/buffered", [f, mode, key = n + "/" + m](benchmark::State& s) {
        scan_fresh(s, *f, mode, IoBackend::BufferedOnly, {}, key);
      });
      add("scan/" + n + "/" + m + "/auto",
          [f, mode](benchmark::State& s) { scan_fresh(s, *f, mode, IoBackend::Auto); });
    }
    const std::uint64_t window_rows = std::max<std::uint64_t>(1, f->rows / 100);
    const RowSelection window{std::pair{f->rows / 2, f->rows / 2 + window_rows}, std::nullopt};
    const RowSelection limit{std::nullopt, window_rows};
    add("window/" + n, [f, window, key = n + "/window"](benchmark::State& s) {
      scan_fresh(s, *f, ScanMode::TypedRows, IoBackend::BufferedOnly, window, key);
    });
    add("limit/" + n, [f, limit, key = n + "/limit"](benchmark::State& s) {
      scan_fresh(s, *f, ScanMode::TypedRows, IoBackend::BufferedOnly, limit, key);
    });
    if (with_peer) add("peer/" + n, [f](benchmark::State& s) { peer_parse(s, *f); });
    if (quick) continue;
    add("pass/fresh/" + n, [f](benchmark::State& s) { pass_fresh(s, f->path); });
    if (f->real) continue;
    // The figures of the detailed table, for the generated data sets.
    add("pass/warm/" + n, [f](benchmark::State& s) { pass_warm(s, *f); });
    if (f->compressed) add("memcpy/" + n, [f](benchmark::State& s) { memcpy_rows(s, *f); });
    for (ScanMode mode : kModes) {
      const std::string m(profiler::scan_mode_name(mode));
      add("scan/" + n + "/" + m + "/fresh",
          [f, mode](benchmark::State& s) { scan_fresh(s, *f, mode, IoBackend::MmapPreferred); });
      add("scan/" + n + "/" + m + "/warm",
          [f, mode](benchmark::State& s) { scan_warm(s, *f, mode); });
    }
    add("read_rows/" + n + "/mapped",
        [f](benchmark::State& s) { scan_reading_rows(s, *f, IoBackend::MmapPreferred); });
    add("read_rows/" + n + "/buffered",
        [f](benchmark::State& s) { scan_reading_rows(s, *f, IoBackend::BufferedOnly); });
  }
  if (!quick) {
    const Fixture* f = plain.get();
    for (ScanMode mode : kModes) {
      if (mode == ScanMode::RawRows) continue;
      add("scan/register/" + std::string(profiler::scan_mode_name(mode)) + "/warm",
          [f, mode](benchmark::State& s) { scan_warm(s, *f, mode); });
    }
  }
  add("open/big", [big](benchmark::State& s) { open_only(s, big); });
  add("pass/fresh/big", [big](benchmark::State& s) { pass_fresh(s, big); });

  Collector collector;
  collector.SetOutputStream(&std::cerr);
  collector.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&collector);
  auto t = [&](const std::string& name) { return collector.seconds(name); };

  // The goal tables.
  std::vector<std::string> mode_names;
  for (ScanMode mode : kModes) mode_names.emplace_back(profiler::scan_mode_name(mode));
  std::vector<Goal> goals;
  {
    std::vector<std::string> columns = mode_names;
    columns.emplace_back("typed_rows default");
    Goal g{
        "buffered scan against the read() pass (time of the pass / time of the scan); aim "
        ">= 0.5 for the typed modes on the numeric, strings and wide files; last, typed_rows "
        "with the default back-end against the same pass",
        columns,
        {}};
    for (const auto& owned : fixtures) {
      const Fixture& f = *owned;
      Goal::Row row{f.name, {}};
      for (ScanMode mode : kModes) {
        Line cell;
        cell.ratio = quotient(
            t("pass/read/" + f.name),
            t("scan/" + f.name + "/" + std::string(profiler::scan_mode_name(mode)) + "/buffered"));
        if (mode != ScanMode::RawRows && !f.compressed) cell.aim = ">= 0.5";
        row.cells.push_back(cell);
      }
      Line by_default;
      by_default.ratio =
          quotient(t("pass/read/" + f.name), t("scan/" + f.name + "/typed_rows/auto"));
      row.cells.push_back(by_default);
      g.rows.push_back(row);
    }
    goals.push_back(g);
  }
  {
    Goal g{"batches against rows (time of the row visit / time of the batch visit); aim >= 1.0",
           {"typed/buffered", "lossless/buffered", "typed/auto", "lossless/auto"},
           {}};
    for (const auto& owned : fixtures) {
      const Fixture& f = *owned;
      Goal::Row row{f.name, {}};
      for (const char* backend : {"buffered", "auto"}) {
        for (auto [rows, batches] : {std::pair{"typed_rows", "typed_batches"},
                                     std::pair{"typed_lossless_rows", "typed_lossless_batches"}}) {
          Line cell;
          cell.aim = ">= 1.0";
          cell.ratio = quotient(t("scan/" + f.name + "/" + rows + "/" + backend),
                                t("scan/" + f.name + "/" + batches + "/" + backend));
          row.cells.push_back(cell);
        }
      }
      g.rows.push_back(row);
    }
    goals.push_back(g);
  }
  {
    Goal g{
        "default back-end against buffered-only, a full scan opened afresh (time buffered / "
        "time default); aim >= 0.8 (the default at most 1.25 times the buffered time)",
        mode_names,
        {}};
    for (const auto& owned : fixtures) {
      const Fixture& f = *owned;
      Goal::Row row{f.name, {}};
      for (const auto& m : mode_names) {
        Line cell;
        cell.aim = ">= 0.8";
        cell.ratio = quotient(t("scan/" + f.name + "/" + m + "/buffered"),
                              t("scan/" + f.name + "/" + m + "/auto"));
        row.cells.push_back(cell);
      }
      g.rows.push_back(row);
    }
    goals.push_back(g);
  }
  if (with_peer) {
    std::vector<std::string> columns = mode_names;
    columns.emplace_back("ReadStat MB/s");
    Goal g{
        "ReadStat (count-only handlers) against each mode, default back-end (time of ReadStat "
        "/ time of the scan); aim on RLE and RDC: typed >= 6, raw >= 10",
        columns,
        {}};
    for (const auto& owned : fixtures) {
      const Fixture& f = *owned;
      const auto peer = t("peer/" + f.name);
      Goal::Row row{f.name, {}};
      for (ScanMode mode : kModes) {
        Line cell;
        cell.ratio = quotient(peer, t("scan/" + f.name + "/" +
                                      std::string(profiler::scan_mode_name(mode)) + "/auto"));
        if (f.compressed) cell.aim = mode == ScanMode::RawRows ? ">= 10" : ">= 6";
        row.cells.push_back(cell);
      }
      Line speed;
      if (peer) speed.ratio = double(f.file_bytes) / *peer / 1e6;
      row.cells.push_back(speed);
      g.rows.push_back(row);
    }
    goals.push_back(g);
  }
  {
    Goal g{
        "typed_rows, buffered, 1% of the rows: bytes read / bytes of the pages holding the "
        "rows (aim <= 1.0), and time / time of the full scan (1% of the rows in the middle of "
        "the file, and a limit of 1% of the rows)",
        {"window bytes", "limit bytes", "window time", "limit time"},
        {}};
    for (const auto& owned : fixtures) {
      const Fixture& f = *owned;
      const std::uint64_t window_rows = std::max<std::uint64_t>(1, f.rows / 100);
      const std::uint64_t holding_window =
          bytes_of_pages_holding(f, f.rows / 2, f.rows / 2 + window_rows);
      const std::uint64_t holding_limit = bytes_of_pages_holding(f, 0, window_rows);
      auto read_of = [](const std::string& key) -> std::optional<double> {
        auto it = kept_stats().find(key);
        if (it == kept_stats().end()) return std::nullopt;
        return double(it->second.raw_bytes_read);
      };
      Goal::Row row{f.name, {}};
      Line window_bytes, limit_bytes, window_time, limit_time;
      window_bytes.aim = limit_bytes.aim = "<= 1.0";
      window_bytes.ratio = quotient(read_of(f.name + "/window"), double(holding_window));
      limit_bytes.ratio = quotient(read_of(f.name + "/limit"), double(holding_limit));
      const auto full = t("scan/" + f.name + "/typed_rows/buffered");
      window_time.ratio = quotient(t("window/" + f.name), full);
      limit_time.ratio = quotient(t("limit/" + f.name), full);
      row.cells = {window_bytes, limit_bytes, window_time, limit_time};
      g.rows.push_back(row);
    }
    goals.push_back(g);
  }

  std::vector<Line> lines;
  // Scan modes over every generated data set.
  for (const auto& owned : fixtures) {
    const Fixture& f = *owned;
    const std::string& n = f.name;
    if (quick) break;
    if (f.real) {
      // The data sets built from real files: their passes and sizes.
      Line line;
      line.figure = "read() pass / pass over a new mapping, " + n;
      line.ratio = quotient(t("pass/fresh/" + n), t("pass/read/" + n));
      const auto read = t("pass/read/" + n);
      line.measured = read ? "read() pass " + rate(double(f.file_bytes), *read) : "";
      line.reference = std::to_string(f.rows) + " rows, " + fixed(double(f.file_bytes) / 1e6, 0) +
                       " MB, " + std::to_string(f.columns) + " columns";
      lines.push_back(line);
      continue;
    }
    for (ScanMode mode : kModes) {
      const std::string m(profiler::scan_mode_name(mode));
      const auto fresh = t("scan/" + n + "/" + m + "/fresh");
      const auto warm = t("scan/" + n + "/" + m + "/warm");
      Line line;
      line.figure = m + ", " + n + ", mapped";
      line.aim = aim_for(f, mode);
      if (f.compressed) {
        const auto copy = t("memcpy/" + n);
        line.ratio = quotient(copy, fresh);
        line.warm = quotient(copy, warm);
        line.measured = fresh ? rate(double(f.expanded_bytes), *fresh) + " expanded" : "";
        line.reference = copy ? "memcpy " + rate(double(f.expanded_bytes), *copy) : "";
      } else {
        const auto ceiling = t("pass/fresh/" + n);
        line.ratio = quotient(ceiling, fresh);
        line.warm = quotient(t("pass/warm/" + n), warm);
        line.measured = fresh ? rate(double(f.file_bytes), *fresh) : "";
        line.reference = ceiling ? "mapped pass " + rate(double(f.file_bytes), *ceiling) : "";
      }
      lines.push_back(line);
    }
    for (auto [typed, lossless] :
         {std::pair{ScanMode::TypedRows, ScanMode::TypedLosslessRows},
          std::pair{ScanMode::TypedBatches, ScanMode::TypedLosslessBatches}}) {
      const std::string a(profiler::scan_mode_name(typed));
      const std::string b(profiler::scan_mode_name(lossless));
      Line line;
      line.figure = b + " against " + a + ", " + n;
      line.aim = ">= 1.0";
      line.ratio =
          quotient(t("scan/" + n + "/" + a + "/fresh"), t("scan/" + n + "/" + b + "/fresh"));
      line.warm = quotient(t("scan/" + n + "/" + a + "/warm"), t("scan/" + n + "/" + b + "/warm"));
      line.measured = "time of " + a + " / time of " + b;
      lines.push_back(line);
    }
    {
      const auto buffered = t("scan/" + n + "/raw_rows/buffered");
      const auto read = t("pass/read/" + n);
      Line line;
      line.figure = "raw_rows, " + n + ", buffered";
      line.aim = f.compressed ? "" : ">= 0.8";
      line.ratio = quotient(read, buffered);
      line.measured = buffered ? rate(double(f.file_bytes), *buffered) : "";
      line.reference = read ? "read() pass " + rate(double(f.file_bytes), *read) : "";
      lines.push_back(line);
    }
    for (const char* backend : {"mapped", "buffered"}) {
      const bool mapped = std::string_view(backend) == "mapped";
      const auto scan = t("read_rows/" + n + "/" + backend);
      const auto reference =
          f.compressed ? t("memcpy/" + n) : t(mapped ? "pass/fresh/" + n : "pass/read/" + n);
      const double bytes = double(f.compressed ? f.expanded_bytes : f.file_bytes);
      Line line;
      line.figure = "raw rows, visitor reads every byte, " + n + ", " + backend;
      line.aim = f.compressed ? ">= 0.25" : ">= 0.8";
      line.ratio = quotient(reference, scan);
      line.measured = scan ? rate(bytes, *scan) + (f.compressed ? " expanded" : "") : "";
      line.reference = reference ? (f.compressed ? "memcpy "
                                    : mapped     ? "mapped pass "
                                                 : "read() pass ") +
                                       rate(bytes, *reference)
                                 : "";
      lines.push_back(line);
    }
    // Reading the compressed bytes alone, expanding nothing, against the same memcpy: no scan
    // of that back-end can do better.
    if (f.compressed) {
      for (const char* backend : {"mapped", "buffered"}) {
        const bool mapped = std::string_view(backend) == "mapped";
        const auto pass = t(mapped ? "pass/fresh/" + n : "pass/read/" + n);
        const auto copy = t("memcpy/" + n);
        Line line;
        line.figure = std::string(mapped ? "pass over a new mapping" : "read() pass") + " of " + n +
                      ", nothing expanded";
        line.ratio = quotient(copy, pass);
        line.measured = pass ? fixed(*pass * 1e3, 1) + " ms" : "";
        line.reference = copy ? "memcpy " + fixed(*copy * 1e3, 1) + " ms" : "";
        lines.push_back(line);
      }
    }
  }
  // Against the memcpy of the RLE rows, the reference these rows bound.
  for (const auto& owned : fixtures) {
    const Fixture& f = *owned;
    if (quick || f.name != "rle") continue;
    const auto copy = t("memcpy/" + f.name);
    for (ScanMode mode : kModes) {
      if (mode == ScanMode::RawRows) continue;  // its visitor reads nothing
      const std::string m(profiler::scan_mode_name(mode));
      const auto warm = t("scan/register/" + m + "/warm");
      Line line;
      line.figure = m + ", the rle and rdc rows stored plain, warm";
      if (warm && copy) {
        line.ratio = (double(plain->expanded_bytes) / *warm) / (double(f.expanded_bytes) / *copy);
      }
      line.measured = warm ? rate(double(plain->expanded_bytes), *warm) : "";
      line.reference = copy ? "memcpy " + rate(double(f.expanded_bytes), *copy) : "";
      lines.push_back(line);
    }
  }
  {
    const auto open = t("open/big");
    const auto pass = t("pass/fresh/big");
    Line line;
    line.figure = "open_dataset, " + std::to_string(big_mb) + " MB file, mapped";
    line.aim = "<= 0.1";
    line.ratio = quotient(open, pass);
    line.measured = open ? fixed(*open * 1e3, 1) + " ms" : "";
    line.reference = pass ? "mapped pass " + fixed(*pass * 1e3, 1) + " ms" : "";
    lines.push_back(line);
  }

  // Whole processes over the large file.
  const std::string timegauge = SASGAUGE_TIMEGAUGE;
  const std::string bulkgauge = SASGAUGE_BULKGAUGE;
  const std::string map_pass = SASGAUGE_MAP_PASS;
  const std::string read_pass = SASGAUGE_READ_PASS;
  const auto reads = measure({read_pass, big.string()}, runs);
  const auto mapped = measure({map_pass, big.string()}, runs);
  const std::string big_name = std::to_string(big_mb) + " MB";
  auto process_line = [&](const std::string& figure, const std::vector<std::string>& argv,
                          const std::optional<ProcessRun>& reference,
                          const std::string& reference_name, const std::string& aim) {
    const auto run = measure(argv, runs);
    Line line;
    line.figure = figure;
    line.aim = aim;
    line.ratio = quotient(reference ? std::optional(reference->seconds) : std::nullopt,
                          run ? std::optional(run->seconds) : std::nullopt);
    if (run) {
      line.measured = fixed(run->seconds * 1e3, 0) + " ms, " +
                      fixed(double(run->max_rss_kib) / 1024.0, 0) + " MiB";
    }
    if (reference)
      line.reference = reference_name + " " + fixed(reference->seconds * 1e3, 0) + " ms";
    lines.push_back(line);
    return run;
  };
  std::vector<std::pair<std::string, long>> buffered_rss;
  for (ScanMode mode : kModes) {
    const std::string m(profiler::scan_mode_name(mode));
    for (const char* backend : {"buffered-only", "mmap-preferred"}) {
      const bool buffered = std::strcmp(backend, "buffered-only") == 0;
      const auto run = process_line("timegauge " + m + " --repeat 1, " + big_name + ", " + backend,
                                    {timegauge, "--fixture", big.string(), "--mode", m,
                                     "--io-backend", backend, "--repeat", "1"},
                                    buffered ? reads : mapped, buffered ? "read_pass" : "map_pass",
                                    mode == ScanMode::RawRows ? ">= 0.8" : "");
      if (buffered && run) buffered_rss.emplace_back(m, run->max_rss_kib);
    }
  }
  for (const auto& [m, rss] : buffered_rss) {
    Line line;
    line.figure = "peak resident memory, " + m + ", " + big_name + ", buffered";
    line.aim = "<= 1.0";
    line.ratio = double(rss) / (64.0 * 1024.0);
    line.measured = fixed(double(rss) / 1024.0, 1) + " MiB";
    line.reference = "64 MiB";
    lines.push_back(line);
  }
  // Buffered scans of every data set, in the mode that holds the most (batches of texts kept as
  // bytes).
  for (const auto& owned : fixtures) {
    const Fixture& f = *owned;
    const auto run =
        measure({timegauge, "--fixture", f.path.string(), "--mode", "typed_lossless_batches",
                 "--io-backend", "buffered-only", "--repeat", "1"},
                1);
    Line line;
    line.figure = "peak resident memory, typed_lossless_batches, " + f.name + ", buffered";
    line.aim = "<= 1.0";
    if (run) {
      line.ratio = double(run->max_rss_kib) / (64.0 * 1024.0);
      line.measured = fixed(double(run->max_rss_kib) / 1024.0, 1) + " MiB";
    }
    line.reference = "64 MiB";
    lines.push_back(line);
  }
  // Batch memory follows the batch size, not the number of rows in the file.
  const fs::path small = ensure_file(shape("numeric"), mb);
  for (const char* batch_rows : {"1024", "65536"}) {
    auto argv_for = [&](const fs::path& file) {
      return std::vector<std::string>{timegauge,       "--fixture",     file.string(),
                                      "--mode",        "typed_batches", "--io-backend",
                                      "buffered-only", "--batch-rows",  batch_rows};
    };
    const auto on_big = measure(argv_for(big), 1);
    const auto on_small = measure(argv_for(small), 1);
    Line line;
    line.figure = std::string("typed_batches memory, batch ") + batch_rows + " rows, " + big_name +
                  " / " + std::to_string(mb) + " MB";
    line.aim = "<= 1.1";
    if (on_big && on_small) {
      line.ratio = double(on_big->max_rss_kib) / double(on_small->max_rss_kib);
      line.measured = fixed(double(on_big->max_rss_kib) / 1024.0, 1) + " MiB";
      line.reference = fixed(double(on_small->max_rss_kib) / 1024.0, 1) + " MiB";
    }
    lines.push_back(line);
  }

  // The structure run of bulkgauge over the small-file corpus, on one core and on eight.
  {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned many = std::min(8u, std::max(1u, cores));
    const fs::path out = cache_dir() / "bulkgauge-report.json";
    auto argv_for = [&](unsigned workers) {
      return std::vector<std::string>{"taskset",
                                      "-c",
                                      workers == 1 ? "0" : "0-" + std::to_string(workers - 1),
                                      bulkgauge,
                                      corpus.string(),
                                      "--out",
                                      out.string()};
    };
    const auto one = measure(argv_for(1), std::max(1, runs / 2));
    const auto eight = measure(argv_for(many), std::max(1, runs / 2));
    Line line;
    line.figure = "bulkgauge structure run, " + std::to_string(kCorpusFiles) + " x " +
                  std::to_string(corpus_mb) + " MB, " + std::to_string(many) + " workers / 1";
    line.aim = many == 8 ? ">= 5.0" : "";
    line.ratio = quotient(one ? std::optional(one->seconds) : std::nullopt,
                          eight ? std::optional(eight->seconds) : std::nullopt);
    if (eight) line.measured = fixed(eight->seconds * 1e3, 0) + " ms";
    if (one) line.reference = "1 worker " + fixed(one->seconds * 1e3, 0) + " ms";
    lines.push_back(line);
  }

  // The structure run on 8 workers against bulkgauge as it was before positioned reads: runs of
  // the two alternate, so that both see the same machine; the median of each counts. Without
  // that build, against the times recorded in structure_baseline.txt. The reports of the two
  // must be byte-identical.
  const bool paired = fs::exists(SASGAUGE_BASELINE_BULKGAUGE);
  Goal structure{std::string("bulkgauge structure run, 8 workers, against bulkgauge of ") +
                     (paired ? std::string(SASGAUGE_BASELINE_COMMIT) + ", runs alternating"
                             : std::string("the times in structure_baseline.txt")) +
                     " (time before / time now); aim >= 2.0, reports byte-identical",
                 {"now ms", "before ms", "ratio", "same report (1 = yes)"},
                 {}};
  {
    const unsigned many = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    const std::string cores = "0-" + std::to_string(many - 1);
    std::vector<std::pair<std::string, fs::path>> inputs = {
        {"corpus-64x" + std::to_string(corpus_mb) + "mb", corpus}};
    if (!real_corpus_dir().empty()) inputs.emplace_back("real-corpus", real_corpus_dir());
    const int pairs = std::max(runs, 9);
    for (const auto& [name, folder] : inputs) {
      const fs::path out_now = cache_dir() / "bulkgauge-now.json";
      const fs::path out_before = cache_dir() / "bulkgauge-before.json";
      const std::vector<std::string> now_argv = {
          "taskset", "-c", cores, bulkgauge, folder.string(), "--out", out_now.string()};
      const std::vector<std::string> before_argv = {
          "taskset",          "-c", cores, SASGAUGE_BASELINE_BULKGAUGE, folder.string(), "--out",
          out_before.string()};
      std::vector<double> now_runs, before_runs;
      bool ok = run_process(now_argv).ok && (!paired || run_process(before_argv).ok);
      for (int r = 0; ok && r < pairs; ++r) {
        const ProcessRun now = run_process(now_argv);
        ok = now.ok;
        now_runs.push_back(now.seconds);
        if (paired) {
          const ProcessRun before = run_process(before_argv);
          ok = ok && before.ok;
          before_runs.push_back(before.seconds);
        }
      }
      auto median = [](std::vector<double> v) -> std::optional<double> {
        if (v.empty()) return std::nullopt;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      Line now_ms, before_ms, ratio, same;
      const auto now = ok ? median(now_runs) : std::nullopt;
      const auto before =
          paired ? (ok ? median(before_runs) : std::nullopt) : structure_baseline(name);
      if (now) now_ms.ratio = *now * 1e3;
      if (before) before_ms.ratio = *before * 1e3;
      ratio.aim = ">= 2.0";
      ratio.ratio = quotient(before, now);
      if (paired && ok) {
        auto bytes_of = [](const fs::path& path) {
          std::ifstream in(path, std::ios::binary);
          return std::string(std::istreambuf_iterator<char>(in), {});
        };
        same.aim = ">= 1.0";
        same.ratio = bytes_of(out_now) == bytes_of(out_before) ? 1.0 : 0.0;
      }
      structure.rows.push_back({name, {now_ms, before_ms, ratio, same}});
    }
  }

  // What the machine itself allows the structure run, which reads page headers with small
  // positioned reads and maps every file: how far each of those scales with threads bounds how
  // far the run can.
  {
    const unsigned many = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(corpus)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    const std::pair<const char*, double (*)(const std::vector<fs::path>&, unsigned)> probes[] = {
        {"4 KiB reads at every 64 KiB, ", header_reads},
        {"mapping, a byte read at every 64 KiB, ", mapped_touches}};
    for (const auto& [what, probe] : probes) {
      auto best_of = [&, probe = probe](unsigned threads) {
        double best = 1e30;
        for (int run = 0; run < std::max(1, runs); ++run)
          best = std::min(best, probe(files, threads));
        return best;
      };
      const double one = best_of(1);
      const double eight = best_of(many);
      Line line;
      line.figure = what + std::to_string(files.size()) + " files, " + std::to_string(many) +
                    " threads / 1 (the machine)";
      line.ratio = one / eight;
      line.measured = fixed(eight * 1e3, 0) + " ms";
      line.reference = "1 thread " + fixed(one * 1e3, 0) + " ms";
      lines.push_back(line);
    }
  }

  std::printf("sasgauge speed report: %s\n", machine_line().c_str());
  std::printf(
      "generated data sets of %llu MB, data sets built from real files of %llu MB; in-process "
      "medians of 3 repetitions, whole processes medians of %d runs\n\n",
      static_cast<unsigned long long>(mb), static_cast<unsigned long long>(real_mb), runs);
  goals.push_back(structure);
  for (const Goal& g : goals) print_goal(g);
  std::printf(
      "ratio: reference time / measured time (resident memory and open time: measured / "
      "reference);\nwarm: the same over a mapping already touched\n\n");
  print_table(lines);
  benchmark::Shutdown();
  return 0;
}
