#!/usr/bin/env bash
# The project's speed report: runs timegauge over large generated data sets in every scan mode,
# over every projection preset and through both kinds of source (a memory mapping and positioned
# reads), and prints one table of rows and bytes per second.
#
#   bench/run_scan_modes.sh [FILE.sas7bdat ...]
#
# Without files, the data sets of the speed report (bench/gauge_bench) are used: it makes them
# once in its cache folder (with the test writer, and from the corpus files' pages). Settings,
# from the environment:
#   SASGAUGE_BENCH_MB     size of each generated data set in megabytes (default 256)
#   SASGAUGE_BENCH_REAL_MB  size of each data set built from a real file (default SASGAUGE_BENCH_MB)
#   SASGAUGE_BENCH_CACHE  where the generated data sets are kept (default BUILD/bench-cache)
#   BUILD                 build folder (default build-bench, an optimised build without assertions)
#   REPEAT                scans per measurement, averaged by timegauge (default 3)
#   MODES, PROJECTIONS, BACKENDS   space-separated subsets of the words timegauge takes
#   JOBS                  build jobs (default 4)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
mb=${SASGAUGE_BENCH_MB:-256}
repeat=${REPEAT:-3}
jobs=${JOBS:-4}
modes=${MODES:-raw_rows typed_rows typed_lossless_rows typed_batches typed_lossless_batches}
projections=${PROJECTIONS:-full numeric strings mixed}
backends=${BACKENDS:-mmap-preferred buffered-only}
cache=${SASGAUGE_BENCH_CACHE:-$build/bench-cache}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSASGAUGE_BENCH=ON \
  -DSASGAUGE_BENCH_CACHE_DIR="$cache" >/dev/null

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  cmake --build "$build" -j "$jobs" --target timegauge gauge_bench >/dev/null
  # The report program makes its missing data sets and prints their paths.
  mapfile -t files < <(SASGAUGE_BENCH_MB=$mb SASGAUGE_BENCH_CACHE=$cache \
    "$build/bench/gauge_bench" --files-only)
else
  cmake --build "$build" -j "$jobs" --target timegauge >/dev/null
fi
timegauge=$build/timegauge

# The value of one member of a timegauge report (one member per line).
member() { sed -n "s/^ *\"$1\": \\(.*\\)$/\\1/p" <<<"$2" | sed 's/,$//' | head -n 1; }

echo "scan modes: timegauge --repeat $repeat, average of the scans; $(nproc) cores," \
  "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), kernel $(uname -r)"
printf '%-26s %8s  %-22s %-8s %-15s %10s %10s %12s %10s\n' \
  file MB mode preset backend rows ms 'Mrows/s' 'MB/s'
for file in "${files[@]}"; do
  size=$(stat -c %s "$file")
  name=$(basename "$file" .sas7bdat)
  # Warm the page cache once, so that every measurement reads from memory.
  "$timegauge" --fixture "$file" --mode raw_rows --io-backend buffered-only >/dev/null
  for backend in $backends; do
    for mode in $modes; do
      for projection in $projections; do
        report=$("$timegauge" --fixture "$file" --mode "$mode" --projection "$projection" \
          --io-backend "$backend" --repeat "$repeat")
        rows=$(member rows_emitted "$report")
        avg=$(member elapsed_ns_avg "$report")
        rows_per_second=$(member rows_per_second "$report")
        bytes_per_second=$(member bytes_per_second "$report")
        awk -v f="$name" -v s="$size" -v m="$mode" -v p="$projection" -v b="$backend" \
          -v r="$rows" -v ns="$avg" -v rps="$rows_per_second" -v bps="$bytes_per_second" \
          'BEGIN { printf "%-26s %8.0f  %-22s %-8s %-15s %10d %10.1f %12.2f %10.0f\n",
                   f, s / 1e6, m, p, b, r, ns / 1e6, rps / 1e6, bps / 1e6 }'
      done
    done
  done
done
