# KR2 Corvane — see README.md. Every target first makes sure the Debian packages are there.
.PHONY: deps build run demo test tsan bench fuzz font icons install deb clean

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKR2_TESTS=OFF >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	@if [ -x build/kr2-corvane ]; then build/kr2-corvane; else echo "kr2-corvane is not built yet: its entry point does not exist."; exit 1; fi

demo: build
	@bash scripts/demo build

test: deps
	@cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKR2_SANITIZE=ON -DKR2_BENCH=OFF >/dev/null
	@cmake --build build-test -j $(JOBS)
	@cd build-test && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# Thread code under ThreadSanitizer (kept out of `make test` for time).
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKR2_TSAN=ON -DKR2_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -R 'log|work_queue|thread|kr2_flow'

bench: build
	@bash scripts/run-bench build

fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DKR2_FUZZ=ON -DKR2_TESTS=OFF -DKR2_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

# The font blob: fontbake renders DejaVu Sans (fonts-dejavu-core) into assets/font.gz.
# The five window icons, drawn again into assets/icons/.
icons: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKR2_TESTS=OFF >/dev/null
	@cmake --build build --target icongen -j $(JOBS)
	@build/tools/icons/icongen assets/icons

font: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKR2_TESTS=OFF >/dev/null
	@cmake --build build --target fontbake -j $(JOBS)
	@build/tools/fontbake/fontbake /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf assets/font.gz

install: build
	@cmake --install build --prefix $(PREFIX)

deb: build
	@cd build && cpack -G DEB

clean:
	rm -rf build build-test build-tsan build-fuzz
