#!/usr/bin/env bash
# Measures the launcher built from this tree against the launcher built from a
# baseline commit, nginx (one worker, no keep-alive) and python3 -m http.server
# on loopback with wrk. Every server runs pinned to one CPU, the same for all,
# and wrk on the others. bench/report.js turns the raw figures into Markdown.
# Then bench/page-cpu.js measures what the player page costs each browser
# engine at rest, and its section ends the report.
#
#   bash bench/run.sh            writes the report to build/release/BENCHMARKS.md
#   bash bench/run.sh --update   also copies it over the tracked BENCHMARKS.md
#
# Settings (environment):
#   BENCH_DURATION      seconds per wrk run (5)
#   BENCH_ROUNDS        rounds whose median is reported (5)
#   BENCH_STARTUP_RUNS  start-ups timed per server (20)
#   BENCH_OUT           the report (build/release/BENCHMARKS.md); its raw
#                       figures go to bench-raw/ beside it
#   BENCH_BASELINE      the commit to compare with: by default where this branch
#                       left main, or HEAD~1 when HEAD has nothing of its own
#   BENCH_CPU           the servers' CPU (the last of those this process may
#                       use: under taskset -c 6-14, 14, and wrk on 6-13)
#   BENCH_PAGE_SECONDS, BENCH_PAGE_ROUNDS  the page's measured window (30) and
#                       rounds (3); BENCH_PAGE=0 leaves the page out
#   CMAKE_BUILD_PARALLEL_LEVEL  build jobs (4)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

UPDATE=0
for arg in "$@"; do
    case $arg in
    --update) UPDATE=1 ;;
    *)
        echo "usage: bash bench/run.sh [--update]" >&2
        exit 2
        ;;
    esac
done

DURATION=${BENCH_DURATION:-5}
ROUNDS=${BENCH_ROUNDS:-5}
STARTUP_RUNS=${BENCH_STARTUP_RUNS:-20}
OUT=${BENCH_OUT:-build/release/BENCHMARKS.md}
CONNS=(1 8)
SERVERS=(launcher baseline nginx python)
PAGE=/
CAPTURE=/screenshot.png
BIN=$ROOT/build/release/torviq-pellmoor
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

# The servers share one CPU; wrk and everything else get the rest, all among
# the CPUs that this process may use (taskset, a cgroup's cpuset), not the
# machine's: the list in /proc/self/status, such as 0,2-4.
ALLOWED=()
IFS=, read -ra ranges <<<"$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)"
for range in "${ranges[@]}"; do
    mapfile -t -O "${#ALLOWED[@]}" ALLOWED < <(seq "${range%-*}" "${range#*-}")
done
if [ "${#ALLOWED[@]}" -lt 2 ]; then
    echo "bench: needs two CPUs at least, one for the servers and one for wrk; may use: ${ALLOWED[*]:-none}" >&2
    exit 1
fi
SERVER_CPU=${BENCH_CPU:-${ALLOWED[-1]}}
WRK_CPUS=$(printf '%s\n' "${ALLOWED[@]}" | grep -vx "$SERVER_CPU" | paste -sd,)

# ---- what the run needs ----

PACKAGES=(wrk nginx python3 nodejs procps util-linux git cmake ninja-build g++)
[ "${BENCH_PAGE:-1}" = 0 ] || PACKAGES+=(chromium firefox-esr)
# Installing nginx would start the system's own server; Debian's policy hook
# keeps the package scripts from starting services while it is in place.
own_policy=""
if ! dpkg -s nginx >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    own_policy=/usr/sbin/policy-rc.d
fi
status=0
bash tools/install-packages.sh "${PACKAGES[@]}" || status=$?
[ -z "$own_policy" ] || rm -f "$own_policy"
[ $status = 0 ] || exit $status
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
# Debian's own interpreter, as a user of this machine would run it.
PYTHON=/usr/bin/python3
[ -x $PYTHON ] || PYTHON=$(command -v python3)

# ---- processes, all stopped on the way out ----

WORK=$(mktemp -d /tmp/pellmoor-bench.XXXXXX)
chmod 755 "$WORK" # nginx's worker runs as nobody and must reach the files
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

FACTS=$WORK/facts.tsv
fact() { printf '%s\t%s\n' "$1" "$2" >>"$FACTS"; }

# ---- the two launchers ----

[ -f build/release/CMakeCache.txt ] || cmake --preset release -G Ninja >&2
cmake --build --preset release --target torviq-pellmoor >&2

default_baseline() {
    local base
    base=$(git merge-base HEAD main 2>/dev/null || true)
    if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then base=HEAD~1; fi
    echo "$base"
}
BASE=$(git rev-parse --verify "${BENCH_BASELINE:-$(default_baseline)}^{commit}")
# The baseline's own sources and presets, built as the release preset builds,
# without the tests, around this tree's page and capture: the A/B compares the
# code, and every server must answer with the same bytes.
mkdir "$WORK/baseline"
git archive "$BASE" | tar -x -C "$WORK/baseline"
cp assets/index.html assets/screenshot.png "$WORK/baseline/assets/"
(cd "$WORK/baseline" && cmake --preset release -B build -DBUILD_TESTING=OFF >&2 &&
    cmake --build build --target torviq-pellmoor >&2)
BASE_BIN=$WORK/baseline/build/torviq-pellmoor
fact same_binary "$(cmp -s "$BIN" "$BASE_BIN" && echo yes || echo no)"

CURRENT=$(git rev-parse --short HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] || CURRENT+=" with uncommitted changes"
fact current "$CURRENT"
fact baseline "$(git rev-parse --short "$BASE")"
fact baseline_subject "$(git log -1 --format=%s "$BASE")"
# What goes into the binary: when none of it differs, the A/B measures the
# method's own noise.
fact code_changed "$(git diff --name-only "$BASE" -- src assets cmake CMakeLists.txt | wc -l)"

mkdir -p "$WORK/www" "$WORK/nginx/logs"
cp assets/index.html "$WORK/www/index.html"
cp assets/screenshot.png "$WORK/www/screenshot.png"
chmod 644 "$WORK/www/"*
fact page "$PAGE"
fact capture "$CAPTURE"
fact page_bytes "$(wc -c <assets/index.html)"
fact capture_bytes "$(wc -c <assets/screenshot.png)"

free_port() { node bench/probe.js port; }

# Writes nginx's config for a port: one worker, keep-alive off, no log, its own
# pid file and temp paths, so that it never meets the system's nginx.
nginx_conf() {
    local dir=$WORK/nginx
    cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
    types { text/html html; image/png png; }
    default_type application/octet-stream;
    charset utf-8;
    charset_types text/html;
    access_log off;
    keepalive_timeout 0;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$1;
        root $WORK/www;
        index index.html;
    }
}
EOF
}

# Sets CMD to the command line of a server on a port.
server_cmd() {
    case $1 in
    launcher) CMD=("$BIN" --no-open --quiet --port "$2") ;;
    baseline) CMD=("$BASE_BIN" --no-open --quiet --port "$2") ;;
    nginx)
        nginx_conf "$2"
        CMD=("$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf")
        ;;
    python) CMD=("$PYTHON" -m http.server "$2" --bind 127.0.0.1 --directory "$WORK/www") ;;
    esac
}

check_answers() {
    node bench/probe.js get "$1" "$PAGE" "$WORK/www/index.html" "text/html; charset=utf-8"
    node bench/probe.js get "$1" "$CAPTURE" "$WORK/www/screenshot.png" "image/png"
}

# Starts a server pinned to the servers' CPU (taskset execs it: same pid).
declare -A PORT PID
start_server() {
    local port
    port=$(free_port)
    server_cmd "$1" "$port"
    taskset -c "$SERVER_CPU" "${CMD[@]}" >/dev/null 2>&1 &
    PID[$1]=$!
    PIDS+=("$!")
    PORT[$1]=$port
    check_answers "$port"
}

# ---- wrk ----

cat >"$WORK/report.lua" <<'EOF'
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESULT %d %d %d %d %d\n", summary.requests, summary.duration,
        summary.bytes, e.connect + e.read + e.write + e.status + e.timeout,
        latency:percentile(99)))
end
EOF

# CPU time, in clock ticks, that a process (all its threads) has used so far.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
fact tick_us $((1000000 / $(getconf CLK_TCK)))

# One wrk run; appends "server path conns requests duration_us bytes errors
# p99_us cpu_ticks" to results.tsv. The CPU time is that of the process that
# serves: nginx's worker.
RESULTS=$WORK/results.tsv
measure() {
    local server=$1 path=$2 conns=$3 threads=$3 line before after
    [ "$threads" -gt 4 ] && threads=4
    before=$(cpu_ticks "${SERVING[$server]}")
    line=$(taskset -c "$WRK_CPUS" wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency \
        -H 'Connection: close' -s "$WORK/report.lua" "http://127.0.0.1:${PORT[$server]}$path" |
        grep '^RESULT')
    after=$(cpu_ticks "${SERVING[$server]}")
    read -r _ requests duration bytes errors p99 <<<"$line"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$path" "$conns" "$requests" \
        "$duration" "$bytes" "$errors" "$p99" "$((after - before))" >>"$RESULTS"
    printf '  %-8s %-15s c=%s  %s req/s, %s errors\n' "$server" "$path" "$conns" \
        "$((requests * 1000000 / duration))" "$errors" >&2
}

# ---- run ----

fact date "$(date -u '+%Y-%m-%d %H:%M UTC')"
fact load_before "$(cut -d' ' -f1-3 /proc/loadavg)"
for s in "${SERVERS[@]}"; do start_server "$s"; done
declare -A SERVING=([launcher]=${PID[launcher]} [baseline]=${PID[baseline]} [python]=${PID[python]})
SERVING[nginx]=$(pgrep -P "${PID[nginx]}" | head -1)

# Peak memory of a fresh launcher that has served each asset once.
hwm_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }
for s in launcher baseline; do
    port=$(free_port)
    server_cmd "$s" "$port"
    "${CMD[@]}" >/dev/null 2>&1 &
    fresh_pid=$!
    PIDS+=("$fresh_pid")
    check_answers "$port"
    fact "hwm_fresh_$s" "$(hwm_kb "$fresh_pid")"
    kill "$fresh_pid"
done

# Rounds interleave the servers, so that a change in the machine's load meets
# all of them; every other round in reverse, so that neither launcher always
# runs right after the other.
for round in $(seq "$ROUNDS"); do
    echo "round $round of $ROUNDS (${DURATION}s per run; servers on CPU $SERVER_CPU)" >&2
    order=("${SERVERS[@]}")
    [ $((round % 2)) = 1 ] || mapfile -t order < <(printf '%s\n' "${SERVERS[@]}" | tac)
    for path in "$PAGE" "$CAPTURE"; do
        for conns in "${CONNS[@]}"; do
            for s in "${order[@]}"; do measure "$s" "$path" "$conns"; done
        done
    done
done

# System calls per request of the two launchers, counted by perf's tracepoints
# (strace slows the server so much that what depends on timing, such as how
# often a request is there at once, changes): one run of each case.
CALLS=$WORK/calls.tsv
SYSCALLS=(accept4 poll recvfrom sendto sendfile64 setsockopt getsockopt shutdown close)
events=$(printf 'syscalls:sys_enter_%s,' "${SYSCALLS[@]}")
count_calls() {
    local server=$1 path=$2 conns=$3 threads=$3 stat=$WORK/perf-stat.txt perf_pid requests
    [ "$threads" -gt 4 ] && threads=4
    perf stat -x, -e "${events%,}" -p "${PID[$server]}" -o "$stat" &
    perf_pid=$!
    sleep 0.2
    requests=$(taskset -c "$WRK_CPUS" wrk -t"$threads" -c"$conns" -d"${DURATION}s" \
        -H 'Connection: close' -s "$WORK/report.lua" "http://127.0.0.1:${PORT[$server]}$path" |
        awk '/^RESULT/ { print $2 }')
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    awk -F, -v s="$server" -v p="$path" -v c="$conns" -v n="$requests" \
        '/sys_enter_/ { sub(/.*sys_enter_/, "", $3); printf "%s\t%s\t%s\t%s\t%s\t%s\n", s, p, c, n, $3, $1 }' \
        "$stat" >>"$CALLS"
}
if command -v perf >/dev/null && perf stat -e syscalls:sys_enter_close -- true >/dev/null 2>&1; then
    echo "system calls per request (${DURATION}s per run)" >&2
    for s in launcher baseline; do
        for path in "$PAGE" "$CAPTURE"; do
            for conns in "${CONNS[@]}"; do count_calls "$s" "$path" "$conns"; done
        done
    done
else
    echo "bench: perf with the syscalls tracepoints is missing; system calls are not counted" >&2
fi

# Peak memory after all the load: the launchers, nginx's master and worker, python.
fact hwm_launcher "$(hwm_kb "${PID[launcher]}")"
fact hwm_baseline "$(hwm_kb "${PID[baseline]}")"
fact hwm_nginx "$(hwm_kb "${PID[nginx]}") + $(hwm_kb "${SERVING[nginx]}")"
fact hwm_python "$(hwm_kb "${PID[python]}")"
for s in "${SERVERS[@]}"; do kill "${PID[$s]}"; done

# Start-up is measured unpinned: the time of taskset's own start is no server's.
echo "start-up, ${STARTUP_RUNS} runs each" >&2
for s in "${SERVERS[@]}"; do
    port=$(free_port)
    server_cmd "$s" "$port"
    fact "startup_$s" "$(node bench/probe.js startup "$STARTUP_RUNS" "$port" "${CMD[@]}")"
done
fact load_after "$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- report ----

fact servers "${SERVERS[*]}"
fact server_cpu "$SERVER_CPU"
fact wrk_cpus "$WRK_CPUS"
fact nginx "$("$NGINX" -v 2>&1 | sed 's/^nginx version: //')"
fact python "$PYTHON"
fact python_version "$("$PYTHON" --version 2>&1)"
fact wrk "$(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2)"
fact duration "$DURATION"
fact rounds "$ROUNDS"
fact startup_runs "$STARTUP_RUNS"
fact updated "$UPDATE"
fact out "$OUT"
node bench/report.js "$WORK" >"$WORK/report.md"

# The page at rest in the browsers, not pinned: each engine spreads over processes of its own.
if [ "${BENCH_PAGE:-1}" = 0 ]; then
    echo "bench: BENCH_PAGE=0, the page's CPU at rest is left out" >&2
elif [ ! -d node_modules/puppeteer-core ]; then
    echo "bench: the page's CPU at rest needs puppeteer-core (npm ci); left out" >&2
    printf '\n## The player page at rest\n\nNot measured: puppeteer-core was missing (npm ci).\n' >>"$WORK/report.md"
else
    printf '\n' >>"$WORK/report.md"
    node bench/page-cpu.js "$BIN" >>"$WORK/report.md"
fi

# The raw figures stay beside the report: node bench/report.js DIR formats them again.
RAW=$(dirname "$OUT")/bench-raw
mkdir -p "$RAW"
cp "$RESULTS" "$FACTS" "$RAW/"
[ ! -f "$CALLS" ] || cp "$CALLS" "$RAW/"
cp "$WORK/report.md" "$OUT"
[ "$UPDATE" = 0 ] || cp "$WORK/report.md" BENCHMARKS.md
cat "$OUT"
echo "bench: report in $OUT$([ "$UPDATE" = 0 ] || echo " and BENCHMARKS.md")" >&2
