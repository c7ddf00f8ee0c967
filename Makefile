# The one entry point. `make test` installs what is missing, builds both builds and runs every test;
# `make run` builds and runs the native program (the optimised build in build/native-release; the
# tests run on the Debug build in build/native, `make native-debug`). `make check` is the fast tier:
# the native Debug build, its tests and clang's lock checks, in a few minutes.
.PHONY: all bootstrap native native-debug windows check test run e2e fuzz bench clean

JOBS ?= $(shell nproc)

all: native windows

bootstrap:
	@scripts/bootstrap

native: bootstrap
	cmake --preset native-release >/dev/null
	cmake --build --preset native-release -j $(JOBS)

native-debug: bootstrap
	cmake --preset native >/dev/null
	cmake --build --preset native -j $(JOBS)

windows: bootstrap
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

check: bootstrap
	@JOBS=$(JOBS) scripts/check

test: bootstrap
	@JOBS=$(JOBS) scripts/test-all

# Each fuzz target runs FUZZ_SECONDS (default 60) seconds; `make test` runs them 4 s each.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/test.d/30-fuzz

# Tarnlink.exe on three simulated PCs under Wine (needs root: network namespaces); results in
# build/results/e2e.xml, logs of the engines and helpers in build/e2e/logs.
e2e: windows
	@bash scripts/test.d/60-e2e

run: native
	build/native-release/src/app/tarnlink --portable $(ARGS)

# Every benchmark of the optimised build, one after another (figures only; bench_transfer needs
# about 2.5 GiB of free space in the temporary folder).
bench: native
	@for b in build/native-release/bench/bench_*; do echo "==== $$b"; "$$b" || exit 1; done

clean:
	rm -rf build
