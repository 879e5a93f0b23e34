# Thin front over CMake. `make test` and `make run` do all set-up on a fresh
# Debian 12 machine. BUILD_DIR lets several work trees or people share a checkout.
BUILD_DIR   ?= build/test
RELEASE_DIR ?= build/release
BENCH_DIR   ?= build/bench
TIME_DIR    ?= build/time
FUZZ_DIR    ?= build/fuzz
FUZZ_SECONDS ?= 30
JOBS        ?= $(shell nproc)
CMAKE_GEN   := -G Ninja

.PHONY: all bootstrap bootstrap-bench build test ui ui-test bench run check-shipped build-time fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

# Also the peers and load generators that only the benchmarks use.
bootstrap-bench:
	@scripts/bootstrap --bench

# The test build: sanitizers on, lightly optimised, since most code parses outside bytes.
# TEST_OPT is the optimisation level of its library code (test code is -O0), read when
# BUILD_DIR is configured; bench/README.md ("Build cost") has what -Og saves and costs.
TEST_OPT ?= -Og
$(BUILD_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_OPT) -g" -DQUARNEL_SANITIZE=ON

build: bootstrap $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory ui-test

# The web user interface (desk/ui): type check and build into desk/ui/dist,
# then its unit tests (vitest) and page tests (chromium under the real policy).
ui: bootstrap
	cd desk/ui && npm run --silent build

# The page tests also drive quarnel-desk itself: QUARNEL_DESK_PROGRAM when
# set, else the test build's, built here first (it embeds the page just
# built). When it cannot be had, ui-test fails and says why; it never skips
# those tests in silence. They run with loopback only (scripts/in-loopback-netns),
# so the real program's update check and feeds reach nothing beyond this machine. With the test build's program, the page tests load
# the bundle that build made for it (QUARNEL_UI_DIST) instead of bundling the
# page a second time, so only the type check runs here; a program from
# elsewhere gets desk/ui/dist, built by `make ui`.
DESK_PROGRAM ?= $(abspath $(BUILD_DIR))/desk/src/shell/quarnel-desk
DESK_UI_DIST ?= $(abspath $(BUILD_DIR))/desk/src/shell/ui-dist
ui-test: bootstrap
	@program="$${QUARNEL_DESK_PROGRAM:-}"; dist=""; \
	if [ -z "$$program" ]; then \
	  program="$(DESK_PROGRAM)"; dist="$(DESK_UI_DIST)"; \
	  echo "ui-test: building quarnel-desk in $(BUILD_DIR) for the page tests"; \
	  $(MAKE) --no-print-directory $(BUILD_DIR)/build.ninja && cmake --build $(BUILD_DIR) -j $(JOBS) --target quarnel-desk \
	    || { echo "ui-test: cannot build quarnel-desk (see above); the page tests against the program need it" >&2; exit 1; }; \
	  [ -f "$$dist/index.html" ] || { echo "ui-test: $$dist holds no bundled page" >&2; exit 1; }; \
	  (cd desk/ui && npm run --silent typecheck) || exit 1; \
	else \
	  $(MAKE) --no-print-directory ui || exit 1; \
	fi; \
	[ -x "$$program" ] || { echo "ui-test: $$program is not an executable quarnel-desk" >&2; exit 1; }; \
	cd desk/ui && QUARNEL_DESK_PROGRAM="$$program" QUARNEL_UI_DIST="$$dist" ../../scripts/in-loopback-netns npm run --silent test

$(RELEASE_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQUARNEL_TESTS=OFF

run: bootstrap $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@scripts/run $(RELEASE_DIR)

$(BENCH_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DQUARNEL_TESTS=OFF -DQUARNEL_BENCH=ON

# bench_divert runs pinned to DIVERT_CPUS: the first four run the injector
# and the pipeline's three threads, and its "rest of the machine busy" case
# spins the others given (never a CPU outside the set); it names both sets
# when it starts.
DIVERT_CPUS ?= 2-7
bench: bootstrap-bench $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@set -e; found=0; for b in $(BENCH_DIR)/bench/bench_*; do \
	  [ -x "$$b" ] || continue; found=1; \
	  if [ "$${b##*/}" = bench_divert ]; then \
	    echo "== $$b (pinned to CPUs $(DIVERT_CPUS))"; taskset -c $(DIVERT_CPUS) "$$b"; \
	  else echo "== $$b"; "$$b"; fi; done; \
	  [ $$found = 1 ] || echo "no benchmark programs yet"
	@echo "== bench/dns_peer.sh (ours beside Unbound)"; bench/dns_peer.sh $(BENCH_DIR)
	@echo "== bench/ndpi_peer.sh (ours beside ndpiReader)"; bench/ndpi_peer.sh $(BENCH_DIR)
	@$(MAKE) --no-print-directory check-shipped

# The program as `make run` ships it (the optimised build), for minutes: with
# a window under Xvfb with a tray and without a display, each ended by SIGINT
# and by SIGTERM (scripts/check-shipped-desk). Not in `make test`: the
# optimised build of quarnel-desk alone would take the CI run past its budget.
check-shipped: bootstrap $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target quarnel-desk
	@scripts/check-shipped-desk $(RELEASE_DIR)

# What `make test` costs from a clean build, phase by phase: builds the test
# build from scratch in TIME_DIR with ccache off, runs its tests and the web
# page's, and prints the CPU-minutes of each phase (user + system time), then
# the costliest folders, files and test programs.
build-time: bootstrap
	@JOBS=$(JOBS) TEST_OPT=$(TEST_OPT) scripts/build-time $(TIME_DIR)

# libFuzzer targets (fuzz/, clang 16): installs the toolchain, builds every
# target and runs each for FUZZ_SECONDS on its seed corpus.
fuzz:
	@scripts/bootstrap --fuzz --no-npm
	cmake -S fuzz -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@scripts/fuzz-run $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build
