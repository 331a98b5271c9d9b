# Convenience wrapper around CMake.  `make test` is what CI and developers run.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build test quick check-sanitizers asan tsan bench run clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Everything but the tests labelled slow.
quick: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTOVA_SANITIZE=address $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow

# TSan only matters for code with threads; those tests carry the label "threaded".
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTOVA_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L threaded

check-sanitizers: asan tsan

bench: 
	@scripts/install-deps --bench
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --build $(BUILD) --target bench-run

# The daemon in the foreground on the examples; socket and pid file under $(BUILD)/run.
# A checkout made under umask 002 leaves the scripts and their folder
# group-writable, which the daemon refuses to run from: hence the chmod.
# SCRIPT_DIR=... runs another folder's scripts (see the README).
SCRIPT_DIR ?= examples/scripts
run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tovad tova-event
	@mkdir -p $(BUILD)/run
	@if [ "$(SCRIPT_DIR)" = examples/scripts ]; then chmod go-w examples/scripts examples/scripts/*; fi
	$(BUILD)/daemon/host/tovad -F -v -d $(SCRIPT_DIR) -c examples/pools \
		-s $(BUILD)/run/tovad.sock -p $(BUILD)/run/tovad.pid

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
