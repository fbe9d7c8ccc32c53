# The commands a newcomer needs. Everything else is plain CMake + Ninja.
JOBS ?= $(shell nproc)

.PHONY: demo deps build test test-agents bench fuzz format clean

# The runner at work on two cards, with a local platform, repository, forge and agent;
# DEMO_MODE=loop make demo runs loop mode on the demo board instead.
demo: build
	@scripts/demo.sh

# The Debian packages, and the MCP TypeScript SDK (npm, pinned) that the loop-mode probe's
# tests run a server with; without npm those tests report themselves skipped.
deps:
	@scripts/install-deps.sh
	@scripts/install-mcp-sdk.sh build-asan || \
		echo "== MCP SDK probe tests will be SKIPPED: @modelcontextprotocol/sdk is not installed"

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

# Sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer) and every test.
test: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
		-DHARBINET_SANITIZE=ON -DHARBINET_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@scripts/install-agents.sh build-asan || \
		echo "== agent tests (tests/agents) of a real program that is not installed will be SKIPPED"
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The real coding-agent programs (installed with npm at pinned versions into
# build-asan/agents) against a scripted model service.
test-agents: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
		-DHARBINET_SANITIZE=ON -DHARBINET_BENCH=OFF >/dev/null
	@cmake --build build-asan --target agents_tests -j $(JOBS)
	@scripts/install-agents.sh build-asan
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		build-asan/tests/agents/agents_tests

bench: build
	@for b in build/bench/bench_*; do echo "== $$b"; "$$b" --benchmark_min_time=0.2 || exit 1; done
	@bench/idle.sh build

# libFuzzer targets (clang 16 from Debian) for the template engine and the agent envelope
# decoder, each run for FUZZ_SECONDS. New inputs collect in build-fuzz/corpus-*; a crash
# leaves its input as build-fuzz/crash-* and stops the run.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps.sh clang-16 libclang-rt-16-dev
	@cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@sym=$$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true); \
	for t in template envelope; do \
		echo "== fuzz_$$t for $(FUZZ_SECONDS)s"; mkdir -p build-fuzz/corpus-$$t; \
		ASAN_SYMBOLIZER_PATH=$$sym build-fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
			-print_final_stats=1 -dict=fuzz/$$t.dict -artifact_prefix=build-fuzz/ \
			build-fuzz/corpus-$$t fuzz/corpus/$$t || exit 1; \
	done

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-fuzz
