# Thin wrappers over scripts/. Build folders: build/ (normal), build-asan/ (ASan+UBSan),
# build-tsan/ (TSan). JOBS sets the build's and the tests' parallelism.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test bench test-asan test-tsan build-asan build-tsan clean

all: build

deps:
	scripts/install-deps

define configure_and_build
	cmake -S . -B $(1) -G Ninja $(2) $(CMAKE_FLAGS)
	cmake --build $(1) -j $(JOBS)
endef

build: deps
	$(call configure_and_build,build,)

run: build
	build/app/morvix

test: build
	JOBS=$(JOBS) scripts/run-tests build

bench: build
	scripts/test-env scripts/run-benches build

build-asan: deps
	$(call configure_and_build,build-asan,-DMORVIX_SANITIZE=address -DMORVIX_BENCH=OFF)

build-tsan: deps
	$(call configure_and_build,build-tsan,-DMORVIX_SANITIZE=thread -DMORVIX_BENCH=OFF)

test-asan: build-asan
	JOBS=$(JOBS) scripts/run-tests build-asan

test-tsan: build-tsan
	JOBS=$(JOBS) scripts/run-tests build-tsan

clean:
	rm -rf build build-asan build-tsan
