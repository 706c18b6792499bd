# Entry points for a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test tsan bench clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

# Runs the server in the foreground on the data folder, created when missing. Ctrl+C (SIGINT) or
# SIGTERM stops it, SIGHUP restarts it. Its ports (1000 by default) are below 1024, so a user other
# than root gets CAP_NET_BIND_SERVICE granted to the program.
DATA ?= data
run: build
	mkdir -p $(DATA)
	@if [ "$$(id -u)" != 0 ]; then sudo setcap cap_net_bind_service=+ep $(BUILD)/bin/hallisto; fi
	$(BUILD)/bin/hallisto --folder $(DATA)

# Each test case runs in a private network namespace of its own (scripts/netns-run.sh).
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The test programs with threads sharing state without locks, under ThreadSanitizer.
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= test_common test_libraries_rudp test_hallisto_config test_hallisto_core test_hallisto_trunking
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALLISTO_SANITIZER=thread
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_TESTS) hallisto
	for t in $(TSAN_TESTS); do TSAN_OPTIONS="halt_on_error=1" ./scripts/netns-run.sh ./$(TSAN_BUILD)/bin/$$t || exit 1; done

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
