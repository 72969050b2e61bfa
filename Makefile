# KR2 Corvane — see README.md. Every target first makes sure the Debian packages of its sets
# are there (scripts/install-deps): `make run` needs only the build set.
.PHONY: deps build build-tools run demo test tsan bench fuzz font icons install deb clean campaign

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

# Every set: what a fresh machine needs for all the targets below.
deps:
	@bash scripts/install-deps build test bench fuzz package

# The program alone. The developer tools and the benchmarks come with `make demo` and
# `make bench`, which configure the same build folder with them switched on.
build:
	@bash scripts/install-deps build
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKR2_TESTS=OFF -DKR2_BENCH=OFF -DKR2_TOOLS=OFF >/dev/null
	@cmake --build build -j $(JOBS)

# The program with the tools (kr2-emulator, fontbake, icongen) in build/.
build-tools:
	@bash scripts/install-deps build test
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKR2_TESTS=OFF -DKR2_BENCH=OFF -DKR2_TOOLS=ON >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	@if [ -x build/kr2-corvane ]; then build/kr2-corvane; else echo "kr2-corvane is not built yet: its entry point does not exist."; exit 1; fi

demo: build-tools
	@bash scripts/demo build

test:
	@bash scripts/install-deps build test
	@cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKR2_SANITIZE=ON -DKR2_BENCH=OFF >/dev/null
	@cmake --build build-test -j $(JOBS)
	@cd build-test && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The random fault campaign: N seeded schedules of the emulator's faults against the command
# line (SEED: the first schedule's seed, from the clock when empty; each schedule prints its
# own, which replays it with N=1). The build is the one of `make test`.
N ?= 500
SEED ?=
campaign:
	@bash scripts/install-deps build test
	@cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKR2_SANITIZE=ON -DKR2_BENCH=OFF >/dev/null
	@cmake --build build-test -j $(JOBS) --target kr2-emulator kr2-corvane device_test_kr2_fault_campaign
	@cd build-test && KR2_CAMPAIGN_RUNS=$(N) KR2_CAMPAIGN_SEED=$(SEED) \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		tests/device/device_test_kr2_fault_campaign

# Thread code under ThreadSanitizer (kept out of `make test` for time).
tsan:
	@bash scripts/install-deps build test
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKR2_TSAN=ON -DKR2_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -R 'log|work_queue|thread|kr2_flow'

bench:
	@bash scripts/install-deps build test bench
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKR2_TESTS=OFF -DKR2_BENCH=ON -DKR2_TOOLS=ON >/dev/null
	@cmake --build build -j $(JOBS)
	@bash scripts/run-bench build

fuzz:
	@bash scripts/install-deps build fuzz
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DKR2_FUZZ=ON -DKR2_TESTS=OFF -DKR2_BENCH=OFF -DKR2_TOOLS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

# The font blob: fontbake renders DejaVu Sans (fonts-dejavu-core) into assets/font.gz.
# The five window icons, drawn again into assets/icons/.
icons: build-tools
	@cmake --build build --target icongen -j $(JOBS)
	@build/tools/icons/icongen assets/icons

font: build-tools
	@cmake --build build --target fontbake -j $(JOBS)
	@build/tools/fontbake/fontbake /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf assets/font.gz

install: build
	@cmake --install build --prefix $(PREFIX)

deb: build
	@bash scripts/install-deps package
	@cd build && cpack -G DEB

clean:
	rm -rf build build-test build-tsan build-fuzz
