# Entry points: `make demo` runs the service's main job, `make test` every test.
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure --timeout 300 -j $(JOBS)

.PHONY: deps deps-demo build test test-asan test-tsan demo bench clean

deps:
	@./scripts/install-deps.sh

deps-demo:
	@./scripts/install-deps.sh --demo

build/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset default

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest $(CTEST_FLAGS)

build-asan/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset asan-ubsan

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS)

build-tsan/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset tsan

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest $(CTEST_FLAGS)

demo: deps-demo build
	./scripts/demo.sh $(DEMO_ARGS)

bench: build
	./scripts/bench.sh

clean:
	rm -rf build build-asan build-tsan
