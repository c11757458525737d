#!/usr/bin/env bash
# Regenerates every figure and plot that bench/README.md shows, into bench/results/:
#   plugin/  bench_plugin_latency at 1, 10 and 32 boards in one process (latency CDFs, idle
#            cost, lossless rate, Close + Unload);
#   alloc.txt  bench_api_thread_alloc at 1, 10 and 32 boards, a fresh process each, with
#            the host's default malloc settings (allocations per input event, address space
#            per board);
#   release.txt, device.txt  bench_release_latency and bench_device_latency;
#   vm/      bench/run-vm-latency.sh: interleaved rounds in the test VM (left out with
#            --no-vm).
# Every run is stamped in bench/results/STAMP (date, commit, machine, cores, load average
# before and after); run.txt has everything the benchmarks printed. The files name no path
# of this machine.
#
#   bench/run-all.sh [--build-dir DIR] [--no-vm] [--rounds N] [--samples N]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/i386
vm=1
rounds=10
samples=60
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build=$(realpath -m "$2"); shift 2 ;;
        --no-vm) vm=0; shift ;;
        --rounds) rounds=$2; shift 2 ;;
        --samples) samples=$2; shift 2 ;;
        *) echo "usage: $0 [--build-dir DIR] [--no-vm] [--rounds N] [--samples N]" >&2; exit 2 ;;
    esac
done
if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$repo" && cmake --preset i386 -B "$build" >/dev/null)
fi
cmake --build "$build" --target bench_plugin_latency bench_api_thread_alloc bench_release_latency \
    bench_device_latency >/dev/null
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
    echo "cores: $(nproc)"
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
}
stamp >"$results/STAMP"
cat "$results/STAMP" | tee "$run"

section() {
    printf '\n== %s\n' "$1" | tee -a "$run"
}

section "in-process: bench_plugin_latency --boards 1,10,32"
rm -rf "$results/plugin"
(cd "$repo" && "$build/bench/bench_plugin_latency" --boards 1,10,32 --out "$results/plugin") 2>&1 |
    grep -v '^plug-in \|^results in ' | tee -a "$run"

section "allocations and address space: bench_api_thread_alloc, a fresh process per count"
: >"$results/alloc.txt"
for n in 1 10 32; do
    "$build/bench/bench_api_thread_alloc" --boards "$n" --events 200 2>&1 | tee -a "$results/alloc.txt"
done
tee -a "$run" <"$results/alloc.txt" >/dev/null

section "release: bench_release_latency"
"$build/bench/bench_release_latency" 2>&1 | grep -v '^plug-in ' | tee "$results/release.txt" >>"$run"
cat "$results/release.txt"

section "device: bench_device_latency"
"$build/bench/bench_device_latency" 2>&1 | tee "$results/device.txt" >>"$run"
cat "$results/device.txt"

if [ "$vm" = 1 ]; then
    section "VM: bench/run-vm-latency.sh --rounds $rounds --samples $samples"
    "$repo/bench/run-vm-latency.sh" --build-dir "$build" --rounds "$rounds" --samples "$samples" \
        --out "$results/vm" 2>&1 | grep -E '^(round |over |  |input latency|output latency)' |
        tee -a "$run"
fi

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/STAMP" "$run"
# Nothing of this machine's paths in what is kept.
if grep -rl "$repo" "$results" >/dev/null 2>&1; then
    echo "warning: a result names $repo:" >&2
    grep -rl "$repo" "$results" >&2
fi
