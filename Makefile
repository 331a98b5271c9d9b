# Convenience wrapper around CMake.  `make test` is what CI and developers run.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
DEB_BUILD  ?= build-deb
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build test quick check-sanitizers asan tsan bench fuzz run clean deb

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

# The libFuzzer targets (tests/fuzz), built by clang in $(FUZZ_BUILD), each run for
# FUZZ_SECONDS; a finding stops the run and leaves its reproducer in $(FUZZ_BUILD)/fuzz-crashes.
fuzz:
	@scripts/install-deps --fuzz
	cmake -S . -B $(FUZZ_BUILD) -DTOVA_FUZZ=ON -DCMAKE_BUILD_TYPE= \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	tests/fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The daemon in the foreground on the examples; socket, pid file and journal under $(BUILD)/run.
# A checkout made under umask 002 leaves the scripts and their folder
# group-writable, which the daemon refuses to run from: hence the chmod.
# SCRIPT_DIR=... runs another folder's scripts (see the README).
SCRIPT_DIR ?= examples/scripts
run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tovad tova-event tovactl
	@mkdir -p $(BUILD)/run
	@chmod 700 $(BUILD)/run
	@if [ "$(SCRIPT_DIR)" = examples/scripts ]; then chmod go-w examples/scripts examples/scripts/*; fi
	$(BUILD)/daemon/host/tovad -F -v -d $(SCRIPT_DIR) -c examples/pools \
		-s $(BUILD)/run/tovad.sock -p $(BUILD)/run/tovad.pid -j $(BUILD)/run/journal.db \
		--no-catch-up

# The Debian package, tova_<version>_<arch>.deb in $(DEB_BUILD), then its checks
# (contents, systemd-analyze verify and security, the metrics wrapper, lintian).
# Its own build tree, without the tests and benchmarks: `make test` runs those.
deb:
	@scripts/install-deps --deb
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVA_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(DEB_BUILD) -j $(JOBS)
	rm -f $(DEB_BUILD)/tova_*.deb
	cd $(DEB_BUILD) && cpack -G DEB
	packaging/check-deb $(DEB_BUILD)/tova_*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD)
