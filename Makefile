# Thin front over CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build run test unit bench fuzz clean

all: build

setup:
	@sh cmake/install-packages.sh

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD)

# Builds an image around the probe kernel, boots it under qemu-system-arm, on the raw road and
# under UEFI firmware (EDK2), and prints what the kernel received.
DEMO_ENV = QUORV_SOURCE=$(CURDIR) QUORV_BUILD=$(abspath $(BUILD)) QUORV_ARM_BUILD=$(abspath $(BUILD))/arm
run: build
	$(DEMO_ENV) python3 tests/integration/run_demo.py
	$(DEMO_ENV) python3 tests/integration/firmware_demo.py

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

# Runs every fuzz target for FUZZ_SECONDS each, FUZZ_JOBS at once; the corpus grows in
# $(BUILD)/fuzz/corpus, findings land in $(BUILD)/fuzz/findings.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
fuzz: build
	python3 tests/fuzz/run_fuzz.py --build $(BUILD)/fuzz --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS)

bench: build
	python3 bench/run_bench.py --build $(BUILD)

clean:
	rm -rf $(BUILD)
