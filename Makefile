# Front door of the build. Every target first runs scripts/bootstrap (seconds once everything is
# installed), then drives CMake in its own build tree:
#   make            build everything into build/
#   make test       build, then run every test with ctest
#   make check      the same suites under ASan+UBSan, in build-check/, then make tsan and every
#                   fuzz target for 20 s on its seeds (scripts/fuzz --smoke, in build-fuzz/)
#   make tsan       the tests labelled tsan under ThreadSanitizer, in build-tsan/
#   make bench | demo | fuzz   run scripts/<name>
#   make install    build, then install into PREFIX (default /usr/local), under DESTDIR if given;
#                   a new PREFIX reconfigures build/, and every installed folder follows it
#   make deb        the Debian package build/ozra_<version>_<arch>.deb (scripts/deb), and lintian
#   make clean      remove the build trees
# Variables: JOBS (default: nproc), OZRA_CACHE (where bootstrap keeps FFmpeg), CMAKE_ARGS, PREFIX,
# DESTDIR.

SHELL := /bin/bash
.DEFAULT_GOAL := all

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
OZRA_CACHE ?= $(or $(HOME),/root)/.cache/ozra
OZRA_FFMPEG_PREFIX ?= $(OZRA_CACHE)/ffmpeg-7.1-v4
export OZRA_CACHE OZRA_FFMPEG_PREFIX

CMAKE ?= cmake
CTEST ?= ctest
CMAKE_ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
# Every configure passes PREFIX, and the installed folders follow it (cmake/OzraLayout.cmake). A
# libdir set in CMAKE_ARGS is the user's and stays when PREFIX changes, even one that equals the
# old prefix's default.
CONFIGURE = $(CMAKE) -S . -DOZRA_FFMPEG_PREFIX=$(OZRA_FFMPEG_PREFIX) -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
            $(if $(findstring -DCMAKE_INSTALL_LIBDIR,$(CMAKE_ARGS)),-DOZRA_LIBDIR_GIVEN=ON) $(CMAKE_ARGS)
CTEST_RUN = $(CTEST) --output-on-failure --no-tests=error -j $(JOBS)

# Any sanitizer report fails the run: ASan and UBSan abort (the build adds
# -fno-sanitize-recover), leaks count, TSan exits non-zero on its first race.
SAN_ENV = ASAN_OPTIONS=$${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1} \
          UBSAN_OPTIONS=$${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
          TSAN_OPTIONS=$${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

.PHONY: all setup build test check tsan bench demo fuzz install deb clean

all: build

setup:
	@scripts/bootstrap

build: setup
	$(CONFIGURE) -B build
	$(CMAKE) --build build -j $(JOBS)

test: build
	cd build && $(CTEST_RUN)

check: setup
	$(CONFIGURE) -B build-check -DOZRA_SANITIZE=address
	$(CMAKE) --build build-check -j $(JOBS)
	cd build-check && $(SAN_ENV) $(CTEST_RUN)
	$(MAKE) --no-print-directory tsan
	FUZZ_SECONDS=20 JOBS=$(JOBS) bash scripts/fuzz --smoke

# TSan runs without address randomisation where setarch allows it: some kernels' mmap layouts
# are more than an older TSan runtime can map.
NO_ASLR = $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo "setarch $$(uname -m) -R")

tsan: setup
	$(CONFIGURE) -B build-tsan -DOZRA_SANITIZE=thread
	$(CMAKE) --build build-tsan -j $(JOBS)
	@cd build-tsan && if $(CTEST) -N -L tsan | grep -q '^Total Tests: 0$$'; then \
	  exit 0; \
	else \
	  $(SAN_ENV) $(NO_ASLR) $(CTEST) --output-on-failure -j $(JOBS) -L tsan; \
	fi

# bench and demo get a built build/, fuzz builds its own tree; each has JOBS, OZRA_CACHE and
# OZRA_FFMPEG_PREFIX in its environment.
bench demo: build
	JOBS=$(JOBS) bash scripts/$@

fuzz: setup
	JOBS=$(JOBS) bash scripts/$@

install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --build build -j $(JOBS) --target install

deb: setup
	JOBS=$(JOBS) bash scripts/deb

clean:
	rm -rf build build-check build-tsan build-fuzz build-bench
