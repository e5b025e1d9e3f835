# Thin wrapper over the CMake presets; every target configures and builds
# what it needs, so each works on a fresh clone.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test asan tsan release package demo bench fuzz clean

all: build

# Missing Debian packages are installed first (as root), so that `make demo`
# and `make test` work on a fresh machine.
deps:
	@bash .ci/deps

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

test: build
	ctest --preset dev -j $(JOBS)

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target threaded_tests
	ctest --preset tsan -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The three Debian packages, from the release build, in build/release.
package: release
	cd build/release && cpack -G DEB

# The build's own output goes to build/demo-build.log (shown in full when it
# fails); what the newcomer sees are the demo's steps.
demo:
	@bash cmake/quiet_run.sh $(CURDIR)/build/demo-build.log "Building tech-cli" $(MAKE) --no-print-directory build
	@bash examples/demo.sh build/dev

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bash bench/run.sh build/bench

fuzz: deps
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -L fuzz -j $(JOBS)

clean:
	rm -rf build
