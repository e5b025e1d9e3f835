# Thin wrapper over the CMake presets; every target configures and builds
# what it needs, so each works on a fresh clone.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The build's own make runs are not announced ("Entering directory ...").
MAKEFLAGS += --no-print-directory
# Builds with the output in a log and the percentage shown (cmake/quiet_run.sh).
QUIET = bash cmake/quiet_run.sh

.PHONY: all deps build test asan tsan release package demo fleet-demo bench fuzz clean

all: build

# Missing Debian packages are installed first (as root), so that `make demo`
# and `make test` work on a fresh machine.
deps:
	@bash .ci/deps

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# The build goes to build/test-build.log (shown in full when it fails);
# what one sees is its progress, then the test runner's output and its
# summary.
test: deps
	@$(QUIET) $(CURDIR)/build/test-build.log "Building tech-cli and its tests" \
	  sh -c 'cmake --preset dev && cmake --build --preset dev -j $(JOBS)'
	@ctest --preset dev -j $(JOBS) --no-label-summary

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

# The three Debian packages, from the release build, in build/release:
# only what they hold is built.
package: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target tech_cli_packaged
	cd build/release && cpack -G DEB

# Only the four programs the demo runs are built (in the dev tree, which
# `make test` goes on with); the build's own output goes to
# build/demo-build.log (shown in full when it fails); what the newcomer
# sees is its progress and the demo's steps.
DEMO_TARGETS = techsh tech-collector tech-reg tech-bundle
demo: deps
	@$(QUIET) $(CURDIR)/build/demo-build.log "Building the demo's programs" \
	  sh -c 'cmake --preset dev && cmake --build --preset dev -j $(JOBS) --target $(DEMO_TARGETS)'
	@bash examples/demo.sh build/dev

# The fleet playbook against four devices in network namespaces on this
# machine (root): prints the fleet's table; the bundles and the index stay
# in build/fleet-demo.
fleet-demo:
	@bash cmake/quiet_run.sh $(CURDIR)/build/demo-build.log "Building tech-cli" $(MAKE) --no-print-directory build
	@python3 examples/fleet/demo.py --source $(CURDIR) --tree $(CURDIR)/build/dev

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
