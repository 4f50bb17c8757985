# torvane: `make` builds, `make test` sets up, builds and runs every test
# (once plain, once under AddressSanitizer and UndefinedBehaviorSanitizer),
# `make run` starts the program in a run directory of its own, `make soak`
# runs the long UUCP calls at full size.
JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build build-asan test test-plain test-asan test-fuzz run bench soak clean

all: build

deps:
	@sh tools/install-deps.sh

$(BUILD)/build.ninja $(BUILD)/Makefile: | deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTORVANE_SANITIZE=ON
	cmake --build $(ASAN) -j $(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS) --timeout 600 -LE nosan

test-fuzz: deps
	@sh tools/run-fuzzers.sh build-fuzz

test: test-plain test-asan test-fuzz

run: build
	@sh tools/make-run.sh $(BUILD)

bench: build
	@sh bench/run.sh $(BUILD)

# Long UUCP calls at full size against uucico over a damaging line (an hour
# or more; needs root).
soak: build
	@sh tests/uucp/soak.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN)
