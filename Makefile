# korvendal: top-level commands.
#   make run      set up, build what the service runs and start it (with the stand-in measurement server)
#   make test     set up, build everything (tests and benchmarks included) and run every test
#   make test-beside-run  `make test` as beside a running `make run`: in a network namespace of
#                 its own (root) where the build's stand-in and service listen on 2088 and 8008,
#                 with a user's own settings in the environment (scripts/test-beside-service.sh)
#   make bench    build and run the benchmarks
#   make install  build the programs and install them under PREFIX (default ~/.local): PREFIX/bin, PREFIX/share
# JOBS=N sets the build's parallelism (default: the number of cores).
# Two makes configure and build one build folder in turn: each waits for the
# other's step, BUILD_LOCK_WAIT seconds at most (default three hours).
# SANITIZE=address,undefined or SANITIZE=thread builds and tests everything
# under those sanitizers, in build-asan or build-tsan (see docs/sanitizers.md).

SANITIZE ?=
ifeq ($(SANITIZE),)
BUILD ?= build
else ifeq ($(SANITIZE),thread)
BUILD ?= build-tsan
else
BUILD ?= build-asan
endif
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
BUILD_LOCK_WAIT ?= 10800
LOCKED = ./scripts/build-lock.sh $(BUILD) $(BUILD_LOCK_WAIT)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

# The sanitizers' options and suppressions come with the tests (CTest's
# environment of each test, the end-to-end harness): see
# cmake/sanitizers.cmake. `make run` of a sanitizer build uses them too.
ifneq ($(SANITIZE),)
SANITIZER_ENV = set -a && . $(abspath $(BUILD))/sanitizers.env && set +a &&
endif

# A unit test's time at most: ten times the plain build's in a sanitizer
# build, as the tests stretch their own bounds there (docs/sanitizers.md).
UNIT_TIMEOUT = $(if $(SANITIZE),6000,600)

.PHONY: all deps configure build service programs test unit e2e test-beside-run run bench install clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@$(LOCKED) cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DKORVENDAL_SANITIZE=$(SANITIZE) >/dev/null

# Everything: programs, tests and benchmarks.
build: configure
	@$(LOCKED) cmake --build $(BUILD) -j $(JOBS)

# Only what `make run` runs (korvendal, razud-standin, vedez and their libraries).
service: configure
	@$(LOCKED) cmake --build $(BUILD) -j $(JOBS) --target service

# Every program, without tests and benchmarks.
programs: configure
	@$(LOCKED) cmake --build $(BUILD) -j $(JOBS) --target programs

# The unit tests run with the end-to-end tests' packages installed (the MCP
# client, pinned by tests/e2e/package-lock.json): the harness's own tests run
# an end-to-end file, and would skip without them.
unit: build tests/e2e/node_modules
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout $(UNIT_TIMEOUT)

tests/e2e/node_modules: tests/e2e/package-lock.json
	@cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error >/dev/null && touch node_modules

e2e: build
	@./tests/e2e/run.sh $(BUILD)

test: unit e2e

# The packages are installed and the build made first: the namespace has no
# network.
test-beside-run: build
	@./tests/e2e/run.sh --packages
	@./scripts/test-beside-service.sh $(BUILD) $(MAKE) --no-print-directory test

run: service
	@$(SANITIZER_ENV) ./scripts/run.sh $(BUILD) $(ARGS)

bench: build
	@./scripts/bench.sh $(BUILD)

install: programs
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
