# The two commands of the quick start (see README.md):
#   make run    the server with the simulator stand-in and its flight model
#   make test   the whole test suite: the Linux build natively, then the Windows build under Wine
# Both install what they need first.

PRESET ?= ci
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)
# Most tests wait on sockets and threads rather than compute, so more of them run at once.
TEST_JOBS ?= 8

.PHONY: deps configure build run test test-linux test-windows build-windows bench-windows test-asan \
        test-tsan bench format clean

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

test: test-linux test-windows

# The Linux suite alone, for quick work.
test-linux: build
	@ctest --preset $(PRESET) -j $(TEST_JOBS)

# The Windows build (MinGW-w64 cross build) and its suite under Wine, in a fresh private prefix.
# The Linux build's panel client talks to the Windows server there, so it is built first.
build-windows: build
	@cmake --preset windows -DKELVO_HOST_BUILD=$(CURDIR)/$(BUILD) >/dev/null
	@cmake --build --preset windows -j $(JOBS)

test-windows: build-windows
	@bash scripts/test-windows.sh build/windows $(TEST_JOBS)

# The link exchange under Wine beside a raw window-message round trip (ratios only mean anything).
bench-windows: build-windows
	@bash scripts/wine-run.sh $(CURDIR)/build/windows/wineprefix \
	  build/windows/bench/windows/kelvo_bench_link_win.exe </dev/null; \
	  rc=$$?; WINEPREFIX=$(CURDIR)/build/windows/wineprefix wineserver -k; exit $$rc

test-asan:
	@$(MAKE) --no-print-directory test-linux PRESET=asan

test-tsan:
	@$(MAKE) --no-print-directory test-linux PRESET=tsan

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@bash scripts/bench.sh build/release

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
