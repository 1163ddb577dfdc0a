#!/usr/bin/env bash
# Builds the benchmarks in Release in build/bench and runs each of them.
# Arguments go to every benchmark binary (e.g. --benchmark_filter=LogMessage).
# Needs the Debian package libbenchmark-dev.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B build/bench "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DMALVIK_BUILD_BENCHMARKS=ON -DMALVIK_BUILD_TESTS=OFF -DMALVIK_SANITIZE=
targets=()
for source in bench/bench_*.cpp; do targets+=("malvik_$(basename "$source" .cpp)"); done
cmake --build build/bench -j"$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"
for target in "${targets[@]}"; do
    echo "==== $target"
    "build/bench/bench/$target" "$@"
done
# The cycle benchmark: the PLC against a bare periodic loop, bare copies and a
# bare semaphore, all in the same run (Linux). MALVIK_CYCLE_BENCH_ARGS gives
# it options, e.g. "--cpu 3" or "--seconds 30".
if cmake --build build/bench --target malvik_cycle_bench >/dev/null 2>&1; then
    echo "==== malvik_cycle_bench"
    # shellcheck disable=SC2086
    build/bench/bench/malvik_cycle_bench ${MALVIK_CYCLE_BENCH_ARGS:-}
fi
# The cycle's debug and retain work with tables of 40, 1,000 and 10,000 rows,
# hot and with cold caches, against bare copies in the same run (Linux).
if cmake --build build/bench --target malvik_table_bench >/dev/null 2>&1; then
    echo "==== malvik_table_bench"
    build/bench/bench/malvik_table_bench
fi
# malvik-sim against a bare __run loop (Linux).
# On examples/conveyor.st built for simulation when malvik-stc is there, else
# on the built-in program.
if cmake --build build/bench --target malvik_sim_bench >/dev/null 2>&1; then
    echo "==== malvik_sim_bench"
    sim_library=()
    if cmake --build build/bench --target malvik-stc malvik_runtime_sim malvik_runtime_headers >/dev/null 2>&1 \
        && build/bench/malvik-stc build --sim examples/conveyor.st -o build/bench/conveyor-sim >/dev/null; then
        sim_library=(build/bench/conveyor-sim/libmalvik-sim.so)
    fi
    build/bench/bench/malvik_sim_bench "${sim_library[@]}"
fi
# Program swap downtime (Linux).
if cmake --build build/bench --target malvik_swap_bench >/dev/null 2>&1; then
    echo "==== malvik_swap_bench"
    build/bench/bench/malvik_swap_bench
fi
# The first second under --realtime --cpu N against a bare periodic thread
# (Linux, root or CAP_SYS_NICE and CAP_IPC_LOCK): on a 1 ms copy of
# examples/vornak1.st when malvik-stc is there, else on the built-in program.
# MALVIK_START_BENCH_ARGS gives it options, e.g. "--cpu 3 --runs 30".
if cmake --build build/bench --target malvik_start_bench >/dev/null 2>&1; then
    echo "==== malvik_start_bench"
    start_library=()
    if cmake --build build/bench --target malvik-stc malvik_runtime malvik_runtime_headers >/dev/null 2>&1 \
        && sed 's/T#20ms/T#1ms/' examples/vornak1.st > build/bench/vornak1-1ms.st \
        && build/bench/malvik-stc build build/bench/vornak1-1ms.st -o build/bench/vornak1-1ms >/dev/null; then
        start_library=(--lib build/bench/vornak1-1ms/libmalvik.so)
    fi
    # shellcheck disable=SC2086
    build/bench/bench/malvik_start_bench "${start_library[@]}" ${MALVIK_START_BENCH_ARGS:-}
fi
# The Structured Text compiler: compiled programs, check and build times,
# each against a reference in the same run (Linux).
if cmake --build build/bench --target malvik_stc_bench >/dev/null 2>&1; then
    echo "==== malvik_stc_bench"
    build/bench/bench/malvik_stc_bench
fi
# The Modbus TCP benchmark (needs libmodbus-dev; builds malvik-host too).
if cmake --build build/bench --target malvik_modbus_bench >/dev/null 2>&1; then
    echo "==== malvik_modbus_bench"
    build/bench/bench/malvik_modbus_bench
else
    echo "==== malvik_modbus_bench: not built (libmodbus-dev missing?)"
fi
# The web interface benchmark (needs libcpp-httplib-dev and libjs-chart.js;
# builds malvik-host too). MALVIK_WEB_BENCH_ARGS gives it options, e.g. "--seconds 30".
if cmake --build build/bench --target malvik_web_bench >/dev/null 2>&1; then
    echo "==== malvik_web_bench"
    # shellcheck disable=SC2086
    build/bench/bench/malvik_web_bench ${MALVIK_WEB_BENCH_ARGS:-}
else
    echo "==== malvik_web_bench: not built (libcpp-httplib-dev or libjs-chart.js missing?)"
fi
