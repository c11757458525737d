#!/usr/bin/env bash
# Input and output latency of one gadget board on a real kernel USB stack in the test VM:
# raw libusb (the floor), hidapi and the plug-in (korvel.so under the host stand-in), in
# interleaved rounds in one guest run, the readers' order rotated every round. Writes
# bench/results/vm/ (CSV, summaries, each round's ratios in rounds.csv, CDF plots).
#
#   bench/run-vm-latency.sh [--build-dir DIR] [--plugin SO] [--rounds N] [--samples N]
#                           [--out DIR]
#
# --rounds (10) rounds of --samples (60) input samples per reader, and twice as many
# output samples.
# --plugin measures that korvel.so (an older build, say) instead of the build's own: it is
# copied into the build directory, which the guest sees, and named to the bench by
# KORVEL_BENCH_PLUGIN.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/i386
plugin=
rounds=10
samples=60
out=$repo/bench/results/vm
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build=$(realpath -m "$2"); shift 2 ;;
        --plugin) plugin=$(realpath "$2"); shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --samples) samples=$2; shift 2 ;;
        --out) out=$(realpath -m "$2"); shift 2 ;;
        *) echo "usage: $0 [--build-dir DIR] [--plugin SO] [--rounds N] [--samples N] [--out DIR]" >&2
           exit 2 ;;
    esac
done
if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$repo" && cmake --preset i386 -B "$build" >/dev/null)
fi
cmake --build "$build" --target bench_usb_latency korvel_usb_suite >/dev/null
rm -rf "$build/bench/results-vm"
# The guest runs a wrapper from the build directory, which it sees: the environment does
# not cross into the VM.
mkdir -p "$build/bench/vm-run"
program=$build/bench/vm-run/bench_usb_latency
other=
if [ -n "$plugin" ]; then
    cp "$plugin" "$build/bench/vm-run/korvel.so"
    other="KORVEL_BENCH_PLUGIN=$build/bench/vm-run/korvel.so "
fi
printf '#!/bin/sh\n%sKORVEL_BENCH_ROUNDS=%s KORVEL_BENCH_SAMPLES=%s exec %s "$@"\n' \
    "$other" "$rounds" "$samples" "$build/bench/bench_usb_latency" >"$program"
chmod +x "$program"
"$repo/vm/run-usb-tests.sh" --build-dir "$build" --no-build --timeout $((600 + rounds * samples * 8)) \
    --run "$program"
mkdir -p "$out"
rm -f "$out"/*.csv "$out"/*.png
cp "$build"/bench/results-vm/*.csv "$out/"
for kind in input output; do
    data=$out/samples.csv
    prefix=$out/cdf-
    if [ "$kind" = output ]; then
        data=$out/samples-output.csv
        prefix=$out/cdf-output-
    fi
    for reader in floor hidapi plugin; do
        awk -F, -v r="$reader" '$1 == r { print $2 }' "$data" | sort -g |
            awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; i++) print v[i] "," i / NR }' \
            >"$prefix$reader.csv"
    done
    # Relative names: run in the output directory, nothing of this machine's paths is kept.
    (cd "$out" && gnuplot <<GP
set terminal pngcairo size 800,500
set datafile separator ','
set output 'cdf-$kind.png'
set title '$kind latency in the VM, one gadget board (CDF)'
set xlabel 'ms'
set ylabel 'fraction of samples'
set key bottom right
set grid
plot '$(basename "$prefix")floor.csv' using 1:2 with steps title 'raw libusb (floor)', \
     '$(basename "$prefix")hidapi.csv' using 1:2 with steps title 'hidapi', \
     '$(basename "$prefix")plugin.csv' using 1:2 with steps title 'korvel.so'
GP
    )
done
echo "results in $out"
