# Entry points: `make demo` packs the bundled example project, `make test`
# builds everything with warnings as errors and runs every test, `make check`
# runs all but the slow ones, `make install` puts the stripped tool under
# $(PREFIX) (DESTDIR honoured, for staged installs), `make package` builds a
# Debian package of it.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# Progress and errors only: no "Entering directory" from the builds below.
MAKEFLAGS += --no-print-directory

.PHONY: deps test-deps configure build talvor demo test check check-format install package goldens bench fuzz format clean

deps:
	@bash scripts/install-deps.sh

test-deps:
	@bash scripts/install-deps.sh --test

# Optimised as before (-O2; CMakeLists.txt compiles the libraries that run
# once per document at -Os), without debug information: it took a third of
# the build's time, and the installed tool is stripped of it anyway. -O3
# would cost 40 % more. A debugging build is a build directory of its own
# (cmake -DCMAKE_BUILD_TYPE=Debug). Ninja compiles every library's unit at
# once, where make would wait for the libraries below; a build directory
# made earlier keeps its generator.
GENERATOR = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-G Ninja)
configure: deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release '-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG' -DTALVOR_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The tool alone: no test target is built.
talvor: configure
	@cmake --build $(BUILD) -j $(JOBS) --target talvor

demo: talvor
	@bash scripts/demo.sh $(BUILD)/talvor

# Every test; the slow ones (label `slow`) start first. Most tests wait on
# the processes they run, so twice as many run as there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: build test-deps
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The quick loop: everything but the tests labelled `slow` (gigabyte files,
# 200,000 files, Chromium, the SARIF SDK).
check: build test-deps
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --label-exclude slow

check-format: deps
	@clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

# Reuses a configured build directory as it is; configures a fresh one.
install:
	@test -f $(BUILD)/CMakeCache.txt || $(MAKE) configure
	@cmake --build $(BUILD) -j $(JOBS) --target talvor
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# build/talvor_VERSION_ARCH.deb: the stripped tool under /usr/bin.
package:
	@bash scripts/install-deps.sh --package
	@test -f $(BUILD)/CMakeCache.txt || $(MAKE) configure
	@cmake --build $(BUILD) -j $(JOBS) --target talvor
	@bash scripts/package.sh $(BUILD)

# Rewrites the golden pack of examples/demo-shop (tests/golden/) from this
# build, on purpose only: review `git diff tests/golden` before committing it.
goldens: configure
	@cmake --build $(BUILD) -j $(JOBS) --target talvor talvor_cli_tests
	@TALVOR_UPDATE_GOLDENS=1 $(BUILD)/tests/talvor_cli_tests --gtest_filter='Golden.*' --gtest_brief=1

bench:
	@bash scripts/install-deps.sh --bench
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTALVOR_TESTS=OFF >/dev/null
	@cmake --build build-release -j $(JOBS) --target talvor
	@bash bench/run.sh build-release/talvor

# Every libFuzzer target for FUZZ_SECONDS each, seeded from tests/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh --fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash tests/fuzz/run.sh

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	@rm -rf $(BUILD) build-release build-fuzz
