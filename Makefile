# Quick start: `make demo` or `make test` on a fresh machine.
#   build/        x86-64 (programs in build/bin, libraries in build/lib)
#   build-i386/   i386 (-m32): the library, the backup program and the i386 agent
#   build-asan/   AddressSanitizer + UndefinedBehaviorSanitizer

JOBS ?= $(shell nproc)
# CTest's jobs: JOBS when given; else a few more than the processors, as the
# tests spend part of their time waiting (loop devices, file-system tools,
# child processes) rather than computing.
TEST_JOBS ?= $(if $(filter command line environment,$(origin JOBS)),$(JOBS),$(shell echo $$(( $$(nproc) + 4 ))))
CTEST = ctest --output-on-failure -j$(TEST_JOBS) --timeout 600
# A JOBS given on the command line or in the environment limits the builds
# too (`make demo JOBS=3`); without it they run CMAKE_BUILD_PARALLEL_LEVEL
# jobs when that is set, else one per processor: compiles do not wait, and
# ninja's default of two more made a build on two cores some 12% slower
# (measured: 75.6 s against 86.3 s, three runs each).
BUILD_JOBS = $(if $(filter command line environment,$(origin JOBS)),-j $(JOBS),$(if $(CMAKE_BUILD_PARALLEL_LEVEL),,-j $(shell nproc)))

# CI (.ci/run sets CI) builds with line tables only, -g1 instead of -g: the
# code is the same, and the product compiles some 15% faster (measured at
# -O2; 7% in the sanitizer build) and links faster. Other builds keep full
# debugging information.
CONFIG_FLAGS = $(if $(CI),'-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG' '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG' -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# The test labels each configuration runs (see test-* below); the i386 and
# sanitizer builds make only the test programs of theirs.
I386_LABELS = unit|agent|stress
ASAN_LABELS = unit|stress

.PHONY: all deps i386-runtime build build-x64 build-i386 build-asan test test-x64 test-i386 test-asan test-slow demo bench clean

all: build

deps:
	@tools/install-deps.sh

# i386 programs runnable here (qemu-user through binfmt_misc where the kernel
# cannot run them): every target whose tests start one depends on it. CTest
# runs the same script itself, so a plain `ctest` finds it ready too.
i386-runtime: deps
	@tools/i386-runtime.sh

build-x64: deps
	@[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CONFIG_FLAGS) >/dev/null
	@cmake --build build $(BUILD_JOBS)

build-i386: deps
	@[ -f build-i386/build.ninja ] || cmake -S . -B build-i386 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake '-DTROV_TEST_LABELS=$(subst |,;,$(I386_LABELS))' $(CONFIG_FLAGS) >/dev/null
	@cmake --build build-i386 $(BUILD_JOBS)

build-asan: deps
	@[ -f build-asan/build.ninja ] || cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTROV_SANITIZE=ON '-DTROV_TEST_LABELS=$(subst |,;,$(ASAN_LABELS))' $(CONFIG_FLAGS) >/dev/null
	@cmake --build build-asan $(BUILD_JOBS)

build: build-x64 build-i386 build-asan

# Labels: unit, root, agent, exports, stress (the agent started hundreds of
# times and stopped at random moments), slow (`make test-slow` only).
# Everything but the slow tests in the x86-64 build (some start the i386
# build's programs); the unit, agent and stress tests in the i386 build; the
# unit and stress tests under the sanitizers.
test-x64: build-x64 i386-runtime
	cd build && $(CTEST) -LE slow

test-i386: build-i386 i386-runtime
	cd build-i386 && $(CTEST) -L '$(I386_LABELS)' -LE slow

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) -L '$(ASAN_LABELS)' -LE slow

# Builds every configuration first, so tests that exchange files between the
# i386 and x86-64 builds find both.
test: build test-x64 test-i386 test-asan

test-slow: build-x64
	cd build && $(CTEST) -L slow

demo: build-x64
	@tools/demo.sh

bench: build-x64
	@for b in bench/*.sh; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build build-i386 build-asan
