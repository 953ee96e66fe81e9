# The two set-up commands of a fresh machine:
#   make run   installs what is missing, builds and runs the agent's main job
#              against local test doubles (scripts/run-local; HOLD=1 keeps the
#              agent running, KEEP=1 keeps its folder); RUN_ARGS="version"
#              runs the binary with those arguments instead
#   make test  installs what is missing, builds and passes every test
# make test-sanitize runs the same tests under ASan and UBSan (clang).
# make test-tsan runs the test programs of the concurrency-heavy folders under
# ThreadSanitizer (clang), in a tree of its own; CI does not run it
# (docs/build.md).
# make fuzz builds the fuzz targets in that tree and runs each for FUZZ_SECONDS.
# make bench builds the benchmark programs (no other target does) and runs
# them; make check-bench only compiles and links them, in the sanitized tree.

BUILD      ?= build/release
ASAN_BUILD ?= build/sanitize
TSAN_BUILD ?= build/tsan
FUZZ_SECONDS ?= 15
JOBS       ?= $(shell nproc)
# Test cases spend much of their time waiting on a software TPM, a double or
# a timer: with fewer than six at once a small machine's cores stand idle
# (two cores: a sixth of the cases took 85 s at two at once, 59 s at six).
# From six cores on, one case per core keeps them busy.
TEST_JOBS  ?= $(shell j=$(JOBS); echo $$(( j < 6 ? 6 : j )))
CMAKE_ARGS ?=
RUN_ARGS   ?=

.PHONY: all deps build run test build-sanitize test-sanitize build-tsan test-tsan check-bench build-fuzz fuzz bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DKLEV_WERROR=ON $(CMAKE_ARGS)
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The run's own settings reach the script through the environment.
export HOLD KEEP READY_SECONDS

# The agent alone: scripts/run-local needs nothing else that is built.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target klev-agent
ifeq ($(strip $(RUN_ARGS)),)
	scripts/run-local $(BUILD)/src/main/klev-agent
else
	$(BUILD)/src/main/klev-agent $(RUN_ARGS)
endif

# A test run leaves the machine's own folders as it found them: they are
# listed before and compared after (scripts/machine-state), and test
# accounts that a killed run left are removed first.
define run_ctest
	@scripts/machine-state clean-users
	@scripts/machine-state snapshot $(1)/machine-state.before
	$(2) ctest --test-dir $(1) -j $(TEST_JOBS) --output-on-failure --no-tests=error
	@scripts/machine-state check $(1)/machine-state.before
endef

test: build
	$(call run_ctest,$(BUILD),)

# clang's tree: the tests under the sanitizers, and the fuzz targets beside
# them (the libraries carry the fuzzer's coverage as well, so they compile
# once for both).
$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKLEV_WERROR=ON -DKLEV_SANITIZE=ON -DKLEV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)

build-sanitize: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:handle_sigill=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp

test-sanitize: build-sanitize
	$(call run_ctest,$(ASAN_BUILD),$(SANITIZE_ENV))

# The race-checking tree: the programs whose code runs many threads at once
# (agent core, IPC, connection and reload servers, PKCS#11, SSH agent, log
# store, base's tasks and channels, user sessions), the agent they start, and
# the hostile-user suite, which runs that agent under attacks from many
# threads and processes at once; and the canaries, races of our own that
# the checker must report through the suppressions (testing/racecheck).
TSAN_PROGRAMS = klev-agent base_test memslog_tests internal_connserve_test \
  internal_ipcsrv_test internal_ipcsrv_users_e2e_test internal_reloadsrv_test \
  p11kit_tests pkg_pkcs11server_test pkg_ssh_test pkg_agent_tests \
  internal_platform_usersession_test testing_hostile_test testing_racecheck_test

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKLEV_WERROR=ON -DKLEV_TSAN=ON -DKLEV_STATIC_GRPC=OFF -DKLEV_BENCHMARKS=OFF \
	  -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)

build-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_PROGRAMS)


# Every program of the tree carries its settings (a race fails its test
# case, with the report in its output) and scripts/tsan.supp
# (cmake/tsan/defaults.cc.in). The programs that were not built here are
# listed as NOT_BUILT: left out.
test-tsan: build-tsan
	@scripts/machine-state clean-users
	@scripts/machine-state snapshot $(TSAN_BUILD)/machine-state.before
	ctest --test-dir $(TSAN_BUILD) -j $(TEST_JOBS) --output-on-failure -E '_NOT_BUILT$$'
	@scripts/machine-state check $(TSAN_BUILD)/machine-state.before

# The benchmark programs, compiled and linked where that costs least (the
# sanitized tree is unoptimised and has every library they use), not run:
# CI's guard against their rotting, since no test builds them.
check-bench: build-sanitize
	@cmake -S . -B $(ASAN_BUILD) -DKLEV_BENCHMARKS=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target klev_bench_all

# The fuzz targets are the sanitized tree's; each runs with a fixed seed.
build-fuzz: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) -t klev_fuzz_all

fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz $(ASAN_BUILD)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target klev_bench_all
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build compile_commands.json
