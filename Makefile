# Entry points; see README.md.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: setup build run demo test test-sanitize bench clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/bin/tarvessin-launcher

# The launcher against sample games and news served on 127.0.0.1, built in a folder of its own.
DEMO_BUILD ?= build-demo
DEMO_PORT ?= 47810
demo: setup
	python3 scripts/demo --build $(DEMO_BUILD) --jobs $(JOBS) --port $(DEMO_PORT)

# Every test, in the normal build (with the end-to-end tests' launcher) and then in the sanitizer build.
test: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_AUTOMATION=ON -DWARNINGS_AS_ERRORS=$(if $(CI),ON,OFF) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) test-sanitize

test-sanitize:
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWARNINGS_AS_ERRORS=$(if $(CI),ON,OFF) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	./scripts/bench

clean:
	rm -rf $(BUILD)
