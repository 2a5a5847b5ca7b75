# The README's commands. Both install missing Debian packages first.
# `make test` builds the quick Dev type in build/; `make run` an optimised program in
# build-release/ (build-release/src/nusk). Each configures again every time, so a changed
# CMAKE_FLAGS or build type takes effect.
BUILD ?= build
RUN_BUILD ?= build-release
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
SYNTAX_BUILD ?= build-syntax
# How long each fuzz target runs in `make fuzz`.
SECONDS ?= 30
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DNUSK_WERROR=ON
endif

.PHONY: all deps build run test test-sanitize bench-build bench bench-check check-includes \
  check-includes-trees fuzz format clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: deps
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUSK_BUILD_TESTS=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(RUN_BUILD) -j $(JOBS) --target nusk
	./$(RUN_BUILD)/src/nusk

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The engine's and the parsers' tests under clang's AddressSanitizer and UBSan, in the folder
# the fuzz targets share.
test-sanitize: deps
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) bash scripts/test-sanitize.sh

# The optimised tree, file by file, with the benchmarks. Warnings stay warnings here: g++ 12's
# flow warnings at -O3 (maybe-uninitialized, restrict) are false on standard-library code, and
# the test build already holds every warning as an error.
bench-build: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUSK_BUILD_TESTS=OFF \
	  -DNUSK_BUILD_BENCH=ON $(CMAKE_FLAGS) -DNUSK_WERROR=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	@rm -rf $(BENCH_BUILD)/results && mkdir -p $(BENCH_BUILD)/results
	@for b in $$(find $(BENCH_BUILD)/bench -type f -name '*_bench' -perm -u+x | sort); do \
	  echo "== $$b"; HOME=$$(mktemp -d) "$$b" --benchmark_out_format=console \
	    --benchmark_out=$(BENCH_BUILD)/results/$$(basename $$b).txt || exit 1; done
	@echo "== Measured beside their targets (parse speed in MB/s, codec time as a multiple of a copy, scripts and joins as a multiple of the storage layer or SQLite)"
	@grep -h 'target_' $(BENCH_BUILD)/results/*.txt

# CI: every benchmark built in the test tree (its batches, light optimisation) and run once at
# its smallest sizes (NUSK_BENCH_CHECK=1, which every benchmark reads), so that none can abort
# unseen; how fast they run is `make bench`'s business. BENCH_CHECK_FILTER (a benchmark regular
# expression) narrows what runs.
BENCH_CHECK_FILTER ?= .
bench-check: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $$(find $(BUILD)/bench -type f -name '*_bench' -perm -u+x | sort); do \
	  echo "== $$b"; home=$$(mktemp -d); HOME=$$home NUSK_BENCH_CHECK=1 "$$b" \
	    --benchmark_min_time=0 --benchmark_filter='$(BENCH_CHECK_FILTER)'; status=$$?; \
	  rm -rf "$$home"; \
	  [ $$status -eq 0 ] || { echo "$$b failed with status $$status"; exit 1; }; done

# CI: every source file compiled on its own, syntax only (what the test build's batches hide: a
# file that misses an include), from a tree configured file by file, with warnings as errors as
# in CI; the files that open a batch of the test build were compiled on their own there. The
# check reads only configured trees, so it needs no build: `check-includes-trees` configures
# both, and CI runs the check from then on beside its other phases.
# INCLUDES_PASSED lists each file that compiled on its own with the digest of all that decided it
# (scripts/check-includes.py); a file listed with the digest it has now is not compiled again.
# `make check-includes` writes the list anew, so run it before a commit: CI reads it and compiles
# only what changed since.
INCLUDES_PASSED ?= scripts/includes-passed.txt
check-includes-trees: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake -S . -B $(SYNTAX_BUILD) -G Ninja -DNUSK_UNITY_BUILD=OFF -DNUSK_WERROR=ON \
	  $(CMAKE_FLAGS) >/dev/null

check-includes: check-includes-trees
	python3 scripts/check-includes.py $(SYNTAX_BUILD) $(JOBS) --batched $(BUILD) \
	  --passed $(INCLUDES_PASSED) --record

# libFuzzer with AddressSanitizer and UBSan (clang 16): each target runs SECONDS seconds from its
# seeds and fixtures, JOBS at a time, with a fixed seed so that a run is repeatable; what it finds
# is kept in $(FUZZ_BUILD)/artifacts and the run fails.
fuzz: deps
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) SECONDS_EACH=$(SECONDS) bash scripts/fuzz.sh

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(RUN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(SYNTAX_BUILD)
