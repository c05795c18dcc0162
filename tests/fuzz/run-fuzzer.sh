#!/usr/bin/env bash
# Runs a libFuzzer target for FUZZ_SECONDS, read when the test runs (so that
# `FUZZ_SECONDS=5 ctest --preset fuzz` works), or else for the build's default;
# ends it two minutes past that time if it has not stopped by then.
# Usage: run-fuzzer.sh default-seconds fuzzer [libFuzzer arguments...]
set -euo pipefail
seconds=${FUZZ_SECONDS:-$1}
fuzzer=$2
shift 2
# 0 would mean no limit to libFuzzer.
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "FUZZ_SECONDS must be a whole number of seconds above 0, not '$seconds'" >&2
    exit 2
fi
exec timeout --kill-after=10 $((seconds + 120)) "$fuzzer" -max_total_time="$seconds" "$@"
