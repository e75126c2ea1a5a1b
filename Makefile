# korvendal: top-level commands.
#   make run    set up, build and start the MCP service (with the stand-in measurement server)
#   make test   set up, build and run every test (unit tests and end-to-end tests)
#   make bench  build and run the benchmarks

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps configure build test unit e2e run bench clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

unit: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

e2e: build
	@./tests/e2e/run.sh $(BUILD)

test: unit e2e

run: build
	@./scripts/run.sh $(BUILD) $(ARGS)

bench: build
	@./scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
