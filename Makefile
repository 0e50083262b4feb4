# Thin wrapper over CMake so the README's commands stay short.
#   make demo   build the module and run the example service
#   make test   install what is missing, build, run every test (sanitizers and fuzzing included)
#   make bench  run the engine's and the module's benchmarks
#   make fuzz   run every fuzz target for FUZZ_SECONDS each

PYTHON      ?= /usr/bin/python3
BUILD       ?= build
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
FUZZ_SECONDS ?= 300
JOBS        ?= $(shell nproc)

PACKAGES = cmake ninja-build g++ clang-14 libclang-rt-14-dev libicu-dev libssl-dev \
           libgtest-dev libgmock-dev libbenchmark-dev python3-dev python3-pytest

.PHONY: all deps build test test-engine test-python test-asan fuzz fuzz-build bench demo clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=$(PYTHON)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	$(MAKE) test-engine test-python test-asan
	$(MAKE) fuzz FUZZ_SECONDS=30

test-engine:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q selvex-py/tests

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSELVEX_SANITIZE=ON -DSELVEX_BENCH=OFF -DSELVEX_PYTHON=OFF

test-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELVEX_FUZZ=ON -DSELVEX_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14

fuzz-build: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@for f in $(FUZZ_BUILD)/*_fuzz; do \
	  name=$$(basename $$f); corpus=$(FUZZ_BUILD)/corpus/$$name; mkdir -p $$corpus; \
	  seeds=; [ -d selvex/fuzz/seeds/$$name ] && seeds=selvex/fuzz/seeds/$$name; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS)s"; \
	  if ! $$f -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -timeout=10 $$corpus $$seeds > $(FUZZ_BUILD)/$$name.log 2>&1; then \
	    tail -n 60 $(FUZZ_BUILD)/$$name.log; echo "$$name found a failure"; exit 1; \
	  fi; \
	  tail -n 2 $(FUZZ_BUILD)/$$name.log; \
	done

bench: build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) selvex-py/bench/bench.py

demo: deps
	$(MAKE) build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py examples/config.json

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
