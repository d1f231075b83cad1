# The two commands a newcomer needs (both install what is missing first):
#   make run    build the firmware image and boot it in the board emulator on the default scenario
#   make test   build everything and run every test (host, emulator end-to-end, image checks, a short fuzz)
# Also: make image | make host-run | make bench | make size | make fuzz FUZZ_SECONDS=600

FUZZ_SECONDS ?= 30
SCENARIO ?= scenarios/default.scn
JOBS ?= $(shell nproc)

.PHONY: run test setup image host host-run release bench size fuzz clean

setup:
	@bash scripts/setup.sh

image: setup
	cmake --preset target
	cmake --build --preset target -j $(JOBS)

release: setup
	cmake --preset release

run: image release
	cmake --build --preset release -j $(JOBS) --target halyard-emu
	build/release/bin/halyard-emu build/target/halyard.elf --scenario $(SCENARIO)

host-run: release
	cmake --build --preset release -j $(JOBS) --target halyard-host
	build/release/bin/halyard-host --scenario $(SCENARIO)

host: setup image
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

test: host
	ctest --preset target
	ctest --preset host
	$(MAKE) fuzz

fuzz: setup
	cmake --preset fuzz -DHALYARD_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_rc522_check_card
	cd build/fuzz && ctest --output-on-failure -L fuzz --timeout $$(( $(FUZZ_SECONDS) + 120 ))

bench: image release
	cmake --build --preset release -j $(JOBS) --target emulator_bench host_link_report
	build/release/bin/emulator_bench build/target/halyard.elf
	build/release/bin/host_link_report build/target/halyard.elf

size: image
	cmake --build --preset target --target size-report

clean:
	rm -rf build
