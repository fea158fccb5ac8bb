# Entry points: `make demo` packs the bundled example project, `make test`
# builds everything with warnings as errors and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build demo test bench fuzz format clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOR_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)/talvor

test: build
	@bash scripts/install-deps.sh --browser
	@bash scripts/install-deps.sh --sarif $(BUILD) || echo "SARIF validator not installed: its tests will skip"
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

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
