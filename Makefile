# Thin wrapper over CMake. BUILD_TYPE=Debug make ... for an unoptimised build.
# No make here or below it (CMake's own makefiles included) prints "Entering directory".
MAKEFLAGS += --no-print-directory
# The program, the driver and their manual pages are built in BUILD_DIR, with no test and no
# test framework; the tests in a folder of their own, so neither configuration undoes the other.
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-tests
BUILD_TYPE ?= Release
WINDOWS_BUILD_DIR ?= build-windows
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# WERROR=ON makes every compiler warning in the project's own code an error (CI does so).
WERROR ?= OFF
# What every configure of the project's own code takes.
CONFIGURE = -DQUORVANE_WERROR=$(WERROR)

.PHONY: all build run test test-hosts test-slurm test-source-install test-sanitize fuzz lint format \
  windows-configure windows windows-test arm64-configure arm64 arm64-test bench-check package clean

all: build

# The program, the driver and their manual pages: GoogleTest is not looked for.
build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUORVANE_TESTS=OFF $(CONFIGURE)
	cmake --build $(BUILD_DIR) --parallel $(JOBS)

run: build
	./$(BUILD_DIR)/quorvane

# The driver's tests run GNU parallel, from the shells tcsh and fish, and once more under pypy3:
# installed first where missing (as root), before the build looks for them, or named.
DRIVER_TEST_PACKAGES = parallel python3 procps util-linux openssh-client rsync tcsh fish pypy3
test:
	.ci/need-packages $(DRIVER_TEST_PACKAGES)
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUORVANE_TESTS=ON $(CONFIGURE)
	cmake --build $(TEST_BUILD_DIR) --parallel $(JOBS)
	ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure --parallel $(JOBS)

# The driver across machines, over test hosts that the test makes on this machine as
# network namespaces (root only); the Debian packages it needs are installed where missing.
HOST_PACKAGES = iproute2 openssh-client openssh-server rsync parallel python3 procps util-linux nftables
test-hosts: build
	.ci/need-packages $(HOST_PACKAGES)
	bash tests/hosts/run.sh $(BUILD_DIR)

# The driver inside Slurm jobs, on a Slurm cluster that the test makes on this machine (munge, a
# slurmctld and three slurmd; root only, else skipped, which SKIP_OK=no makes a failure); the
# Debian packages it needs are installed where missing, no daemon started by their install.
SLURM_PACKAGES = slurm-wlm munge parallel python3 procps util-linux
SKIP_OK ?= yes
test-slurm: build
	.ci/need-packages $(SLURM_PACKAGES)
	@status=0; bash tests/slurm/run.sh $(BUILD_DIR) || status=$$?; \
	if [ $$status = 77 ] && [ "$(SKIP_OK)" = yes ]; then status=0; fi; exit $$status

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer; any report fails.
# The driver's second run under pypy3 is left out: it runs the same program.
# Built with clang: GCC's sanitizers bring false warnings (-Wmaybe-uninitialized in std::regex),
# and its manual advises against them with -Werror.
SANITIZE_BUILD_DIR ?= build-sanitize
test-sanitize:
	.ci/need-packages $(DRIVER_TEST_PACKAGES)
	cmake -S . -B $(SANITIZE_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUORVANE_SANITIZE=ON $(CONFIGURE)
	cmake --build $(SANITIZE_BUILD_DIR) --parallel $(JOBS)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD_DIR) --output-on-failure --parallel $(JOBS) --label-exclude pypy

# The bound reader under libFuzzer for FUZZ_SECONDS, from the committed seeds; a finding stops
# it with a failure and leaves the input in $(FUZZ_BUILD_DIR).
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUORVANE_FUZZ=ON -DQUORVANE_TESTS=OFF $(CONFIGURE)
	cmake --build $(FUZZ_BUILD_DIR) --parallel $(JOBS) --target bound_reader_fuzz
	mkdir -p $(FUZZ_BUILD_DIR)/corpus
	$(FUZZ_BUILD_DIR)/bound_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=256 \
	  -artifact_prefix=$(FUZZ_BUILD_DIR)/ -print_final_stats=1 $(FUZZ_BUILD_DIR)/corpus fuzz/corpus

# clang-format and clang-tidy over every C++ source, shellcheck over every shell script and
# pyflakes3 over every Python program (.ci/with-scripts finds them among the tracked files by
# their first line). Each runs even when one before it found something; any difference or
# finding fails, and only the findings are printed. The lint folder is only configured, for its
# compile commands, with the benchmark and the fuzz target in. The compiler's caret option also
# governs the "N warnings generated." count that closes each file, of warnings in headers the
# filter leaves out; clang-tidy's own findings keep their carets.
LINT_BUILD_DIR ?= build-lint
SOURCES = $(shell git ls-files '*.cpp' '*.h')
lint:
	@status=0; \
	clang-format --dry-run --Werror $(SOURCES) || status=1; \
	cmake -S . -B $(LINT_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DQUORVANE_BENCH=ON \
	  -DQUORVANE_FUZZ=ON $(CONFIGURE) >/dev/null && \
	git ls-files '*.cpp' | xargs -P $(JOBS) -n 1 clang-tidy -quiet -p $(LINT_BUILD_DIR) \
	  --extra-arg=-fno-caret-diagnostics || status=1; \
	.ci/with-scripts shell shellcheck --external-sources --format=gcc || status=1; \
	.ci/with-scripts python pyflakes3 || status=1; \
	exit $$status

format:
	clang-format -i $(SOURCES)

# Windows: a static quorvane.exe cross-built with MinGW-w64, its tests run under Wine in a Wine
# prefix of the build folder. One Wine server serves the whole run, so a test costs
# milliseconds; it is ended afterwards.
WINE_ENV = WINEPREFIX="$(abspath $(WINDOWS_BUILD_DIR))/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# Wine's own services are started before the build, away from the tests' output pipes, which
# they would otherwise hold open.
WINE_START = export $(WINE_ENV); wineserver -p && trap 'wineserver -k' EXIT && \
  setarch -R wine wineboot --init </dev/null >/dev/null 2>&1

windows-configure:
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CONFIGURE) \
	  -DQUORVANE_CONSOLE_DRIVER="$(abspath $(TEST_BUILD_DIR))/wine_console_tests"
	mkdir -p $(WINDOWS_BUILD_DIR)/wine

windows: windows-configure
	$(WINE_START) && cmake --build $(WINDOWS_BUILD_DIR) --parallel $(JOBS)

# The console tests run quorvane.exe in a Wine console through a native driver, built first in
# the native tests' folder.
windows-test: windows-configure
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUORVANE_TESTS=ON $(CONFIGURE)
	cmake --build $(TEST_BUILD_DIR) --parallel $(JOBS) --target wine_console_tests
	$(WINE_START) && cmake --build $(WINDOWS_BUILD_DIR) --parallel $(JOBS) && \
	  ctest --test-dir $(WINDOWS_BUILD_DIR) --output-on-failure --parallel $(JOBS)

# 64-bit ARM: quorvane cross-built with Debian's aarch64 GCC; the unit, program and
# terminal tests run under qemu-user, which also starts the program for them.
ARM64_BUILD_DIR ?= build-arm64

arm64-configure:
	cmake -S . -B $(ARM64_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CONFIGURE)

arm64: arm64-configure
	cmake --build $(ARM64_BUILD_DIR) --parallel $(JOBS)

arm64-test: arm64
	ctest --test-dir $(ARM64_BUILD_DIR) --output-on-failure --parallel $(JOBS)

# The README's install from source, in a fresh clone on a machine without GoogleTest (hidden in a
# mount namespace of the test's own, with no network and an empty /usr/local; root only, else
# skipped, which SKIP_OK=no makes a failure).
SOURCE_INSTALL_PACKAGES = git man-db parallel python3 util-linux
test-source-install:
	.ci/need-packages $(SOURCE_INSTALL_PACKAGES)
	@status=0; JOBS=$(JOBS) bash tests/source_install.sh || status=$$?; \
	if [ $$status = 77 ] && [ "$(SKIP_OK)" = yes ]; then status=0; fi; exit $$status

# The divisor sum's instructions per division against the bare loop's, counted under callgrind
# in the Release builds of GCC and of Clang (bench/check; needs valgrind and Google Benchmark);
# then the CPU time that watching 100 machines costs the driver, at most 1% of a core a machine
# (bench/watching, over an ssh stand-in; needs GNU parallel).
bench-check:
	bench/check
	MAX_SHARE=1 bench/watching 100 60

# The Debian packages (amd64, arm64), the Windows zip and SHA256SUMS in $(PACKAGE_DIR), from builds
# of their own; the Debian packages that takes are installed first where missing (as root).
PACKAGE_DIR ?= build-package
PACKAGE_PACKAGES = dpkg-dev zip g++-mingw-w64-x86-64-posix g++-aarch64-linux-gnu qemu-user
package:
	.ci/need-packages $(PACKAGE_PACKAGES)
	JOBS=$(JOBS) packaging/build $(PACKAGE_DIR)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(WINDOWS_BUILD_DIR) $(SANITIZE_BUILD_DIR) $(FUZZ_BUILD_DIR) $(LINT_BUILD_DIR) \
	  $(ARM64_BUILD_DIR) build-bench-gcc build-bench-clang build-bench-parallel $(PACKAGE_DIR)
