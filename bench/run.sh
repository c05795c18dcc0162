#!/usr/bin/env bash
# Measures the launcher against nginx (one worker, no keep-alive) and
# python3 -m http.server on loopback with wrk, and writes BENCHMARKS.md.
# Settings (environment): BENCH_DURATION seconds per wrk run (5), BENCH_ROUNDS
# rounds whose median is reported (5), BENCH_STARTUP_RUNS (20), BENCH_OUT (BENCHMARKS.md).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

DURATION=${BENCH_DURATION:-5}
ROUNDS=${BENCH_ROUNDS:-5}
STARTUP_RUNS=${BENCH_STARTUP_RUNS:-20}
OUT=${BENCH_OUT:-BENCHMARKS.md}
CONNS=(1 8)
SERVERS=(launcher nginx python)
PAGE=/
CAPTURE=/screenshot.png
BIN=$ROOT/build/release/torviq-pellmoor

# ---- what the run needs ----

PACKAGES=(wrk nginx python3 nodejs procps cmake ninja-build g++)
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

[ -f build/release/CMakeCache.txt ] || cmake --preset release -G Ninja
cmake --build --preset release --target torviq-pellmoor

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

mkdir -p "$WORK/www" "$WORK/nginx/logs"
cp assets/index.html "$WORK/www/index.html"
cp assets/screenshot.png "$WORK/www/screenshot.png"
chmod 644 "$WORK/www/"*
PAGE_BYTES=$(wc -c <assets/index.html)
CAPTURE_BYTES=$(wc -c <assets/screenshot.png)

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
    nginx)
        nginx_conf "$2"
        CMD=("$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf")
        ;;
    python) CMD=("$PYTHON" -m http.server "$2" --bind 127.0.0.1 --directory "$WORK/www") ;;
    esac
}

declare -A PORT PID
start_server() {
    local port
    port=$(free_port)
    server_cmd "$1" "$port"
    "${CMD[@]}" >/dev/null 2>&1 &
    PID[$1]=$!
    PIDS+=("$!")
    PORT[$1]=$port
    node bench/probe.js get "$port" "$PAGE" "$WORK/www/index.html" "text/html; charset=utf-8"
    node bench/probe.js get "$port" "$CAPTURE" "$WORK/www/screenshot.png" "image/png"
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
TICK_US=$((1000000 / $(getconf CLK_TCK)))

# One wrk run; appends "server path conns rps bytes_per_s p99_us errors cpu_us_per_request"
# to RESULTS. The CPU time is that of the process that serves: nginx's worker.
RESULTS=$WORK/results
measure() {
    local server=$1 path=$2 conns=$3 threads=$3 line before after
    [ "$threads" -gt 4 ] && threads=4
    before=$(cpu_ticks "${SERVING[$server]}")
    line=$(wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency -H 'Connection: close' \
        -s "$WORK/report.lua" "http://127.0.0.1:${PORT[$server]}$path" | grep '^RESULT')
    after=$(cpu_ticks "${SERVING[$server]}")
    read -r _ requests duration bytes errors p99 <<<"$line"
    awk -v s="$server" -v p="$path" -v c="$conns" -v r="$requests" -v d="$duration" \
        -v b="$bytes" -v e="$errors" -v l="$p99" -v t="$((after - before))" -v tu="$TICK_US" \
        'BEGIN { printf "%s %s %s %.1f %.0f %d %d %.1f\n", s, p, c, r / (d / 1e6), b / (d / 1e6), l, e, (r > 0) ? t * tu / r : 0 }' \
        >>"$RESULTS"
    printf '  %-8s %-15s c=%s  %s\n' "$server" "$path" "$conns" "$(tail -1 "$RESULTS" | cut -d' ' -f4-)" >&2
}

# ---- run ----

echo "assets: index.html $PAGE_BYTES bytes, screenshot.png $CAPTURE_BYTES bytes" >&2
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for s in "${SERVERS[@]}"; do start_server "$s"; done
declare -A SERVING=([launcher]=${PID[launcher]} [python]=${PID[python]})
SERVING[nginx]=$(pgrep -P "${PID[nginx]}" | head -1)

# Peak memory of a fresh launcher that has served each asset once.
fresh_port=$(free_port)
$BIN --no-open --quiet --port "$fresh_port" >/dev/null 2>&1 &
fresh_pid=$!
PIDS+=("$fresh_pid")
node bench/probe.js get "$fresh_port" "$PAGE" "$WORK/www/index.html" "text/html; charset=utf-8"
node bench/probe.js get "$fresh_port" "$CAPTURE" "$WORK/www/screenshot.png" "image/png"
FRESH_HWM=$(awk '/^VmHWM/ { print $2 }' "/proc/$fresh_pid/status")
kill "$fresh_pid"

# Rounds interleave the servers, so that a change in the machine's load meets all of them.
for round in $(seq "$ROUNDS"); do
    echo "round $round of $ROUNDS (${DURATION}s per run)" >&2
    for path in "$PAGE" "$CAPTURE"; do
        for conns in "${CONNS[@]}"; do
            for s in "${SERVERS[@]}"; do measure "$s" "$path" "$conns"; done
        done
    done
done

# Peak memory after all the load: the launcher, nginx's master and worker, python.
hwm_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }
LOADED_HWM=$(hwm_kb "${PID[launcher]}")
NGINX_HWM="$(hwm_kb "${PID[nginx]}") + $(hwm_kb "${SERVING[nginx]}")"
PYTHON_HWM=$(hwm_kb "${PID[python]}")
for s in "${SERVERS[@]}"; do kill "${PID[$s]}"; done

echo "start-up, ${STARTUP_RUNS} runs each" >&2
declare -A START
for s in "${SERVERS[@]}"; do
    port=$(free_port)
    server_cmd "$s" "$port"
    START[$s]=$(node bench/probe.js startup "$STARTUP_RUNS" "$port" "${CMD[@]}")
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- report ----

# Median over the rounds of a column (4 rps, 5 bytes/s, 6 p99 µs, 8 CPU µs) for one case;
# column 7, the errors, is summed instead.
figure() {
    if [ "$4" = 7 ]; then
        awk -v s="$1" -v p="$2" -v c="$3" '$1 == s && $2 == p && $3 == c { n += $7 } END { print n + 0 }' "$RESULTS"
        return
    fi
    awk -v s="$1" -v p="$2" -v c="$3" -v col="$4" '$1 == s && $2 == p && $3 == c { print $col }' "$RESULTS" |
        sort -g | awk '{ v[NR] = $1 } END { print ((NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
mark() { awk -v r="$1" -v t="$2" 'BEGIN { print ((r >= t) ? "met" : "**missed**") }'; }
p99_ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.2f", k * 1024 / 1e6 }'; }

table_rows() {
    local path name conns s cell
    for path in "$PAGE" "$CAPTURE"; do
        name=page
        [ "$path" = "$CAPTURE" ] && name=capture
        for conns in "${CONNS[@]}"; do
            cell="| $name \`$path\` | $conns |"
            for s in "${SERVERS[@]}"; do
                local rps bps
                rps=$(figure "$s" "$path" "$conns" 4)
                bps=$(figure "$s" "$path" "$conns" 5)
                cell+=" $(printf '%.0f' "$rps")"
                [ "$path" = "$CAPTURE" ] && cell+=" ($(awk -v b="$bps" 'BEGIN { printf "%.0f", b / 1e6 }') MB/s)"
                cell+=" | $(p99_ms "$(figure "$s" "$path" "$conns" 6)") |"
            done
            local l n p
            l=$(figure launcher "$path" "$conns" 5)
            n=$(figure nginx "$path" "$conns" 5)
            p=$(figure python "$path" "$conns" 5)
            cell+=" $(ratio "$l" "$n")× | $(ratio "$l" "$p")× |"
            echo "$cell"
        done
    done
}

cpu_rows() {
    local path name conns s cell
    for path in "$PAGE" "$CAPTURE"; do
        name=page
        [ "$path" = "$CAPTURE" ] && name=capture
        for conns in "${CONNS[@]}"; do
            cell="| $name \`$path\` | $conns |"
            for s in "${SERVERS[@]}"; do cell+=" $(figure "$s" "$path" "$conns" 8) |"; done
            echo "$cell"
        done
    done
}

# Ratio of the launcher's bytes per second to a peer's, for one case.
vs() { ratio "$(figure launcher "$2" "$3" 5)" "$(figure "$1" "$2" "$3" 5)"; }

target_rows() {
    local r
    r=$(vs nginx "$PAGE" 1); echo "| page req/s ≥ 1.2× nginx, 1 connection | ${r}× | $(mark "$r" 1.2) |"
    r=$(vs nginx "$PAGE" 8); echo "| page req/s ≥ 1.2× nginx, 8 connections | ${r}× | $(mark "$r" 1.2) |"
    r=$(vs nginx "$CAPTURE" 1); echo "| capture bytes/s ≥ nginx, 1 connection | ${r}× | $(mark "$r" 1.0) |"
    r=$(vs nginx "$CAPTURE" 8); echo "| capture bytes/s ≥ nginx, 8 connections | ${r}× | $(mark "$r" 1.0) |"
    r=$(vs python "$PAGE" 1); echo "| page req/s ≥ 5× python, 1 connection | ${r}× | $(mark "$r" 5) |"
    r=$(vs python "$PAGE" 8); echo "| page req/s ≥ 15× python, 8 connections | ${r}× | $(mark "$r" 15) |"
    r=$(vs python "$CAPTURE" 1); echo "| capture bytes/s ≥ 5× python, 1 connection | ${r}× | $(mark "$r" 5) |"
    r=$(vs python "$CAPTURE" 8); echo "| capture bytes/s ≥ 15× python, 8 connections | ${r}× | $(mark "$r" 15) |"
    local median=${START[launcher]%% *}
    echo "| first page answer ≤ 10 ms after start (median) | ${median} ms | $(awk -v m="$median" 'BEGIN { print ((m <= 10) ? "met" : "**missed**") }') |"
    local peak=$LOADED_HWM
    [ "$FRESH_HWM" -gt "$peak" ] && peak=$FRESH_HWM
    echo "| peak memory ≤ 5 MB | $(mb "$peak") MB | $(awk -v k="$peak" 'BEGIN { print ((k * 1024 <= 5e6) ? "met" : "**missed**") }') |"
}

errors_note() {
    local s path conns e any=""
    for s in "${SERVERS[@]}"; do
        for path in "$PAGE" "$CAPTURE"; do
            for conns in "${CONNS[@]}"; do
                e=$(figure "$s" "$path" "$conns" 7)
                [ "$e" != 0 ] && any+=" $s $path c=$conns: $e;"
            done
        done
    done
    if [ -z "$any" ]; then echo "wrk reported no socket or status errors."; else echo "wrk errors (all rounds):$any"; fi
}

startup_row() {
    read -r median lo hi <<<"${START[$1]}"
    echo "| $1 | $median | $lo | $hi |"
}

{
    echo "# Benchmarks"
    echo
    echo "Written by \`bash bench/run.sh\`; the figures below are from one run on this machine."
    echo
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs; Linux $(uname -r)"
    echo "- Load average before / after: $LOAD_BEFORE / $LOAD_AFTER"
    echo "- Launcher: release build, commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown); assets: index.html $PAGE_BYTES bytes, screenshot.png $CAPTURE_BYTES bytes"
    echo "- Peers: $("$NGINX" -v 2>&1 | sed 's/^nginx version: //') (1 worker, \`keepalive_timeout 0\`, sendfile, no access log);" \
        "\`$PYTHON -m http.server\` ($("$PYTHON" --version 2>&1))"
    echo "- Load: $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2), \`-H 'Connection: close'\`, ${DURATION} s per run, \`-t1 -c1\` and \`-t4 -c8\`;" \
        "each figure is the median of $ROUNDS rounds that interleave the servers; loopback only"
    echo
    echo "## Throughput and latency"
    echo
    echo "Requests per second (capture: and body bytes per second) and p99 latency in ms."
    echo "The ratios compare bytes per second, which for one asset is the ratio of requests per second."
    echo
    echo "| Asset | Conns | launcher req/s | p99 ms | nginx req/s | p99 ms | python req/s | p99 ms | launcher/nginx | launcher/python |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    table_rows
    echo
    errors_note
    echo
    echo "Server CPU time per request in µs (user + system, from /proc/PID/stat; for nginx its worker)."
    echo "At 8 connections every server here is bound by its one serving thread, so this is the cost that sets the rate."
    echo
    echo "| Asset | Conns | launcher | nginx | python |"
    echo "|---|---|---|---|---|"
    cpu_rows
    echo
    echo "## Start-up"
    echo
    echo "Milliseconds from the spawn of the process to the first complete answer for the page, $STARTUP_RUNS runs."
    echo
    echo "| Server | median | min | max |"
    echo "|---|---|---|---|"
    for s in "${SERVERS[@]}"; do startup_row "$s"; done
    echo
    echo "## Memory"
    echo
    echo "Peak resident memory (VmHWM) in kB."
    echo
    echo "| Process | VmHWM kB |"
    echo "|---|---|"
    echo "| launcher, fresh, after serving each asset once | $FRESH_HWM |"
    echo "| launcher, after all the runs above | $LOADED_HWM |"
    echo "| nginx master + worker, after all the runs | $NGINX_HWM |"
    echo "| python http.server, after all the runs | $PYTHON_HWM |"
    echo
    echo "## Targets"
    echo
    echo "| Target | Measured | |"
    echo "|---|---|---|"
    target_rows
    if [ -f bench/profile.md ]; then
        echo
        cat bench/profile.md
    fi
} >"$WORK/report.md"

cp "$WORK/report.md" "$OUT"
cat "$OUT"
