# Thin wrapper over CMake so the README's commands stay short.
#   make demo    build the module (Release) and run the example service
#   make build   build the module alone (Release), into build/python
#   make wheel   build the installable wheel into dist/
#   make test    install what is missing, build, run every test (sanitizers and fuzzing included)
#   make bench   run the engine's and the module's benchmarks
#   make fuzz    run every fuzz target for FUZZ_SECONDS each

PYTHON       ?= /usr/bin/python3
BUILD        ?= build
DEV_BUILD    ?= build-dev
ASAN_BUILD   ?= build-asan
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 300
JOBS         ?= $(shell nproc)

# What building the module needs, and what the tests, benchmarks, sanitizer
# and fuzz builds need on top of it.
BUILD_PACKAGES = cmake ninja-build g++ libicu-dev python3-dev
TEST_PACKAGES  = $(BUILD_PACKAGES) clang-14 libclang-rt-14-dev libssl-dev libgtest-dev \
                 libgmock-dev libbenchmark-dev python3-pytest python3-mypy python3-pip python3-venv valgrind

.PHONY: all deps deps-build build wheel dev-build test test-engine test-python test-wheel \
        test-asan leakcheck fuzz fuzz-build bench demo clean

all: build

deps:
	@tools/need-packages $(TEST_PACKAGES)

deps-build:
	@tools/need-packages $(BUILD_PACKAGES)

# The module alone, as users get it: Release, no tests or benchmarks.
build: deps-build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELVEX_TESTS=OFF -DSELVEX_BENCH=OFF \
	  -DPython3_EXECUTABLE=$(PYTHON)
	cmake --build $(BUILD) -j $(JOBS) --target pyselvex

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py examples/config.json

wheel: deps-build
	$(PYTHON) -m pip wheel --no-build-isolation --no-deps -w dist .

# Everything with tests and benchmarks, optimised but with debug information.
$(DEV_BUILD)/build.ninja:
	cmake -S . -B $(DEV_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELVEX_WERROR=ON -DPython3_EXECUTABLE=$(PYTHON)

dev-build: $(DEV_BUILD)/build.ninja
	cmake --build $(DEV_BUILD) -j $(JOBS)

test: deps
	$(MAKE) dev-build
	$(MAKE) test-engine test-python test-wheel test-asan leakcheck
	$(MAKE) fuzz FUZZ_SECONDS=30

test-engine:
	cd $(DEV_BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	PYTHONPATH=$(CURDIR)/$(DEV_BUILD)/python $(PYTHON) -m pytest -q selvex-py/tests

# Builds the wheel as pip does and installs it into a fresh virtual environment.
test-wheel:
	$(PYTHON) -m pytest -q tools/test_wheel.py

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSELVEX_SANITIZE=ON -DSELVEX_BENCH=OFF -DSELVEX_WERROR=ON \
	  -DPython3_EXECUTABLE=$(PYTHON)

# The engine's suites and the whole Python suite under AddressSanitizer and
# UndefinedBehaviorSanitizer. The interpreter is not built with them, so its
# runtime and the C++ runtime are preloaded (the sanitizer must come first to
# see every allocation); Python objects go through malloc so that the
# sanitizer checks them too. Leaks are not looked for in the interpreter,
# which keeps much of its memory to the end; `make leakcheck` looks for ours.
SANITIZER_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
UBSAN_OPTIONS_ALL = print_stacktrace=1:halt_on_error=1

test-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=$(UBSAN_OPTIONS_ALL) \
	  ctest --output-on-failure -j $(JOBS)
	LD_PRELOAD="$(SANITIZER_PRELOAD)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=$(UBSAN_OPTIONS_ALL) \
	  PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python $(PYTHON) -m pytest -q -p no:cacheprovider selvex-py/tests

# Every method and error path of the module, a few hundred calls each, under
# valgrind's memcheck: no error, and no memory kept per call.
leakcheck: $(DEV_BUILD)/build.ninja
	cmake --build $(DEV_BUILD) -j $(JOBS) --target pyselvex
	$(PYTHON) selvex-py/leakcheck/run.py $(CURDIR)/$(DEV_BUILD)/python

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELVEX_FUZZ=ON -DSELVEX_SANITIZE=ON -DSELVEX_WERROR=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14

fuzz-build: deps $(FUZZ_BUILD)/build.ninja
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

bench: deps
	$(MAKE) dev-build
	@for b in $(DEV_BUILD)/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done
	PYTHONPATH=$(CURDIR)/$(DEV_BUILD)/python $(PYTHON) selvex-py/bench/bench.py

clean:
	rm -rf $(BUILD) $(DEV_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) dist
