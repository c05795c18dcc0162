#!/usr/bin/env bash
# Line and branch coverage of the request loop under the request fuzzer: builds
# it with clang's coverage in build/fuzz-cov, runs it over the seeds for
# SECONDS_TO_RUN seconds (default 60), and reports the loop's own lines.
# Usage: bash tools/fuzz-coverage.sh [SECONDS_TO_RUN]
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz-cov
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
flags+=" -fno-omit-frame-pointer -fprofile-instr-generate -fcoverage-mapping"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate \
    -DBUILD_TESTING=OFF -DBUILD_FUZZERS=ON -DSTATIC_PIE=OFF >/dev/null
cmake --build "$build" --target fuzz_request >/dev/null

work=$build/coverage
rm -rf "$work"
mkdir -p "$work/corpus"
LLVM_PROFILE_FILE=$work/run-%p.profraw "$build/tests/fuzz/fuzz_request" \
    -max_total_time="$seconds" -timeout=10 -max_len=8192 \
    -dict="$root/tests/fuzz/request.dict" -artifact_prefix="$work/" \
    "$work/corpus" "$root/tests/fuzz/corpus/request" >"$work/fuzz.log" 2>&1
llvm-profdata-14 merge -sparse "$work"/run-*.profraw -o "$work/merged.profdata"

# The loop's section of launcher.cpp, from its marker to the next one.
launcher=$root/src/launcher.cpp
first=$(grep -n '^// ---- request loop ----' "$launcher" | cut -d: -f1)
last=$(grep -n '^// ---- launch ----' "$launcher" | cut -d: -f1)
llvm-cov-14 show "$build/tests/fuzz/fuzz_request" -instr-profile="$work/merged.profdata" \
    -show-branches=count "$launcher" "$root/src/platform_posix.cpp" >"$work/show.txt"

# Counts the lines and branches that ran within [from, to] of one file in
# llvm-cov's text output: "line|count|source" for a line, and
# "Branch (line:column): [True: n, False: m]" for the two ways of a branch.
report() {
    local file=$1 from=$2 to=$3 name=$4
    awk -F'|' -v file="$file" -v from="$from" -v to="$to" -v name="$name" '
        /^\/.*:$/ { infile = ($0 == file ":"); next }
        !infile { next }
        /Branch \(/ {
            s = $0; sub(/.*Branch \(/, "", s); line = s; sub(/:.*/, "", line)
            if (line + 0 < from || line + 0 > to) next
            t = s; sub(/.*True: /, "", t); sub(/,.*/, "", t)
            f = s; sub(/.*False: /, "", f); sub(/\].*/, "", f)
            branches += 2; taken += (t != "0") + (f != "0"); next
        }
        NF >= 3 && $1 ~ /^ *[0-9]+$/ && $2 ~ /[0-9]/ {
            if ($1 + 0 < from || $1 + 0 > to) next
            count = $2; gsub(/ /, "", count)
            lines++; hit += (count != "0")
        }
        END {
            printf "%s: lines %d/%d (%.1f%%), branches %d/%d (%.1f%%)\n", name,
                hit, lines, 100 * hit / lines, taken, branches, 100 * taken / branches
        }' "$work/show.txt"
}
report "$launcher" "$first" "$last" "launcher.cpp request loop (lines $first-$last)"
# platform_posix.cpp's sockets: the listener's set-up, then the calls of the loop.
posix=$root/src/platform_posix.cpp
listen_at=$(grep -n '^socket_t net_listen_loopback' "$posix" | cut -d: -f1)
calls_at=$(grep -n '^static bool out_of_resources' "$posix" | cut -d: -f1)
clock_at=$(grep -n '^long long clock_ms' "$posix" | cut -d: -f1)
report "$posix" "$listen_at" "$((calls_at - 1))" "platform_posix.cpp listener (lines $listen_at-$((calls_at - 1)))"
report "$posix" "$calls_at" "$((clock_at + 4))" "platform_posix.cpp loop calls (lines $calls_at-$((clock_at + 4)))"
echo "annotated source: $work/show.txt"
