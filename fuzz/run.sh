#!/usr/bin/env bash
# Builds the fuzz targets (i386-fuzz preset: the host layer exists only in a 32-bit build)
# and runs each for a bounded time, two at a time; fails on any crash, leak, time-out or
# sanitizer report, whose input is left as <out>/<target>/crash-* (or leak-, timeout-).
#
# Usage: fuzz/run.sh [--seconds N] [--runs N] [--jobs N] [--workers N] [--build DIR] [--out DIR]
#                    [target ...]
#   --seconds N  time per target (default 10: the CI step)
#   --runs N     executions per target instead of a time (the long run: --runs 10000000);
#                with --seconds as well, the run ends at whichever comes first
#   --jobs N     targets run side by side (default 2)
#   --workers N  processes per target on one shared corpus (libFuzzer's -fork=N; default 1);
#                the executions counted are those of all of them
#   --out DIR    corpus, findings and log of each target under DIR/<target> (default: the
#                build's fuzz/ directory), so a long run and a short one can go side by side
# Targets: host_command write storage config ini board_messages xml_nesting usb_strings
# usb_descriptors board_texts (default: all).
# The corpus of each target grows in its build directory and is kept between runs; the
# committed seeds in fuzz/corpus are only read. Each run ends with one line per target:
# "fuzz <target>: <executions> executions, <edges> edges, <seconds> s".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=10
seconds_given=0
runs=""
jobs=2
workers=1
build=build/i386-fuzz
out=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; seconds_given=1; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -*) echo "usage: $0 [--seconds N] [--runs N] [--jobs N] [--workers N] [--build DIR] [--out DIR] [target ...]" >&2
        exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(host_command write storage config ini board_messages xml_nesting usb_strings
    usb_descriptors board_texts)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
[ -n "$out" ] || out="$build/fuzz"
case "$out" in /*) ;; *) out="$root/$out" ;; esac

# Seeds and options per target. Documents for TinyXML may be long enough to nest past the
# depth the plug-in refuses before parsing.
seeds() {
  case "$1" in
    host_command) echo "fuzz/corpus/host_command" ;;
    write) echo "fuzz/corpus/write fuzz/corpus/host_command" ;;
    storage) echo "fuzz/corpus/storage fuzz/corpus/host_command/storage.xml" ;;
    *) echo "fuzz/corpus/$1" ;;
  esac
}
options() {
  case "$1" in
    host_command|write) echo "-dict=$root/fuzz/host_command.dict -max_len=4096" ;;
    storage|config) echo "-dict=$root/fuzz/host_command.dict -max_len=16384" ;;
    xml_nesting) echo "-dict=$root/fuzz/xml_nesting.dict" ;;
    ini) echo "-max_len=2048" ;;
    board_messages) echo "-max_len=1024 -timeout=10" ;;
    usb_strings) echo "-max_len=520" ;;
    usb_descriptors) echo "-max_len=1024" ;;
    board_texts) echo "-max_len=1024 -timeout=10" ;;
  esac
}

preset=i386-fuzz
[ "$(basename "$build")" != amd64-fuzz ] || preset=amd64-fuzz
cmake --preset "$preset" -B "$build" >/dev/null
cmake --build "$build" --target $(printf '%s_fuzz ' "${targets[@]}")

run_one() {  # target
  local t=$1 dir="$out/$1" seed_dirs=() s
  mkdir -p "$dir/corpus"
  for s in $(seeds "$t"); do
    if [ -d "$s" ]; then seed_dirs+=("$root/$s"); else mkdir -p "$dir/seed"; cp "$s" "$dir/seed/"; seed_dirs+=("$dir/seed"); fi
  done
  local limit="-max_total_time=$seconds"
  if [ -n "$runs" ]; then
    limit="-runs=$runs"
    [ "$seconds_given" -eq 0 ] || limit="$limit -max_total_time=$seconds"
  fi
  [ "$workers" -le 1 ] || limit="$limit -fork=$workers"
  # Absolute paths: the plug-in's targets work in a directory of their own.
  "$build/fuzz/${t}_fuzz" $limit -print_final_stats=1 $(options "$t") \
    -artifact_prefix="$dir/" "$dir/corpus" "${seed_dirs[@]}" >"$dir/log" 2>&1
}

summary() {  # target
  local t=$1 log="$out/$1/log" execs edges secs
  if [ "$workers" -le 1 ]; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    edges=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
    secs=$(grep -oE 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 | grep -oE '[0-9]+ second' | cut -d' ' -f1)
  else
    # The parent counts its workers' executions; its "cov" counts differently, so the edges
    # are those of one pass over the corpus, as a single process counts them.
    execs=$(grep -oE '^#[0-9]+: cov' "$log" | tail -n 1 | tr -dc 0-9)
    secs=$(grep -oE 'time: [0-9]+s job' "$log" | tail -n 1 | tr -dc 0-9)
    edges=$("$build/fuzz/${t}_fuzz" -runs=0 $(options "$t") "$out/$t/corpus" 2>&1 |
      grep -oE 'INITED cov: [0-9]+' | tail -n 1 | grep -oE '[0-9]+$')
  fi
  echo "fuzz $t: ${execs:-?} executions, ${edges:-?} edges, ${secs:-?} s"
}

status=0
pids=()
names=()
wait_one() {
  local i=$1
  if ! wait "${pids[$i]}"; then
    status=1
    echo "fuzz ${names[$i]}: FAILED; end of $out/${names[$i]}/log:"
    tail -n 40 "$out/${names[$i]}/log"
  fi
  summary "${names[$i]}"
}
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait_one 0
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do wait_one "$i"; done
exit $status
