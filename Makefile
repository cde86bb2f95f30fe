# Entry points: `make demo` runs the service's main job, `make test` every test.
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure --timeout 300 -j $(JOBS)

# ctest starts the longest tests first once it knows their times: a fresh
# build tree gets these (taken from a ThreadSanitizer run; later runs keep
# their own). Refresh: cp build-tsan/Testing/Temporary/CTestCostData.txt tests/ctest_costs.txt
CTEST_COSTS := $(CURDIR)/tests/ctest_costs.txt
seed-costs = d=$(1)/Testing/Temporary; [ -f $$d/CTestCostData.txt ] || { mkdir -p $$d && cp $(CTEST_COSTS) $$d/CTestCostData.txt; }

.PHONY: deps deps-demo build build-asan build-tsan test test-asan test-tsan check-thread-safety demo demo-check image image-service image-all-in-one package bench clean

deps:
	@./scripts/install-deps.sh

deps-demo:
	@./scripts/install-deps.sh --demo

build/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset default

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test: build
	@$(call seed-costs,build)
	cd build && ctest $(CTEST_FLAGS)

build-asan/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset asan-ubsan

build-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

test-asan: build-asan
	@$(call seed-costs,build-asan)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS)

build-tsan/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset tsan

# Reports of every process (tests, the service, tools) go to files; any
# report fails the run, even one from a child whose exit status no test reads.
build-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)

test-tsan: build-tsan
	@$(call seed-costs,build-tsan)
	rm -rf build-tsan/tsan-reports && mkdir -p build-tsan/tsan-reports
	cd build-tsan && TSAN_OPTIONS="log_path=$(CURDIR)/build-tsan/tsan-reports/report second_deadlock_stack=1" \
	  ctest $(CTEST_FLAGS); status=$$?; \
	  if ls tsan-reports/report.* >/dev/null 2>&1; then \
	    echo "ThreadSanitizer reports (build-tsan/tsan-reports):"; \
	    for f in tsan-reports/report.*; do echo "== $$f"; head -n 80 "$$f"; done; status=1; \
	  fi; exit $$status

build-tsa/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset thread-safety

# clang's -Wthread-safety over every source under src/, as an error: compiled
# only, nothing linked or run.
check-thread-safety: deps build-tsa/build.ninja
	cmake --build build-tsa -j $(JOBS) --target check_thread_safety

# With CONTAINER_MANAGER=podman (or docker) the demo runs the reference
# transcoder image, built first when it is missing. Its options (CODEC,
# RESOLUTION, BITRATE, FRAMERATE, DURATION, CONTAINER_MANAGER, ...) are
# checked before anything is installed or built.
demo-check:
	@./scripts/demo.sh --check-only $(DEMO_ARGS)

demo: demo-check
	@$(MAKE) --no-print-directory deps-demo build
	@case "$${CONTAINER_MANAGER:-local}" in *podman|*docker) ./scripts/transcoder-image.sh ;; esac
	./scripts/demo.sh $(DEMO_ARGS)

image:
	./scripts/transcoder-image.sh

image-service:
	./scripts/transcoder-image.sh service

image-all-in-one:
	./scripts/transcoder-image.sh all-in-one

# build/siptranslator_<version>_<arch>.deb, from the build tree as it is.
package: build
	cd build && cpack --config CPackConfig.cmake

bench: build
	./scripts/bench.sh

clean:
	rm -rf build build-asan build-tsan build-tsa build-ci
