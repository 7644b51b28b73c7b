#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan on) into build-fuzz, writes their seed
# corpora, and runs every target for the given number of seconds, several at a time.
#
#   scripts/fuzz.sh [--smoke] [SECONDS] [TARGET...]     (default 300 seconds, every target)
#
# Targets: dataset, decompress, text, csv. New inputs accumulate in build-fuzz/corpus/TARGET;
# a crashing input is written to build-fuzz/artifacts/TARGET/ and the script fails. --smoke
# starts from the seeds alone with a fixed random seed, so that a short run in the test suite
# repeats itself. FUZZ_PARALLEL sets how many targets run at once (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [ "${1:-}" = --smoke ]; then
  smoke=1
  shift
fi
seconds=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(dataset decompress text csv)
parallel=${FUZZ_PARALLEL:-4}
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithAssert -DSASGAUGE_WERROR=ON \
  -DSASGAUGE_FUZZ=ON -DSASGAUGE_SANITIZE=ON -DSASGAUGE_TESTS=OFF >/dev/null
build_targets=(make_seeds)
for t in "${targets[@]}"; do build_targets+=("${t}_fuzzer"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}" >/dev/null

# Seeds: the writer's data sets, the bundled examples and the small files of the conformance
# corpus when it is present.
seeds=$build/seeds
rm -rf "$seeds"
"$build/fuzz/make_seeds" "$seeds"
find fixtures/raw_data -name '*.sas7bdat' -exec cp {} "$seeds/dataset/" \;
if [ -d ../shared/corpus ]; then
  n=0
  while IFS= read -r -d '' f; do
    cp "$f" "$seeds/dataset/corpus-$n.sas7bdat"
    n=$((n + 1))
  done < <(find ../shared/corpus -name '*.sas7bdat' -size -256k -print0 | sort -z)
fi

max_len() {
  case $1 in
    dataset) echo 262144 ;;
    decompress) echo 65536 ;;
    text) echo 4096 ;;
    csv) echo 65536 ;;
  esac
}

for s in /usr/lib/llvm-19/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
  if [ -x "$s" ]; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$s}
    break
  fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs=$build/logs
mkdir -p "$logs"

run_target() {
  local t=$1 corpus=$build/corpus/$1 artifacts=$build/artifacts/$1/
  local extra=()
  if [ "$smoke" = 1 ]; then
    corpus=$build/smoke-corpus/$t
    rm -rf "$corpus"
    extra=(-seed=1)
  fi
  mkdir -p "$corpus" "$artifacts"
  "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 -max_len="$(max_len "$t")" -print_final_stats=1 \
    -artifact_prefix="$artifacts" "${extra[@]}" "$corpus" "$seeds/$t" >"$logs/$t.log" 2>&1
}

pids=()
names=()
status=0
wait_one() {
  local pid=${pids[0]} t=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$logs/$t.log" | grep -o '[0-9]*$' || true)
    echo "fuzz $t: ok, ${runs:-?} inputs in ${seconds}s"
  else
    echo "fuzz $t: FAILED (log $logs/$t.log, inputs in $build/artifacts/$t/)" >&2
    grep -E 'ERROR|invariant|SUMMARY|Test unit written' "$logs/$t.log" | head -20 >&2 || true
    status=1
  fi
}
for t in "${targets[@]}"; do
  [ -n "$(max_len "$t")" ] || { echo "fuzz: unknown target $t" >&2; exit 2; }
  run_target "$t" &
  pids+=($!)
  names+=("$t")
  [ ${#pids[@]} -lt "$parallel" ] || wait_one
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done
exit $status
