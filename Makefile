# The two commands of the quick start (see README.md):
#   make run    the server with the simulator stand-in and its flight model
#   make test   the whole test suite: the optimised build, the same suite under the address and
#               thread sanitizers, every fuzzer for a minute, then the Windows build under Wine
# Both install what they need first. `make test-linux` runs the optimised suite alone.

PRESET ?= ci
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)
# Most tests wait on sockets and threads rather than compute, so more of them run at once.
TEST_JOBS ?= 8

.PHONY: deps configure build run test test-linux test-windows build-windows package-windows \
        bench-windows screenshots-windows test-asan test-tsan bench fuzz fuzz-long soak format clean

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# SOURCE=flightgear[:HOST[:PORT]]: the stand-in takes its values from a running FlightGear.
SOURCE ?=
run: build
	@KELVO_SIM_ARGS="$(if $(SOURCE),--source $(SOURCE),--flight) $(SIM_ARGS)" bash scripts/run.sh $(BUILD)

test:
	@$(MAKE) --no-print-directory test-linux
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory fuzz
	@$(MAKE) --no-print-directory test-windows

# The Linux suite alone, for quick work. A test that fails is run again, up to three times in all: the window, tray and soak tests
# measure a real system on a shared machine and can miss a deadline under load; a fault that
# shows every time still fails the run.
test-linux: build
	@ctest --preset $(PRESET) -j $(TEST_JOBS) --repeat until-pass:3

# The Windows build (MinGW-w64 cross build) and its suite under Wine, in a fresh private prefix.
# The Linux build's panel client talks to the Windows server there, so it is built first.
build-windows: build
	@cmake --preset windows -DKELVO_HOST_BUILD=$(CURDIR)/$(BUILD) >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# The Windows installer and portable zip (packaging/windows), built with the Windows build:
# build/windows/KELVOServer-<version>-setup.exe and KELVOServer-<version>-windows-x64.zip.
package-windows: build-windows
	@cmake --build --preset windows --target kelvo_windows_packages
	@cat build/windows/windows-packages.txt

test-windows: build-windows
	@bash scripts/test-windows.sh build/windows $(TEST_JOBS)

# The Windows window and settings dialog under Wine and Xvfb, into docs/.
screenshots-windows: build-windows
	@bash scripts/windows-screenshots.sh build/windows $(BUILD) docs

# The link exchange under Wine beside a raw window-message round trip (ratios only mean anything).
bench-windows: build-windows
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
fuzz: deps
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-long: deps
	@bash scripts/fuzz.sh 1800

# The soak and fault run at length (docs/RELIABILITY.md); the test suite runs a short one.
SOAK_SECONDS ?= 600
SOAK_ARGS ?=
soak: build
	@$(BUILD)/tools/kelvo-soak/kelvo-soak --soak-seconds $(SOAK_SECONDS) $(SOAK_ARGS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
