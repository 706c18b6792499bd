# Entry points for a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test tsan tsan-build asan asan-build fuzz bench clean

deps:
	./scripts/install-deps.sh

configure = cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(2)

build: deps
	$(call configure,$(BUILD))
	cmake --build $(BUILD) -j$(JOBS)

# Runs the server in the foreground on the data folder, created when missing. Ctrl+C (SIGINT) or
# SIGTERM stops it, SIGHUP restarts it. Its ports (1000 by default) are below 1024, so a user other
# than root gets CAP_NET_BIND_SERVICE granted to the program. A new data folder gets the web server's
# Diffie-Hellman parameters (RFC 7919 ffdhe2048) in "SSL Certificates".
DATA ?= data
run: build
	@if [ ! -d $(DATA) ]; then mkdir -p "$(DATA)/SSL Certificates" && cp hallisto/web/dh2048.pem "$(DATA)/SSL Certificates/"; fi
	@if [ "$$(id -u)" != 0 ]; then sudo setcap cap_net_bind_service=+ep $(BUILD)/bin/hallisto; fi
	$(BUILD)/bin/hallisto --folder $(DATA)

# Each test case runs in a private network namespace of its own (scripts/netns-run.sh). Cases wait
# on states, not on times; one that fails all the same is run once more as a safety net, and its
# failure stays in the output.
test: build
	ctest --test-dir $(BUILD) --output-on-failure --repeat until-pass:2 -j$(JOBS)

# The cases of tests/sanitizers/tsan.txt under ThreadSanitizer, each in its own network namespace as
# in the plain run (test_common's start no server and run in one process: a process each costs more
# than its case). Every program but test_common's is built from the sources of its listed cases
# (tests/CMakeLists.txt).
TSAN_BUILD ?= build-tsan
tsan-build: deps
	$(call configure,$(TSAN_BUILD),-DHALLISTO_SANITIZER=thread "-DHALLISTO_TEST_CASE_PROGRAMS=test_hallisto_core;test_hallisto_media;test_hallisto_config;test_hallisto_web;test_hallisto_trunking;test_libraries_rudp;test_pemberly_shell" -DHALLISTO_TEST_CASES=tsan)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target tsan_tests hallisto
tsan: tsan-build
	TSAN_OPTIONS="halt_on_error=1" ctest --test-dir $(TSAN_BUILD) -L '^tsan$$' --output-on-failure --repeat until-pass:2 -j$(JOBS)

# The cases of tests/sanitizers/asan.txt, those of the programs that take outside input, under
# AddressSanitizer (leak checks off: GLib and GStreamer keep their caches to the end of the process).
# Those programs, and the web's, are built from the sources of their listed cases.
ASAN_BUILD ?= build-asan
asan-build: deps
	$(call configure,$(ASAN_BUILD),-DHALLISTO_SANITIZER=address "-DHALLISTO_TEST_CASE_PROGRAMS=test_common;test_hallisto_core;test_hallisto_media;test_hallisto_web" -DHALLISTO_TEST_CASES=asan)
	cmake --build $(ASAN_BUILD) -j$(JOBS) --target asan_tests hallisto fuzz_all
asan: asan-build
	ASAN_OPTIONS="detect_leaks=0" ctest --test-dir $(ASAN_BUILD) -L '^asan$$' --output-on-failure --repeat until-pass:2 -j$(JOBS)

# Every fuzz target (fuzz/) in the AddressSanitizer tree, each on its seeds and FUZZ_RUNS mutated inputs.
FUZZ_RUNS ?= 20000
fuzz: asan-build
	scripts/run-fuzz.sh $(ASAN_BUILD)/bin $(FUZZ_RUNS)

# The benchmark programs (bench/) in the plain tree; the default build leaves them out.
bench: build
	cmake --build $(BUILD) -j$(JOBS) --target benchmarks

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
