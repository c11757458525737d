#!/usr/bin/env bash
# Builds a fuzzer and runs it for a bounded time; fails on a crash.
# Usage: fuzz/run.sh [seconds, default 60] [build directory, default build/amd64-fuzz]
#                    [target: host_command (default) or xml_nesting]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build/amd64-fuzz}
target=${3:-host_command}

cmake --preset amd64-fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${target}_fuzz"

# The corpus grows in the build directory and is kept between runs; the committed seeds
# are only read.
corpus="$build/fuzz/corpus-$target"
mkdir -p "$corpus"
"$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -dict="fuzz/$target.dict" -artifact_prefix="$build/fuzz/" \
  "$corpus" "fuzz/corpus/$target"
