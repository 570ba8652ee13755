# Front door. `make test` and `make run` set up a fresh Debian 12 machine
# (packages installed only when missing), build and go.
PRESET ?= release
JOBS ?= $(shell nproc)
BIN := build/$(PRESET)/bin

.PHONY: all deps build test test-asan fuzz bench run package screenshots clean

all: build

deps:
	@tools/install-deps.sh tools/debian-packages.txt

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

# Every test, with a CUPS server and PDF queues for the page-printing tests,
# and private Firebird and MariaDB servers for the database tests.
test: build
	tools/with-cups.sh tools/with-databases.sh ctest --preset $(PRESET) -j $(JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp $(MAKE) test PRESET=asan

# Builds the libFuzzer targets and runs each for a short, bounded time.
FUZZ_SECONDS ?= 30
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	tools/run-fuzzers.sh build/fuzz/bin $(FUZZ_SECONDS)

bench: build
	@tools/install-deps.sh tools/debian-packages-bench.txt
	tools/with-cups.sh bench/run.sh $(BIN)

# The server on a demo configuration in demo/, in the foreground; Ctrl-C stops it.
run:
	tools/run-demo.sh

# A Debian package (CPack) of the build, written to build/$(PRESET)/.
package: build
	cd build/$(PRESET) && cpack -G DEB

# The desktop program's windows rendered under Xvfb into docs/images (committed).
screenshots: build
	cmake --build --preset $(PRESET) --target screenshots

clean:
	rm -rf build
