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
# than root gets CAP_NET_BIND_SERVICE granted to the program. A new data folder gets the web server's
# Diffie-Hellman parameters (RFC 7919 ffdhe2048) in "SSL Certificates".
DATA ?= data
run: build
	@if [ ! -d $(DATA) ]; then mkdir -p "$(DATA)/SSL Certificates" && cp hallisto/web/dh2048.pem "$(DATA)/SSL Certificates/"; fi
	@if [ "$$(id -u)" != 0 ]; then sudo setcap cap_net_bind_service=+ep $(BUILD)/bin/hallisto; fi
	$(BUILD)/bin/hallisto --folder $(DATA)

# Each test case runs in a private network namespace of its own (scripts/netns-run.sh). A case that
# fails is run once more, so that a load-sensitive case does not fail the run; the failure stays in the output.
test: build
	ctest --test-dir $(BUILD) --output-on-failure --repeat until-pass:2 -j$(JOBS)

# The test programs with threads sharing state without locks, under ThreadSanitizer; their test
# cases run side by side, each in its own network namespace, as in the plain run.
space := $(subst ,, )
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= test_common test_libraries_rudp test_hallisto_config test_hallisto_core test_pemberly_shell
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALLISTO_SANITIZER=thread
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_TESTS) hallisto
	TSAN_OPTIONS="halt_on_error=1" ctest --test-dir $(TSAN_BUILD) -L "^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$" --output-on-failure --repeat until-pass:2 -j$(JOBS)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
