# torvane: `make` builds, `make test` sets up, builds and runs every test
# (once plain, once under AddressSanitizer and UndefinedBehaviorSanitizer),
# `make run` starts the program in a run directory of its own, `make soak`
# runs the long UUCP calls at full size.
JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build build-asan test test-plain test-asan test-fuzz run bench soak clean install uninstall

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

# A test that fails is run once more and its first failure stays in the
# log: a few end-to-end tests against real peers on a loaded machine still
# fail now and then (listed on the issue tracker), and one such run must not
# hide what every other test says.
RETRY := --repeat until-pass:2

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300 $(RETRY)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS) --timeout 600 -LE nosan $(RETRY)

test-fuzz: deps
	@sh tools/run-fuzzers.sh build-fuzz

test: test-plain test-asan test-fuzz

# Only what the run needs, so that the first screen comes without the tests
# being built first.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target run_programs
	@sh tools/make-run.sh $(BUILD)

# make bench [BENCH_ONLY="uucp display"] [UUCP_BENCH_ARGS="-s 2 -r 1"]
bench: build
	@BENCH_ONLY="$(BENCH_ONLY)" UUCP_BENCH_ARGS="$(UUCP_BENCH_ARGS)" sh bench/run.sh $(BUILD)

# Long UUCP calls at full size against uucico over a damaging line (an hour
# or more; needs root).
soak: build
	@sh tests/uucp/soak.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN)

# GNU installation directories; `make install DESTDIR=/tmp/stage PREFIX=/usr`.
PREFIX      ?= /usr/local
prefix      ?= $(PREFIX)
exec_prefix ?= $(prefix)
bindir      ?= $(exec_prefix)/bin
datarootdir ?= $(prefix)/share
mandir      ?= $(datarootdir)/man
man1dir     ?= $(mandir)/man1
INSTALL     ?= install
PROGRAMS    := $(BUILD)/torvane $(BUILD)/torvane-mail $(BUILD)/tools/ulfile/ulfile $(BUILD)/tools/dlfile/dlfile
MANPAGES    := doc/torvane.1 doc/torvane-mail.1

install: build
	$(INSTALL) -d $(DESTDIR)$(bindir) $(DESTDIR)$(man1dir)
	$(INSTALL) -m 755 $(PROGRAMS) $(DESTDIR)$(bindir)
	$(INSTALL) -m 644 $(MANPAGES) $(DESTDIR)$(man1dir)

uninstall:
	rm -f $(addprefix $(DESTDIR)$(bindir)/,$(notdir $(PROGRAMS)))
	rm -f $(addprefix $(DESTDIR)$(man1dir)/,$(notdir $(MANPAGES)))
