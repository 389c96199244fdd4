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

.PHONY: deps configure build test run bench fuzz clean

deps:
	@scripts/install-deps

configure: deps
	cmake --preset $(PRESET) $(CMAKE_EXTRA)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	$(RUNNER) ctest --preset $(PRESET) -j $(JOBS)

run: PRESET = release
run: build
	@mkdir -p build/run
	cd build/run && ../release/pkg/storage/torvel/v1/torvel_gen/torvel_gen
	@echo "newfile: $(CURDIR)/build/run/newfile"

bench: PRESET = release
bench: build
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

# The erasure library's libFuzzer target, under ASan and UBSan, for a
# bounded time. Built only where clang is installed.
fuzz:
	@echo "no fuzz target yet"

clean:
	rm -rf build
