# The two set-up commands of the README:
#   make run    installs what the build needs, builds the program alone (not
#               the test programs and benchmarks) and starts it
#   make test   installs what the build and the tests need, builds everything
#               and runs every test, JOBS at a time; CTEST_ARGS go to ctest
#               (make test CTEST_ARGS="-R Email")
#   make test-sanitize   the same in a build folder of its own (build-sanitize)
#                        with AddressSanitizer and UndefinedBehaviorSanitizer
#   make bench  builds the benchmarks (and the programs they start) and runs them
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS  ?= $(shell nproc)

.PHONY: setup configure build run test test-sanitize bench clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The executable and the resource folder beside it are all a run needs.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target korvane korv_resources
	./$(BUILD)/korvane

test: build
	KORV_TEST_JOBS=$(JOBS) bash scripts/run-tests.sh $(BUILD) $(CTEST_ARGS)

# Leak reports are off: the GTK and WebKit stack keeps one-time allocations to
# the end of the process, and every end-to-end program would report them.
# Both sanitizers' reports go to files, one per process, and any file fails
# the run: a report from a child the tests start (the program, a stand-in)
# would otherwise end in a pipe that a passing test never shows (the
# undefined-behaviour checks reach their file through tools/ubsan_log_path.c,
# and abort, so a child's report is also a crash). The quarantine of freed
# memory is 16 MiB rather than 256: the tests that bound a program's growth
# would otherwise measure the quarantine.
SANITIZE_REPORTS = $(abspath $(SANITIZE_BUILD))/sanitizer-reports
test-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DKORV_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	status=0; \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=16:log_path=$(SANITIZE_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:abort_on_error=1:log_path=$(SANITIZE_REPORTS)/ubsan \
	KORV_TEST_JOBS=$(JOBS) bash scripts/run-tests.sh $(SANITIZE_BUILD) $(CTEST_ARGS) || status=$$?; \
	for f in $(SANITIZE_REPORTS)/*; do \
	  if [ -f "$$f" ]; then echo "== sanitizer report $$f"; cat "$$f"; status=1; fi; \
	done; \
	exit $$status

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target korv_bench
	bash scripts/run-tests.sh --bench $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
