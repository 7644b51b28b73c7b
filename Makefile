# Thin wrappers over scripts/ and CMake. SANITIZE=1 builds with ASan and UBSan.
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

# Until bulkgauge exists: the JSON catalog of the bundled example data sets.
run: build
	@$(BUILD)/listgauge fixtures/raw_data

clean:
	rm -rf build build-sanitize build-bench
