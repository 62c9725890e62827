# Set-up, build and tests. Every target installs what is missing first (scripts/deps.sh).

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Warnings are errors in CI builds.
WERROR     := $(if $(CI),ON,OFF)

.PHONY: all deps build run test asan tsan clean

all: build

deps:
	@bash scripts/deps.sh
	@bash scripts/npm-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DQX_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Starts the program with ARGS, e.g. make run ARGS="--port 9700".
run: build
	./$(BUILD)/src/quillax $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DQX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# The whole suite under ThreadSanitizer.
tsan: deps
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DQX_TSAN=ON -DCMAKE_BUILD_TYPE=Debug"

clean:
	rm -rf build build-asan build-tsan
