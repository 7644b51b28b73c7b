# Thin wrappers over scripts/ and CMake. SANITIZE=1 builds with ASan and UBSan; WERROR=1 makes
# every compiler warning an error (CI sets it).
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
WERROR ?= 0
# Passed on every configure, so that a build folder never keeps the setting of an earlier call.
ifeq ($(WERROR),1)
  WERROR_FLAG := -DSASGAUGE_WERROR=ON
else
  WERROR_FLAG := -DSASGAUGE_WERROR=OFF
endif
# make test ends with a short run of every fuzz target (seconds each; 0 skips it).
FUZZ_SMOKE_SECONDS ?= 15
# make fuzz runs every fuzz target this long (seconds each).
FUZZ_SECONDS ?= 300
ifeq ($(SANITIZE),1)
  BUILD := build-sanitize
  CMAKE_FLAGS += -DSASGAUGE_SANITIZE=ON
  FUZZ_SMOKE_SECONDS := 0
endif
# The tests that run work on several threads, for the ThreadSanitizer build of tsan-test.
TSAN_FILTER ?= *Parallel*:*Worker*:*Progress*:BulkgaugeParallel.*:BulkgaugeScanRun.OneWorkerAndMany*

.PHONY: deps configure build test run bench clean fuzz tsan-test format-check format clang-test

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(WERROR_FLAG) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The format check comes first: it takes a second and fails before a long build.
test: format-check build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@if [ "$(FUZZ_SMOKE_SECONDS)" != 0 ]; then bash scripts/fuzz.sh --smoke $(FUZZ_SMOKE_SECONDS); fi

# Every fuzz target for FUZZ_SECONDS (clang, ASan and UBSan, in build-fuzz).
fuzz: deps
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

# The multi-threaded tests under ThreadSanitizer, in a build of their own. Thread leaks are not
# reported: the programs' progress display lives until the process ends, ticker thread and all.
tsan-test: deps
	@cmake -S . -B build-tsan -DSASGAUGE_TSAN=ON $(WERROR_FLAG) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target profiler_tests cli_tests
	@for t in profiler_tests cli_tests; do \
	  TSAN_OPTIONS="halt_on_error=1 report_thread_leaks=0 suppressions=$(CURDIR)/scripts/tsan-suppressions.txt" build-tsan/tests/$$t --gtest_filter='$(TSAN_FILTER)' || exit 1; \
	done

# The structure profile of the bundled example data sets, as a JSON report on standard output.
run: build
	@$(BUILD)/bulkgauge fixtures/raw_data

# Benchmarks in an optimised build of their own. SASGAUGE_BENCH_MB sets the size of each
# generated data set (default 256), SASGAUGE_BENCH_REAL_MB that of each data set built from a
# real file; SASGAUGE_BENCH_QUICK=1 measures only what the goal tables need; BENCH_ARGS passes
# Google Benchmark options.
bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSASGAUGE_BENCH=ON $(CMAKE_FLAGS) $(WERROR_FLAG) >/dev/null
	@cmake --build build-bench -j $(JOBS) --target gauge_bench
	@build-bench/bench/gauge_bench $(BENCH_ARGS)

# Every tracked C++ file (and every new one not ignored) as clang-format lays it out.
format-check: deps
	@bash scripts/check-format.sh

# Lays out every such file with clang-format.
format: deps
	@bash scripts/check-format.sh --fix

# The library, the programs and every test built with clang 19 against libstdc++ in
# build-clang, warnings always errors; then the tests.
clang-test: deps
	@cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++-19 -DSASGAUGE_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-clang -j $(JOBS)
	@cd build-clang && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-sanitize build-bench build-clang
