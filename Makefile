# The only entry points a user needs: make run, make test, make bench.
BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: test run build bench deps configure fuzz clean

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Builds garvik and starts it (port 8790); options go through ARGS, e.g. make run ARGS="--port 9000".
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target garvik
	exec $(BUILD)/garvik $(ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

configure: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) $(GENERATOR_FLAGS)

deps:
	@scripts/deps.sh

# Builds the benchmark programs and prints their tables. engine_bench runs whole jobs (200 panoramas at zoom 3, with
# 4 and 16 workers, at 0 and 20 ms added latency by default), sets them against the CPU-bound limit and the tile
# limit's bound, times the name claims a job makes per panorama, and shows RSS across 20 consecutive jobs;
# GARVIK_BENCH_PANORAMAS, GARVIK_BENCH_ZOOM, GARVIK_BENCH_WORKERS and GARVIK_BENCH_LATENCY_MS (lists such as 0,20)
# change that.
# distributed_jobs_bench.mjs has garvik create a job of GARVIK_BENCH_TASKS ids (default 200,000; 1,000,000 is the size
# to hold) on the controller service, which then leases, takes results and cancels it; it fails when /health takes over
# 250 ms while the job is created or runs, when garvik or the controller peaks at 1 GB or grows by over 800 bytes an id,
# or when the database grows by over 200 bytes a task; then it reruns as many present panoramas on workers and locally
# with garvik-tui, and fails when the rerun on workers takes over twice as long (GARVIK_BENCH_RERUN, default the same);
# the rerun runs again, both ways, with busy loops on half the processors and a steady disk writer
# (GARVIK_BENCH_LOAD_LOOPS, GARVIK_BENCH_LOAD_WRITE_MBS; GARVIK_BENCH_LOADED=0 leaves it out), held to the same bounds,
# and both figures are printed.
# distributed_download_bench.mjs downloads the same panoramas in a local job and through the controller and two
# workers, and prints the ratio (GARVIK_BENCH_DISTRIBUTED_PANORAMAS, default 400; GARVIK_BENCH_ZOOM).
# controller_stress_bench.mjs sends the controller 10,000-corner area requests, a flood of accepted 10,000-corner
# outlines from several peers (hosts of a network namespace it makes when run as root, else loopback addresses) until
# the area queue refuses them, and 1,100 silent connections while it times /health, and fails when an answer takes 100
# ms or more, the flood is never refused or the database outgrows the queue's bound (GARVIK_BENCH_POLYGON_ROUNDS,
# GARVIK_BENCH_AREA_PEERS, GARVIK_BENCH_IDLE_CONNECTIONS). The crash run kills the controller 250 times at a result's
# commit, just after a result and in the middle of an upload, and checks that the manifest holds one row per panorama
# and no .part file.
# scale_bench runs garvik-tui on jobs of 50,000 and 200,000 ids, each then again over its full folder, and fails when
# peak memory passes 300 MB at 200,000 ids or 800 bytes for each further id, or time grows over 15 % beyond linear
# (build/bench/scale_bench --million adds 1,000,000 ids, at most 1 GB; GARVIK_BENCH_SCALE_IDS=2000,8000 for a look).
# manifest_bench.mjs runs jobs into folders whose manifest is large and fails when /health takes over 250 ms while 20
# panoramas take over names in a 200,000-row manifest, when the index of those rows holds 64 MB or more, or when 500
# takeovers over 50,000 rows take over twice the time of the same job without takeovers
# (GARVIK_BENCH_MANIFEST_ROWS, GARVIK_BENCH_TAKEOVER_ROWS).
BENCHES = image_bench fetch_bench engine_bench dataset_bench verify_bench scale_bench
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(BENCHES) garvik_service_runtime garvik garvik-worker fake-streetview \
	    fake-proxy
	@for b in $(BENCHES); do $(BUILD)/bench/$$b || exit 1; done
	node bench/distributed_jobs_bench.mjs $(BUILD)
	node bench/distributed_download_bench.mjs $(BUILD)
	node bench/controller_stress_bench.mjs
	node bench/manifest_bench.mjs
	cd service-runtime && GARVIK_CRASH_ROUNDS=250 GARVIK_TEST_SERVICE_SCRIPT=$(abspath $(BUILD))/service-runtime/server.js \
	    node --test test/crash-recovery.test.js

# Coverage-guided fuzzing of the JSON reader and the job configuration reader (needs clang-16).
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/deps.sh fuzz
	@test -f build-fuzz/build.ninja || CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGARVIK_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target json_text_fuzz job_config_fuzz
	mkdir -p build-fuzz/corpus/json_text build-fuzz/corpus/job_config
	build-fuzz/fuzz/json_text_fuzz -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/json_text fuzz/seeds
	build-fuzz/fuzz/job_config_fuzz -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus/job_config fuzz/seeds

clean:
	rm -rf $(BUILD) build-fuzz
