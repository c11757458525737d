#!/usr/bin/env bash
# Input and output latency of one gadget board on a real kernel USB stack in the test VM:
# raw libusb (the floor), hidapi and the plug-in (korvel.so under the host stand-in), one
# after another in one guest run. Writes bench/results/vm/ (CSV, summaries, CDF plots).
#
#   bench/run-vm-latency.sh [--build-dir DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/i386
if [ "${1:-}" = --build-dir ]; then build=$(realpath -m "$2"); fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$repo" && cmake --preset i386 -B "$build" >/dev/null)
fi
cmake --build "$build" --target bench_usb_latency korvel_usb_suite >/dev/null
rm -rf "$build/bench/results-vm"
"$repo/vm/run-usb-tests.sh" --build-dir "$build" --no-build --timeout 1500 \
    --run "$build/bench/bench_usb_latency"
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
