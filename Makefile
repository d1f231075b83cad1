# The two commands a newcomer needs (both install what is missing first):
#   make run    build the firmware image and boot it in the board emulator on the default scenario
#   make test   build everything and run every test (host, emulator end-to-end, image checks, a short fuzz)
# Also: make image | make host-run | make bench | make size | make coverage | make fuzz FUZZ_SECONDS=600
#       make soak (a day of board time; SOAK_TIME=3600s SOAK_SEED=7 for another)

FUZZ_SECONDS ?= 30
SOAK_TIME ?= 86400s
SOAK_SEED ?= 1
SCENARIO ?= scenarios/default.scn
JOBS ?= $(shell nproc)

.PHONY: run test setup image host host-run release bench size coverage fuzz soak clean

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

fuzz: setup image
	cmake --preset fuzz -DHALYARD_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_rc522_check_card fuzz_scenario_parse fuzz_elf_image fuzz_image_poll
	cd build/fuzz && ctest --output-on-failure -L fuzz --timeout $$(( $(FUZZ_SECONDS) + 120 ))

# The real image through a day of board time with random card taps, keys
# and host traffic (bench/soak/board_soak.cpp); ctest runs one board hour.
soak: image release
	cmake --build --preset release -j $(JOBS) --target board_soak
	build/release/bin/board_soak build/target/halyard.elf --time $(SOAK_TIME) --seed $(SOAK_SEED)

# Debian's Python, which has Debian's matplotlib (another python3 may come first in PATH).
REPORT_PYTHON ?= /usr/bin/python3

bench: image release
	cmake --build --preset release -j $(JOBS) --target emulator_bench host_link_report history_bench
	build/release/bin/emulator_bench build/target/halyard.elf --report build/bench
	build/release/bin/history_bench build/target/halyard.elf --report build/bench
	$(REPORT_PYTHON) bench/emulator/report.py build/bench
	build/release/bin/host_link_report build/target/halyard.elf

# Source coverage of the firmware image: every scenario (scenarios/ and the
# end-to-end scenario files), then the fault runs of the end-to-end tests,
# each added into one lcov tracefile by halyard-emu;
# HTML of the repository's sources in build/coverage/html.
COVERAGE_DIR := build/coverage
COVERAGE_FAULTS := --no-crystal --usart-stuck --pend-irq=16@2s
LCOV_BRANCHES := --rc lcov_branch_coverage=1
coverage: image release
	cmake --build --preset release -j $(JOBS) --target halyard-emu
	rm -rf $(COVERAGE_DIR) && mkdir -p $(COVERAGE_DIR)
	for scenario in scenarios/*.scn tests/e2e/scenarios/*.scn tests/e2e/scenarios/host_link/*.scn; do \
	  build/release/bin/halyard-emu build/target/halyard.elf --scenario $$scenario \
	    --coverage $(COVERAGE_DIR)/scenarios.info > /dev/null 2> $(COVERAGE_DIR)/last-run.txt || exit 1; \
	done
	cp $(COVERAGE_DIR)/scenarios.info $(COVERAGE_DIR)/all.info
	# A fault run ends in a trap (status 1) or runs out its time (0).
	for fault in $(COVERAGE_FAULTS); do \
	  build/release/bin/halyard-emu build/target/halyard.elf $$fault --scenario scenarios/minute.scn --time 3s \
	    --coverage $(COVERAGE_DIR)/all.info > /dev/null 2> $(COVERAGE_DIR)/last-run.txt; \
	  status=$$?; [ $$status -le 1 ] || exit 1; \
	done
	for run in scenarios all; do \
	  lcov -q $(LCOV_BRANCHES) --extract $(COVERAGE_DIR)/$$run.info '$(CURDIR)/*' -o $(COVERAGE_DIR)/$$run-sources.info && \
	  for folder in Core/Src Drivers/Platform/chip; do \
	    echo "$$run, $$folder:"; \
	    lcov -q $(LCOV_BRANCHES) --extract $(COVERAGE_DIR)/$$run.info '$(CURDIR)/'$$folder'/*' -o $(COVERAGE_DIR)/part.info && \
	    lcov $(LCOV_BRANCHES) --summary $(COVERAGE_DIR)/part.info 2>&1 | grep -E 'lines|branches'; \
	  done || exit 1; \
	done
	genhtml -q --branch-coverage --title "halyard.elf: scenarios and fault runs" \
	  --output-directory $(COVERAGE_DIR)/html $(COVERAGE_DIR)/all-sources.info
	@echo "coverage: $(COVERAGE_DIR)/html/index.html"

size: image
	cmake --build --preset target --target size-report

clean:
	rm -rf build
