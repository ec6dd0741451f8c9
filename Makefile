# The two set-up commands of the README:
#   make run    installs what the build needs, builds and starts the program
#   make test   installs what the build and the tests need, builds and runs every test
#   make test-sanitize   the same in a build folder of its own (build-sanitize)
#                        with AddressSanitizer and UndefinedBehaviorSanitizer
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

run: build
	./$(BUILD)/korvane

test: build
	bash scripts/run-tests.sh $(BUILD)

# Leak reports are off: the GTK and WebKit stack keeps one-time allocations to
# the end of the process, and every end-to-end program would report them.
test-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DKORV_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  bash scripts/run-tests.sh $(SANITIZE_BUILD) $(CTEST_ARGS)

bench: build
	bash scripts/run-tests.sh --bench $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
