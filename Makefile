# Front door. `make test` and `make run` set up a fresh Debian 12 machine
# (packages installed only when missing), build and go.
PRESET ?= release
JOBS ?= $(shell nproc)
BIN := build/$(PRESET)/bin

.PHONY: all deps build test test-asan test-tsan fuzz bench run package screenshots clean \
        windows windows-installer windows-screenshots test-windows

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

# The suites that run threads (the listener, both transports, the hand-off
# and the print queue, network printers, the databases) built with
# ThreadSanitizer; the first race reported fails its test
# (tests/tsan.supp says why each suppression is there).
empty :=
space := $(empty) $(empty)
TSAN_SUITES := listener_tests tcp_tests http_tests printing_tests network_printing_tests \
               database_tests journal_tests
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_SUITES)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  tools/with-cups.sh tools/with-databases.sh ctest --preset tsan -j $(JOBS) \
	  -L '^($(subst $(space),|,$(strip $(TSAN_SUITES))))$$'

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

# The desktop program's windows rendered under Xvfb, and the status page in a headless
# Chromium, into docs/images (committed).
screenshots: build
	cmake --build --preset $(PRESET) --target screenshots

# The Windows edition, cross-built with mingw-w64 (static .exe files in
# build/windows/bin) and its NSIS installer in build/windows.
windows:
	@tools/install-deps.sh tools/debian-packages.txt tools/debian-packages-windows.txt
	tools/build-windows-gtest.sh
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

windows-installer: windows
	cmake --build --preset windows --target windows-installer

# The installer's and uninstaller's pages and the desktop program's windows
# under Wine, into docs/images (committed).
windows-screenshots: windows-installer
	tools/with-wine.sh xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
	  tools/installer-screenshots.sh build/windows docs/images
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS) --target quenmar-config
	QUENMAR_LINUX_CONFIG=$(CURDIR)/$(BIN)/quenmar-config tools/with-wine.sh tools/with-x-tray.sh \
	  tests/windows/desktop_test.sh build/windows/bin docs/images

# The Windows edition's tests under Wine, in a private prefix with a private
# CUPS (tools/with-wine.sh); the suites run with Wine's heap filling freed
# blocks (tests/CMakeLists.txt); the service's TCP checks use the Linux client.
# A test that fails fails the run: nothing is run again.
test-windows: windows-installer
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS) --target quenmar-print quenmar-config
	QUENMAR_LINUX_PRINT=$(CURDIR)/$(BIN)/quenmar-print QUENMAR_LINUX_CONFIG=$(CURDIR)/$(BIN)/quenmar-config \
	  tools/with-wine.sh ctest --preset windows -j $(JOBS) \
	  --output-on-failure

clean:
	rm -rf build
