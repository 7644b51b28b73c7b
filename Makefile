# Thin wrappers over scripts/ and CMake. SANITIZE=1 builds with ASan and UBSan.
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(SANITIZE),1)
  BUILD := build-sanitize
  CMAKE_FLAGS += -DSASGAUGE_SANITIZE=ON
endif

.PHONY: deps configure build test run bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The structure profile of the bundled example data sets, as a JSON report on standard output.
run: build
	@$(BUILD)/bulkgauge fixtures/raw_data

# Benchmarks in an optimised build of their own. SASGAUGE_BENCH_MB sets the size of each
# generated data set (default 320); BENCH_ARGS passes Google Benchmark options.
bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSASGAUGE_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-bench -j $(JOBS) --target raw_scan_bench
	@build-bench/bench/raw_scan_bench $(BENCH_ARGS)

clean:
	rm -rf build build-sanitize build-bench
