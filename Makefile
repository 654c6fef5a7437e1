# The two commands of the quick start (see README.md):
#   make run    the server with the simulator stand-in and its flight model
#   make test   the whole test suite
# Both install what they need first.

PRESET ?= ci
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)
# Most tests wait on sockets and threads rather than compute, so more of them run at once.
TEST_JOBS ?= 8

.PHONY: deps configure build run test test-asan test-tsan bench soak format clean

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

test: build
	@ctest --preset $(PRESET) -j $(TEST_JOBS)

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

test-tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@bash scripts/bench.sh build/release

# The soak and fault run at length (docs/RELIABILITY.md); the test suite runs a short one.
SOAK_SECONDS ?= 600
SOAK_ARGS ?=
soak: build
	@$(BUILD)/tools/kelvo-soak/kelvo-soak --soak-seconds $(SOAK_SECONDS) $(SOAK_ARGS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
