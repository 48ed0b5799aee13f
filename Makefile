# Thin wrapper over CMake: the commands a newcomer runs.
#   make demo   build, then measure the simulated meter ten times
#   make test   build and run every test: native, sanitizers, the Windows DLL and SDK under
#               Wine, and each fuzz target for a minute
#   make windows  the Windows SDK: dist/tavrin-<version>-win32.zip
#   not in CI:  make fuzz-long (every fuzz target to 10^7 executions), make fuzz-coverage (what
#               the corpora cover of the parsing units), make soak (SOAK_READS reads over each
#               transport, pty, tcp:// and rfc2217://, with the simulator's faults)
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

FUZZ_SECONDS ?= 60
FUZZ_RUNS ?= 10000000
SOAK_READS ?= 100000

WINDOWS_SDK_BUILD ?= build-windows-sdk

.PHONY: all deps build demo test test-native test-asan test-windows test-fuzz fuzz-long \
	fuzz-coverage soak bench windows clean

all: build

deps:
	@scripts/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/cli/tavrin measure --simulate --count 10 --interval 0.2

test: test-native test-asan test-fuzz test-windows

test-native: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DTAVRIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest -j $(JOBS) --output-on-failure -L unit

test-windows: deps
	@if [ -x $(BUILD)/sim/tavrin-sim ]; then export TAVRIN_SIM=$(CURDIR)/$(BUILD)/sim/tavrin-sim; fi; \
	  tests/windows/run.sh

test-fuzz: deps
	fuzz/run.sh $(FUZZ_SECONDS)

fuzz-long: deps
	TAVRIN_FUZZ_RUNS=$(FUZZ_RUNS) fuzz/run.sh

fuzz-coverage: deps
	fuzz/coverage.sh

soak: build
	$(BUILD)/tests/soak/tavrin_soak_transports --reads $(SOAK_READS)

windows: deps
	scripts/windows-sdk.sh $(WINDOWS_SDK_BUILD) $(CURDIR)/dist

bench: build
	cmake --build $(BUILD) --target bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-windows $(WINDOWS_SDK_BUILD) build-fuzz build-coverage
