# korvendal: top-level commands.
#   make run      set up, build what the service runs and start it (with the stand-in measurement server)
#   make test     set up, build everything (tests and benchmarks included) and run every test
#   make bench    build and run the benchmarks
#   make install  build the programs and install them under PREFIX (default ~/.local): PREFIX/bin, PREFIX/share
# JOBS=N sets the build's parallelism (default: the number of cores).

BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps configure build service programs test unit e2e run bench install clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

# Everything: programs, tests and benchmarks.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only what `make run` runs (korvendal, razud-standin, vedez and their libraries).
service: configure
	@cmake --build $(BUILD) -j $(JOBS) --target service

# Every program, without tests and benchmarks.
programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target programs

unit: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

e2e: build
	@./tests/e2e/run.sh $(BUILD)

test: unit e2e

run: service
	@./scripts/run.sh $(BUILD) $(ARGS)

bench: build
	@./scripts/bench.sh $(BUILD)

install: programs
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
