# Thin wrapper over CMake: the commands a newcomer runs.
#   make demo     build the library, the tool and the simulator, then measure the simulated meter
#   make test     build and run every test: native, sanitizers, Release builds with GCC and Clang,
#                 the packages, the Windows DLL and SDK under Wine, and each fuzz target for a
#                 minute
#   make deb      Debian packages in dist/ (libtavrin1, libtavrin-dev, tavrin-tools, python3-tavrin)
#   make wheel    the Python wheel in dist/
#   make docs     the API reference (Doxygen) in build-docs/docs/html
#   make windows  the Windows SDK: dist/tavrin-<version>-win32.zip
#   not in CI:
#   make fuzz-long      every fuzz target to 10^7 executions (fuzz/README.md)
#   make fuzz-coverage  what the fuzz corpora cover of the parsing units (llvm-cov)
#   make soak     SOAK_READS reads over each transport, a pty, tcp:// and rfc2217://, with the
#                 simulator's faults (tests/soak/README.md)
# Each target installs the Debian packages it needs first (scripts/deps.sh, one profile each).
# Each target has its own build folder, configured with what it needs: a build folder made by one
# never gives another a build without its parts (make demo's has no tests).
BUILD ?= build
DEMO_BUILD ?= build-demo
ASAN_BUILD ?= build-asan
DEB_BUILD ?= build-deb
WHEEL_BUILD ?= build-wheel
DOCS_BUILD ?= build-docs
DIST ?= dist
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

FUZZ_SECONDS ?= 60
FUZZ_RUNS ?= 10000000
SOAK_READS ?= 100000

WINDOWS_SDK_BUILD ?= build-windows-sdk

# The demo builds what it runs and needs nothing the tests need (no man pages, no Python
# package); the tests build everything. Warnings are errors only when asked for: CI and
# developers run TAVRIN_WERROR=ON make test (the scripts that configure their own builds read the
# same variable).
export TAVRIN_WERROR ?= OFF
DEMO_OPTIONS := -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_BUILD_FUZZ=OFF \
  -DTAVRIN_BUILD_PYTHON=OFF -DTAVRIN_BUILD_MAN=OFF -DTAVRIN_WERROR=$(TAVRIN_WERROR)
WHEEL_OPTIONS := -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_BUILD_FUZZ=OFF \
  -DTAVRIN_BUILD_MAN=OFF -DTAVRIN_WERROR=$(TAVRIN_WERROR)
# The fleet (measure --publish, collect: MQTT and SQLite) is built and tested here, not in the demo.
TEST_OPTIONS := -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_FLEET=ON \
  -DTAVRIN_WERROR=$(TAVRIN_WERROR)

.PHONY: all deps build demo test test-native test-asan test-release test-packages test-windows \
        test-fuzz fuzz-long fuzz-coverage soak bench deb wheel docs windows clean print-demo-options

all: build

deps:
	@scripts/deps.sh test

build: deps
	cmake -S . -B $(BUILD) $(GENERATOR) $(TEST_OPTIONS)
	cmake --build $(BUILD) -j $(JOBS)

demo:
	@scripts/deps.sh demo
	cmake -S . -B $(DEMO_BUILD) $(GENERATOR) $(DEMO_OPTIONS)
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target tavrin tavrin_tool tavrin-sim
	$(DEMO_BUILD)/cli/tavrin measure --simulate --noise 0.002 --count 10 --interval 0.2

test: test-native test-asan test-release test-packages test-fuzz test-windows

# A run that finds no test fails.
test-native: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --no-tests=error

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) $(TEST_OPTIONS) -DTAVRIN_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest -j $(JOBS) --output-on-failure --no-tests=error -L unit

# Release with each compiler: built, not run (the tests run above).
test-release: deps
	cmake -S . -B build-release-gcc $(GENERATOR) $(TEST_OPTIONS) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
	cmake --build build-release-gcc -j $(JOBS)
	cmake -S . -B build-release-clang $(GENERATOR) $(TEST_OPTIONS) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-release-clang -j $(JOBS)

test-packages: deb wheel
	tests/packaging/deb_flags_test.sh
	tests/packaging/packages_test.py deb $(DIST) --source .
	tests/packaging/packages_test.py wheel $(DIST)/tavrin-1.8.0-py3-none-linux_x86_64.whl --source .
	tests/packaging/lean_builds.sh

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

windows:
	@scripts/deps.sh windows
	JOBS=$(JOBS) scripts/windows-sdk.sh $(WINDOWS_SDK_BUILD) $(abspath $(DIST))

bench: build
	cmake --build $(BUILD) --target bench

deb:
	@scripts/deps.sh deb
	JOBS=$(JOBS) scripts/debian-packages.sh $(DEB_BUILD) $(abspath $(DIST))

wheel:
	@scripts/deps.sh wheel
	cmake -S . -B $(WHEEL_BUILD) $(GENERATOR) $(WHEEL_OPTIONS)
	cmake --build $(WHEEL_BUILD) -j $(JOBS) --target wheel
	mkdir -p $(DIST) && rm -f $(DIST)/*.whl && cp $(WHEEL_BUILD)/wheel/*.whl $(DIST)/

docs:
	@scripts/deps.sh docs
	cmake -S . -B $(DOCS_BUILD) $(GENERATOR) $(DEMO_OPTIONS) -DTAVRIN_BUILD_DOCS=ON
	cmake --build $(DOCS_BUILD) --target docs

clean:
	rm -rf $(BUILD) $(DEMO_BUILD) $(ASAN_BUILD) $(DEB_BUILD) $(WHEEL_BUILD) $(DOCS_BUILD) \
	  build-release-gcc build-release-clang \
	  build-windows $(WINDOWS_SDK_BUILD) build-fuzz build-coverage $(DIST)

# What make demo configures with (tests/packaging/lean_builds.sh builds the same).
print-demo-options:
	@echo $(DEMO_OPTIONS)
