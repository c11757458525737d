#!/usr/bin/env bash
# Regenerates every figure and plot that bench/README.md shows, into bench/results/:
#   plugin/  bench_plugin_latency at 1, 10 and 32 boards in one process (latency CDFs, idle
#            cost, lossless rate, Close + Unload);
#   alloc.txt  bench_api_thread_alloc at 1, 10 and 32 boards, a fresh process each, with
#            the host's default malloc settings (allocations per input event, address space
#            per board);
#   status.txt  bench_status_document at 1, 10 and 32 extended and PoE boards, a fresh
#            process each (allocations and time per status report document);
#   release.txt, device.txt, holder.txt  bench_release_latency, bench_device_latency and
#            bench_holder_search;
#   flood.txt  bench_flood_cpu 30: one board flooding 10,000 unasked reports a second (CPU
#            and resident size);
#   cost.txt  bench/run-cost.sh: instructions per Write, input report and idle poll
#            (callgrind; left out when valgrind is missing);
#   vm/      bench/run-vm-latency.sh: interleaved rounds in the test VM (left out with
#            --no-vm);
#   alloc-usb.txt  bench_api_thread_alloc_usb in the test VM: the real korvel.so with 1 and
#            10 gadget boards (heap calls of the API threads, address space per board) and
#            hid_write submitted by the event thread or the writer (left out with --no-vm);
#   plugin-before/, status-before.txt, alloc-before.txt, cost-before.txt  with --before REV,
#            the same in-process benchmark, status documents, allocations and counts of REV's
#            korvel-sim.so (built from `git archive REV` under the build directory).
# Every run is stamped in bench/results/STAMP (date, commit, machine, cores, load average
# before and after); run.txt has everything the benchmarks printed. The files name no path
# of this machine.
#
#   bench/run-all.sh [--build-dir DIR] [--no-vm] [--rounds N] [--samples N] [--before REV]
#                    [--only-before]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/i386
vm=1
rounds=10
samples=60
before=
only_before=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build=$(realpath -m "$2"); shift 2 ;;
        --no-vm) vm=0; shift ;;
        --rounds) rounds=$2; shift 2 ;;
        --samples) samples=$2; shift 2 ;;
        --before) before=$2; shift 2 ;;
        --only-before) only_before=1; shift ;;
        *) echo "usage: $0 [--build-dir DIR] [--no-vm] [--rounds N] [--samples N] [--before REV]" \
               "[--only-before]" >&2
           exit 2 ;;
    esac
done
if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$repo" && cmake --preset i386 -B "$build" >/dev/null)
fi
cmake --build "$build" --target bench_plugin_latency bench_api_thread_alloc bench_release_latency \
    bench_device_latency bench_holder_search bench_status_document bench_flood_cpu >/dev/null
results=$repo/bench/results
mkdir -p "$results"
run=$results/run.txt
stamp() {
    local commit
    commit=$(git -C "$repo" rev-parse --short HEAD)
    if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
        commit="$commit (with uncommitted changes)"
    fi
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "commit: $commit"
    echo "machine: $(uname -sm), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
    echo "cores: $(nproc --all), this run on CPUs $(sed -n 's/^Cpus_allowed_list:\s*//p' /proc/self/status)"
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
}
section() {
    printf '\n== %s\n' "$1" | tee -a "$run"
}

# What the benchmarks print, without this machine's paths.
relative() {
    sed "s|$repo/||g"
}

# The same in-process benchmark of an earlier tree's plug-in, for a before and after.
measure_before() {
    local src=$build/before-src other=$build/before-build
    rm -rf "$src" && mkdir -p "$src"
    git -C "$repo" archive "$before" | tar -x -C "$src"
    (cd "$src" && cmake --preset i386 -B "$other" >/dev/null && cmake --build "$other" \
        --target korvel-sim >/dev/null)
    section "before: bench_plugin_latency --boards 1,10,32 of $(git -C "$repo" rev-parse --short "$before")'s korvel-sim.so"
    rm -rf "$results/plugin-before"
    (cd "$repo" && "$build/bench/bench_plugin_latency" --boards 1,10,32 \
        --plugin "$other/src/host/korvel-sim.so" --out "$results/plugin-before") 2>&1 |
        grep -v '^plug-in \|^results in ' | relative | tee -a "$run"
    section "before: bench_status_document of $(git -C "$repo" rev-parse --short "$before")'s korvel-sim.so"
    : >"$results/status-before.txt"
    for model in extended poe; do
        for n in 1 10 32; do
            "$build/bench/bench_status_document" --boards "$n" --model "$model" \
                --plugin "$other/src/host/korvel-sim.so" 2>&1 | relative |
                tee -a "$results/status-before.txt"
        done
    done
    tee -a "$run" <"$results/status-before.txt" >/dev/null
    section "before: bench_api_thread_alloc of $(git -C "$repo" rev-parse --short "$before")'s korvel-sim.so"
    : >"$results/alloc-before.txt"
    for n in 1 10 32; do
        "$build/bench/bench_api_thread_alloc" --boards "$n" --events 200 \
            --plugin "$other/src/host/korvel-sim.so" 2>&1 | relative |
            tee -a "$results/alloc-before.txt"
    done
    tee -a "$run" <"$results/alloc-before.txt" >/dev/null
    if command -v valgrind >/dev/null; then
        section "before: bench/run-cost.sh of $(git -C "$repo" rev-parse --short "$before")'s korvel-sim.so"
        "$repo/bench/run-cost.sh" --build-dir "$build" --plugin "$other/src/host/korvel-sim.so" \
            2>&1 | relative | tee "$results/cost-before.txt" | tee -a "$run"
    fi
}

if [ "$only_before" = 1 ]; then
    run=$results/run-before.txt
    stamp | tee "$run"
    measure_before
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$run"
    exit 0
fi

# Taken before STAMP is rewritten, or the rewrite would count as an uncommitted change.
stamped=$(stamp)
echo "$stamped" >"$results/STAMP"
echo "$stamped" | tee "$run"

section "in-process: bench_plugin_latency --boards 1,10,32 --idle 10"
rm -rf "$results/plugin"
(cd "$repo" && "$build/bench/bench_plugin_latency" --boards 1,10,32 --idle 10 \
    --out "$results/plugin") 2>&1 |
    grep -v '^plug-in \|^results in ' | relative | tee -a "$run"

section "allocations and address space: bench_api_thread_alloc, a fresh process per count"
: >"$results/alloc.txt"
for n in 1 10 32; do
    "$build/bench/bench_api_thread_alloc" --boards "$n" --events 200 2>&1 | relative |
        tee -a "$results/alloc.txt"
done
tee -a "$run" <"$results/alloc.txt" >/dev/null

section "status documents: bench_status_document, a fresh process per count and model"
: >"$results/status.txt"
for model in extended poe; do
    for n in 1 10 32; do
        "$build/bench/bench_status_document" --boards "$n" --model "$model" 2>&1 | relative |
            tee -a "$results/status.txt"
    done
done
tee -a "$run" <"$results/status.txt" >/dev/null

section "release: bench_release_latency"
"$build/bench/bench_release_latency" 2>&1 | relative >"$results/release.txt"
tee -a "$run" <"$results/release.txt"

section "device: bench_device_latency"
"$build/bench/bench_device_latency" 2>&1 | relative >"$results/device.txt"
tee -a "$run" <"$results/device.txt"

section "holder search: bench_holder_search"
"$build/bench/bench_holder_search" 2>&1 | relative >"$results/holder.txt"
tee -a "$run" <"$results/holder.txt"

section "flood: bench_flood_cpu 30"
"$build/bench/bench_flood_cpu" 30 2>&1 | relative >"$results/flood.txt"
tee -a "$run" <"$results/flood.txt"

if command -v valgrind >/dev/null; then
    section "instructions per operation: bench/run-cost.sh (callgrind)"
    "$repo/bench/run-cost.sh" --build-dir "$build" 2>&1 | relative >"$results/cost.txt"
    tee -a "$run" <"$results/cost.txt"
fi

if [ "$vm" = 1 ]; then
    section "VM: bench_api_thread_alloc_usb (vm/run-usb-tests.sh --run)"
    cmake --build "$build" --target bench_api_thread_alloc_usb korvel_usb_suite >/dev/null
    "$repo/vm/run-usb-tests.sh" --build-dir "$build" --no-build \
        --run "$build/bench/bench_api_thread_alloc_usb" 2>&1 |
        grep -E '^(real korvel|  |hid_write)' | relative | tee "$results/alloc-usb.txt" |
        tee -a "$run"
    section "VM: bench/run-vm-latency.sh --rounds $rounds --samples $samples"
    "$repo/bench/run-vm-latency.sh" --build-dir "$build" --rounds "$rounds" --samples "$samples" \
        --out "$results/vm" 2>&1 | grep -E '^(round |over |  |input latency|output latency)' |
        relative | tee -a "$run"
fi

if [ -n "$before" ]; then
    measure_before
fi

{
    echo "finished: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee -a "$results/STAMP" "$run"
# Nothing of this machine's paths in what is kept.
if grep -rl "$repo" "$results" >/dev/null 2>&1; then
    echo "warning: a result names $repo:" >&2
    grep -rl "$repo" "$results" >&2
fi
