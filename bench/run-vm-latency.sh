#!/usr/bin/env bash
# Input and output latency of one gadget board on a real kernel USB stack in the test VM:
# raw libusb (the floor), hidapi and the plug-in (korvel.so under the host stand-in), one
# after another in one guest run. Writes bench/results/vm/ (CSV, summaries, CDF plots).
#
#   bench/run-vm-latency.sh [--build-dir DIR] [--plugin SO]
#
# --plugin measures that korvel.so (an older build, say) instead of the build's own: it is
# copied into the build directory, which the guest sees, and named to the bench by
# KORVEL_BENCH_PLUGIN.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/i386
plugin=
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build=$(realpath -m "$2"); shift 2 ;;
        --plugin) plugin=$(realpath "$2"); shift 2 ;;
        *) echo "usage: $0 [--build-dir DIR] [--plugin SO]" >&2; exit 2 ;;
    esac
done
if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$repo" && cmake --preset i386 -B "$build" >/dev/null)
fi
cmake --build "$build" --target bench_usb_latency korvel_usb_suite >/dev/null
rm -rf "$build/bench/results-vm"
program=$build/bench/bench_usb_latency
if [ -n "$plugin" ]; then
    mkdir -p "$build/bench/other-plugin"
    cp "$plugin" "$build/bench/other-plugin/korvel.so"
    program=$build/bench/other-plugin/bench_usb_latency
    printf '#!/bin/sh\nKORVEL_BENCH_PLUGIN=%s exec %s "$@"\n' \
        "$build/bench/other-plugin/korvel.so" "$build/bench/bench_usb_latency" >"$program"
    chmod +x "$program"
fi
"$repo/vm/run-usb-tests.sh" --build-dir "$build" --no-build --timeout 1500 --run "$program"
out=$repo/bench/results/vm
mkdir -p "$out"
cp "$build"/bench/results-vm/samples*.csv "$build"/bench/results-vm/summary*.csv "$out/"
for kind in input output; do
    samples=$out/samples.csv
    prefix=$out/cdf-
    if [ "$kind" = output ]; then
        samples=$out/samples-output.csv
        prefix=$out/cdf-output-
    fi
    for reader in floor hidapi plugin; do
        awk -F, -v r="$reader" '$1 == r { print $2 }' "$samples" | sort -g |
            awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; i++) print v[i] "," i / NR }' \
            >"$prefix$reader.csv"
    done
    gnuplot <<GP
set terminal pngcairo size 800,500
set datafile separator ','
set output '$out/cdf-$kind.png'
set title '$kind latency in the VM, one gadget board (CDF)'
set xlabel 'ms'
set ylabel 'fraction of samples'
set key bottom right
set grid
plot '${prefix}floor.csv' using 1:2 with steps title 'raw libusb (floor)', \
     '${prefix}hidapi.csv' using 1:2 with steps title 'hidapi', \
     '${prefix}plugin.csv' using 1:2 with steps title 'korvel.so'
GP
done
echo "results in $out"
