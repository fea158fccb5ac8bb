# Entry points: `make demo` packs the bundled example project, `make test`
# builds everything with warnings as errors and runs every test, `make install`
# puts the tool under $(PREFIX) (DESTDIR honoured, for staged installs).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: deps configure build talvor demo test install goldens bench fuzz format clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOR_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The tool alone: no test target is built.
talvor: configure
	@cmake --build $(BUILD) -j $(JOBS) --target talvor

demo: talvor
	@bash scripts/demo.sh $(BUILD)/talvor

# Reuses a configured build directory as it is; configures a fresh one.
install:
	@test -f $(BUILD)/CMakeCache.txt || $(MAKE) --no-print-directory configure
	@cmake --build $(BUILD) -j $(JOBS) --target talvor
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

test: build
	@bash scripts/install-deps.sh --browser
	@bash scripts/install-deps.sh --sarif $(BUILD) || echo "SARIF validator not installed: its tests will skip"
	@bash scripts/install-deps.sh --sigstore $(BUILD)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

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

fuzz:
	@bash scripts/install-deps.sh --fuzz
	@bash tests/fuzz/run.sh

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	@rm -rf $(BUILD) build-release build-fuzz
