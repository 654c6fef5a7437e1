# The two commands of the quick start (see README.md):
#   make run    the server with the simulator stand-in and its flight model
#   make test   the whole test suite: the optimised build, the same suite under the address and
#               thread sanitizers, every fuzzer for a minute, then the Windows build under Wine
# Each target installs only the Debian packages it needs first (scripts/deps.sh): `make run` the
# compiler and Qt, the test targets the test tools, the Windows targets the cross compiler, Wine
# and NSIS, the fuzzers clang; `make test` all of them. docs/DEVELOPMENT.md describes the rest:
#   make check        the quick tier: every unit and integration test, no soak run, no Wine
#   make test-linux   the whole Linux suite of one build (PRESET=ci, asan, tsan)
#   make tidy         clang-tidy's naming and rules (.clang-tidy) over the sources they fit

PRESET ?= ci
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)
# Most tests wait on sockets and threads rather than compute, so more of them run at once.
TEST_JOBS ?= 8

# What a test build adds to its preset: the test suites, and for ci the benchmarks too (they are
# built there so that they keep compiling). A build made by `make run` alone has neither.
TEST_CONFIG_ci   := -DKELVO_BUILD_TESTS=ON -DKELVO_BUILD_BENCH=ON
TEST_CONFIG_asan := -DKELVO_BUILD_TESTS=ON
TEST_CONFIG_tsan := -DKELVO_BUILD_TESTS=ON
TEST_CONFIG_dev  := -DKELVO_BUILD_TESTS=ON
TEST_CONFIG      := $(TEST_CONFIG_$(PRESET))
# The programs `make run` starts.
RUN_TARGETS := KELVOServer kelvo-sim kelvo-panel kelvo-cockpit

.PHONY: deps configure build run package check test test-linux test-windows build-windows \
        package-windows bench-windows screenshots-windows test-asan test-tsan bench fuzz \
        fuzz-long soak format tidy clean

# DEPS=run|test|windows|fuzz|all: the packages of one task (scripts/deps.sh --list SET shows them).
DEPS ?= all
deps:
	@bash scripts/deps.sh $(DEPS)

configure:
	@bash scripts/deps.sh test
	@cmake --preset $(PRESET) $(TEST_CONFIG) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# A build directory configured by `make run` or `make package` leaves the tests and benchmarks out
# (they need more packages); one that already has them keeps them.
CONFIGURE_FOR_USE = if [ -f $(BUILD)/CMakeCache.txt ]; then cmake --preset $(PRESET) >/dev/null; \
	else cmake --preset $(PRESET) -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=OFF >/dev/null; fi

# SOURCE=flightgear[:HOST[:PORT]]: the stand-in takes its values from a running FlightGear.
# Only the programs it starts (RUN_TARGETS, five) are built.
SOURCE ?=
run:
	@bash scripts/deps.sh run
	@$(CONFIGURE_FOR_USE)
	@cmake --build --preset $(PRESET) -j $(JOBS) --target $(RUN_TARGETS)
	@KELVO_SIM_ARGS="$(if $(SOURCE),--source $(SOURCE),--flight) $(SIM_ARGS)" bash scripts/run.sh $(BUILD)

# The Debian package: build/ci/kelvo-server_<version>_amd64.deb.
package:
	@bash scripts/deps.sh package
	@$(CONFIGURE_FOR_USE)
	@cmake --build --preset $(PRESET) -j $(JOBS)
	@cd $(BUILD) && cpack >/dev/null && ls $(CURDIR)/$(BUILD)/*.deb

# The quick tier: every test but the soak run (the Windows suite is no part of a Linux build).
# A test that fails fails the run; nothing is run again.
check: build
	@ctest --preset $(PRESET) -j $(TEST_JOBS) --label-exclude soak

test:
	@bash scripts/deps.sh all
	@$(MAKE) --no-print-directory test-linux
	@$(MAKE) --no-print-directory tidy
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory fuzz
	@$(MAKE) --no-print-directory test-windows

# The whole Linux suite of one build, the soak run included.
test-linux: build
	@ctest --preset $(PRESET) -j $(TEST_JOBS)

# The Windows build (MinGW-w64 cross build): the programs, the installer and the portable zip.
build-windows:
	@bash scripts/deps.sh windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# The installer and portable zip (packaging/windows), built with the Windows build:
# build/windows/KELVOServer-<version>-setup.exe and KELVOServer-<version>-windows-x64.zip.
package-windows: build-windows
	@cat build/windows/windows-packages.txt

# The Windows suite under Wine, in a fresh private prefix. The Linux build's panel client and test
# drivers talk to the Windows programs there, so that build comes first.
test-windows: build
	@bash scripts/deps.sh windows
	@cmake --preset windows -DKELVO_HOST_BUILD=$(CURDIR)/$(BUILD) >/dev/null
	@cmake --build --preset windows -j $(JOBS)
	@bash scripts/test-windows.sh build/windows $(TEST_JOBS)

# The Windows window and settings dialog under Wine and Xvfb, into docs/.
screenshots-windows: build build-windows
	@bash scripts/windows-screenshots.sh build/windows $(BUILD) docs

# The link exchange under Wine beside a raw window-message round trip (ratios only mean anything).
bench-windows: build build-windows
	@bash scripts/wine-run.sh $(CURDIR)/build/windows/wineprefix \
	  build/windows/bench/windows/kelvo_bench_wait_win.exe </dev/null; \
	  rc=$$?; WINEPREFIX=$(CURDIR)/build/windows/wineprefix wineserver -k; [ $$rc -eq 0 ] || exit $$rc
	@bash scripts/bench-wine-panel.sh build/windows $(BUILD)

test-asan:
	@$(MAKE) --no-print-directory test-linux PRESET=asan

test-tsan:
	@$(MAKE) --no-print-directory test-linux PRESET=tsan

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@bash scripts/bench.sh build/release

# Every fuzzer for FUZZ_SECONDS (a minute each by default); fuzz-long for a longer hunt.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/deps.sh fuzz
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-long:
	@bash scripts/deps.sh fuzz
	@bash scripts/fuzz.sh 1800

# The soak and fault run at length (docs/RELIABILITY.md); the test suite runs a short one.
SOAK_SECONDS ?= 600
SOAK_ARGS ?=
soak: build
	@$(BUILD)/tools/kelvo-soak/kelvo-soak --soak-seconds $(SOAK_SECONDS) $(SOAK_ARGS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# clang-tidy (.clang-tidy: the naming scheme, braces, the bug-prone patterns) over the folders
# scripts/tidy.sh names, from the ci build's compile_commands.json; any finding fails. Only the
# configuration is needed, not the build.
tidy:
	@$(MAKE) --no-print-directory configure PRESET=ci
	@bash scripts/tidy.sh build/ci $(JOBS)

clean:
	@rm -rf build
