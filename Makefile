# The two entry points: `make run` and `make test`. Both install what is
# missing first. A plain `make` builds everything; `make help` lists the
# targets.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
# Where `make install` puts the program: $(PREFIX)/bin/vornix (and its
# manual, completion and scenarios under $(PREFIX)/share).
PREFIX ?= /usr/local

.PHONY: all help setup configure build program run conform install test test-main test-asan fuzz bench bench-build bench-tcp bench-sweep figures examples clean

all: build

help:
	@echo "make            build everything (the program, the test suites, benchmarks) in $(BUILD)/"
	@echo "make run        build the vornix program only and run the main end-to-end job (vornix demo)"
	@echo "make test       build and run every test suite, also under ASan/UBSan, and the freestanding check"
	@echo "make conform    build the vornix program only and run the driver's full conformance run (vornix conform)"
	@echo "make install    build the vornix program and install it (stripped) as $(PREFIX)/bin/vornix, with its manual"
	@echo "                page, bash completion and the scenarios in $(PREFIX)/share/vornix (PREFIX=..., DESTDIR=...)"
	@echo "make bench      run the benchmarks; their table goes to $(BUILD)/figures.json, the TCP rows (root) to $(BUILD)/tcp_goodput.json"
	@echo "make bench-tcp  TCP goodput of the lwIP host against the kernel through TAP (root), PROFILE=pentium-90 picks"
	@echo "                the processor; both directions with their CPU load in $(BUILD)/tcp_goodput.json"
	@echo "make bench-sweep the offered-load sweep (60 and 1514-byte floods, 0 to line rate, pings meanwhile) on each"
	@echo "                period processor, with the no-livelock check; JSON in $(BUILD)/offered_load.json, its"
	@echo "                plot in $(BUILD)/offered_load.png where /usr/bin/python3 has matplotlib"
	@echo "make figures    run the benchmarks and rewrite the README's figures section"
	@echo "make examples   rewrite the README's example outputs from the program"
	@echo "make fuzz       run the libFuzzer targets for $(FUZZ_TIME) s each"
	@echo "make clean      remove $(BUILD)/ and $(ASAN_BUILD)/"

setup:
	@./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what `run` and `install` need.
program: configure
	cmake --build $(BUILD) -j $(JOBS) --target vornix

run: program
	./scripts/run.sh $(BUILD)

conform: program
	$(BUILD)/tools/vornix/vornix conform

# The program stripped, its manual page, bash completion and the scenarios.
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target vornix vornix_manual
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --strip

test-main: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNIX_SANITIZE=ON \
	      -DVORNIX_FREESTANDING_CHECK=OFF -DVORNIX_BENCH=OFF >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test: test-main test-asan

# libFuzzer targets (clang), each run for a minute. New inputs go to
# $(FUZZ_BUILD)/corpus; fuzz/corpus seeds each run and is not written.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_TARGETS := receive_ring info_request configuration send
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DVORNIX_FUZZ=ON -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
	      -DVORNIX_FREESTANDING_CHECK=OFF -DVORNIX_BENCH=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	@set -e; for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	    echo "== $$t: $(FUZZ_TIME) s"; \
	    $(FUZZ_BUILD)/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -print_final_stats=1 \
	        -artifact_prefix=$(FUZZ_BUILD)/$${t}- $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t; \
	done

# The benchmark table: printed, and written as JSON to $(BUILD)/figures.json.
# `make figures` also rewrites the README's figures section from it.
bench-build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target vornix_figures

# The TCP rows follow where they can be taken (root, TUN/TAP); otherwise
# the script says why it skipped them.
bench: bench-build program
	$(BUILD)/bench/vornix_figures --json $(BUILD)/figures.json
	./bench/tcp_goodput.sh --if-able $(BUILD)/tools/vornix/vornix $(BUILD)/tcp_goodput.json

# TCP through the driver against the Linux kernel over TAP, in a network
# namespace of its own (needs root): 10 MiB each way.
bench-tcp: program
	./bench/tcp_goodput.sh $(if $(PROFILE),--cpu $(PROFILE)) $(BUILD)/tools/vornix/vornix $(BUILD)/tcp_goodput.json

# The README's example outputs (between <!-- example: ... --> markers),
# rewritten from the program; the test readme_examples fails when they
# are not this build's.
examples: program
	python3 scripts/readme_examples.py README.md --vornix $(BUILD)/tools/vornix/vornix --update

bench-sweep: program
	/usr/bin/python3 bench/offered_load.py $(BUILD)/tools/vornix/vornix --json $(BUILD)/offered_load.json \
	    --plot $(BUILD)/offered_load.png

figures: bench-build
	$(BUILD)/bench/vornix_figures --json $(BUILD)/figures.json --readme README.md --update

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
