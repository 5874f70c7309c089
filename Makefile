# Thin wrappers over scripts/. Build folders: build/ (normal), build-asan/ (ASan+UBSan),
# build-tsan/ (TSan). JOBS sets the build's and the tests' parallelism.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The folders whose plain suites every `make test` also runs under ASan+UBSan (build-asan-ci/):
# the readers of outside input, the take documents and the command layer.
ASAN_SUITES ?= json;timeline;commands;update;media;whisper;capture;common

.PHONY: all deps build run test package bench test-asan test-tsan build-asan build-tsan build-asan-ci clean

all: build

deps:
	scripts/install-deps

define configure_and_build
	cmake -S . -B $(1) -G Ninja $(2) $(CMAKE_FLAGS)
	cmake --build $(1) -j $(JOBS) $(3)
endef

build: deps
	$(call configure_and_build,build,)

# Only the program and what it starts; the tests and benchmarks wait for `make test`/`make bench`.
run: deps
	$(call configure_and_build,build,,--target program)
	build/app/morvix

# Every suite on the plain build, then the ASAN_SUITES under the sanitizers and the fuzz runs; fails
# if either fails.
test: build build-asan-ci
	JOBS=$(JOBS) scripts/run-tests build; s=$$?; JOBS=$(JOBS) scripts/run-tests build-asan-ci || s=1; exit $$s

# The Debian package of the program (build/morvix_VERSION_amd64.deb), its desktop entry and
# AppStream data validated.
package: deps
	$(call configure_and_build,build,,--target program morvix-install-update)
	scripts/make-package build

bench: build
	scripts/test-env scripts/run-benches build

build-asan: deps
	$(call configure_and_build,build-asan,-DMORVIX_SANITIZE=address -DMORVIX_BENCH=OFF)

# By clang, which also builds the fuzz targets from the same objects (and runs them with the suites).
build-asan-ci: deps
	$(call configure_and_build,build-asan-ci,-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DMORVIX_FUZZ=ON -DMORVIX_BENCH=OFF "-DMORVIX_TEST_MODULES=$(ASAN_SUITES)",--target morvix-tests)

build-tsan: deps
	$(call configure_and_build,build-tsan,-DMORVIX_SANITIZE=thread -DMORVIX_BENCH=OFF)

test-asan: build-asan
	JOBS=$(JOBS) scripts/run-tests build-asan

test-tsan: build-tsan
	JOBS=$(JOBS) scripts/run-tests build-tsan

clean:
	rm -rf build build-asan build-asan-ci build-tsan
