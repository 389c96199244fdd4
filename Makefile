# Entry points of the project. PRESET picks a CMake preset: default, asan,
# tsan or release (see CMakePresets.json).
PRESET ?= default
JOBS   ?= $(shell nproc)

# CI builds with warnings as errors.
ifeq ($(CI),true)
CMAKE_EXTRA += -DKALVO_WERROR=ON
endif

# ThreadSanitizer needs a fixed address-space layout on kernels with many
# random mmap bits; setarch -R turns randomisation off for the test run only.
ifeq ($(PRESET),tsan)
RUNNER := setarch $(shell uname -m) -R
endif

.PHONY: help deps configure build test run bench fuzz clean

# A bare `make` only lists the targets: nothing is installed or built unasked.
# Each target's line below carries its description after "##".
help: ## lists these targets (the default)
	@echo "usage: make TARGET [PRESET=default|asan|tsan|release] [JOBS=n]"
	@awk -F':.*## ' '/^[a-z]+:.*## / { printf "  %-10s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)
	@echo "bench takes BENCH_ARGS (passed to each benchmark); fuzz takes FUZZ_TIME (seconds) and FUZZ_DIR"

deps: ## installs the Debian packages that are missing (scripts/install-deps)
	@scripts/install-deps

configure: deps ## installs what is missing and configures build/PRESET
	cmake --preset $(PRESET) $(CMAKE_EXTRA)

build: configure ## builds the libraries, torvel_gen, the tests and the benchmarks
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build ## builds PRESET and runs every test (tsan under setarch -R)
	$(RUNNER) ctest --preset $(PRESET) -j $(JOBS)

run: PRESET = release
run: build ## builds the release preset and runs torvel_gen in build/run/
	@mkdir -p build/run
	cd build/run && ../release/pkg/storage/torvel/v1/torvel_gen/torvel_gen
	@echo "newfile: $(CURDIR)/build/run/newfile"

bench: PRESET = release
bench: build ## builds the release preset and runs every benchmark in bench/
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

# The erasure library's libFuzzer target, under ASan and UBSan, for a
# bounded time. Built only where clang is installed; under CI a missing clang
# is an error, since a pass there would claim a run that never happened.
# FUZZ_DIR and FUZZ_TIME (seconds) may be set on the command line. A crash,
# a leak or a sanitizer report ends the run with a non-zero status and leaves
# the input in $(FUZZ_DIR)/artifacts.
FUZZ_DIR  ?= build/fuzz
FUZZ_TIME ?= 60
fuzz: ## runs the erasure libFuzzer target (clang) for FUZZ_TIME seconds
	@if ! command -v clang++ >/dev/null 2>&1; then \
	  if [ "$(CI)" = true ]; then \
	    echo "fuzz: clang++ not found, and CI must run the erasure fuzz target: install clang (scripts/install-deps)" >&2; \
	    exit 1; \
	  fi; \
	  echo "fuzz: clang++ not found; the erasure fuzz target is not built"; exit 0; \
	fi; \
	set -e; \
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKALVO_BUILD_FUZZERS=ON -DKALVO_BUILD_TESTS=OFF -DKALVO_BUILD_BENCHMARKS=OFF $(CMAKE_EXTRA); \
	cmake --build $(FUZZ_DIR) --target kalvo_erasure_fuzz -j $(JOBS); \
	mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/artifacts; \
	$(FUZZ_DIR)/pkg/storage/erasure/kalvo_erasure_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/ $(FUZZ_DIR)/corpus

clean: ## removes build/
	rm -rf build
