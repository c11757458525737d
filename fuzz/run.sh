#!/usr/bin/env bash
# Builds the host command parser fuzzer and runs it for a bounded time; fails on a crash.
# Usage: fuzz/run.sh [seconds, default 60] [build directory, default build/amd64-fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build/amd64-fuzz}

cmake --preset amd64-fuzz -B "$build" >/dev/null
cmake --build "$build" --target host_command_fuzz

# The corpus grows in the build directory and is kept between runs; the committed seeds
# are only read.
corpus="$build/fuzz/corpus-host_command"
mkdir -p "$corpus"
"$build/fuzz/host_command_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -dict=fuzz/host_command.dict -artifact_prefix="$build/fuzz/" \
  "$corpus" fuzz/corpus/host_command
