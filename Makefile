# `make test` and `make run` do all the set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
# Tests spend part of their time waiting on real components (displays, daemons, peers), so more
# run at once than there are cores: twice as many on up to 3 cores (on 2, measured a third idle
# with 3), a quarter more above.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$((n < 4 ? 2 * n : n + (n + 3) / 4)))
CTEST_ARGS ?=

.PHONY: deps test run build bench fuzz fuzz-smoke clean

deps:
	bash scripts/deps.sh

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: build
	bash scripts/run-tests.sh build/dev $(TEST_JOBS) $(CTEST_ARGS)

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@if [ -x build/release/desktop/tolvarine ]; then build/release/desktop/tolvarine; \
	else echo "run: the application binary is not built yet; libraries and tools are in build/release"; fi

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	bash scripts/run-benchmarks.sh build/bench

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/run-fuzzers.sh build/fuzz $${FUZZ_SECONDS:-15}

# The fuzz targets of the test build, each from its corpus for a few seconds.
fuzz-smoke: build
	bash scripts/run-fuzzers.sh build/dev $${FUZZ_SECONDS:-5}

clean:
	rm -rf build
