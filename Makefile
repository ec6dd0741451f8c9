# The two set-up commands of the README:
#   make run    installs what the build needs, builds and starts the program
#   make test   installs what the build and the tests need, builds and runs every test
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: setup configure build run test bench clean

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

bench: build
	bash scripts/run-tests.sh --bench $(BUILD)

clean:
	rm -rf $(BUILD)
