#!/usr/bin/env bash
# `make bench`: every speed and memory figure in one run, side by side with
# its reference. Loopback only; each load stops by itself.
#   bench/run.sh BIN_DIR        (BENCH_SECONDS=10 by default per load)
# A ratio is measured in rounds that alternate ours and its reference, each
# round BENCH_ROUND_SECONDS long (3), BENCH_ROUNDS times (3), and reported as
# the median of the rounds' ratios: a reference taken minutes apart moves
# with the neighbours' load.
# Every figure with a goal is printed as "PASS  figure: value (goal ...)" or
# "FAIL  ..."; the run ends with all of them and the machine's load. Each
# step stops after BENCH_STEP_LIMIT seconds (300) at most, so the whole run
# stays bounded (8 to 9 minutes with the defaults, soak included).
set -uo pipefail
BIN=$(cd "${1:-build/release/bin}" && pwd)
SECS=${BENCH_SECONDS:-10}
ROUNDS=${BENCH_ROUNDS:-3}
ROUND_SECS=${BENCH_ROUND_SECONDS:-3}
JOBS=${BENCH_STRACE_JOBS:-2000}
STEP_LIMIT=${BENCH_STEP_LIMIT:-300}
PORTA=${BENCH_PORTA:-8311}
HTTP=$PORTA
NGINX_PORT=$((PORTA + 1))
work=$(mktemp -d /tmp/quenmar-bench-XXXXXX)
# The plain file of the print figures lives in memory (tmpfs), so that they
# measure the print path and not the disk: on a disk, emptying and rewriting
# a file makes each close start writing it out. BENCH_FILE_DIR picks another.
files=$(mktemp -d "${BENCH_FILE_DIR:-/dev/shm}/quenmar-bench-XXXXXX" 2>/dev/null || mktemp -d /tmp/quenmar-bench-files-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work" "$files"
}
trap cleanup EXIT
started=$(date +%s)
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
cp "$BIN/QuenmarDatasnapPrinterService" "$BIN/libquenmar_page.so" "$BIN/quenmar-config" "$work/"

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
. "$(dirname "$0")/../tools/ports.sh"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# goal FIGURE VALUE OP TARGET [UNIT]: the figure beside its goal (OP ">=" or
# "<" or "<="), its verdict first, as the in-process benchmarks print theirs.
goal() {
  awk -v f="$1" -v v="$2" -v op="$3" -v t="$4" -v u="${5:-}" 'BEGIN {
    ok = v != "" && v != "n/a" && (op == ">=" ? v + 0 >= t + 0 : op == "<" ? v + 0 < t + 0 : v + 0 <= t + 0)
    printf "%s  %s: %s%s (goal %s %s%s)\n", ok ? "PASS" : "FAIL", f, (v == "" ? "n/a" : v), u, op, t, u }' |
    tee -a "$work/verdicts.log"
}
# step COMMAND...: runs a step, bounded by STEP_LIMIT seconds.
# Its output goes to the verdicts' log too.
step() {
  timeout --kill-after=10 "$STEP_LIMIT" "$@" 2>&1 | tee -a "$work/verdicts.log"
  local rc=${PIPESTATUS[0]}
  [ "$rc" = 124 ] && echo "FAIL  $(basename "$1"): stopped after ${STEP_LIMIT} s" | tee -a "$work/verdicts.log"
  return "$rc"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "n/a" }'; }
# wrk's latency ("850.00us", "1.20ms", "2.00s") in milliseconds.
to_ms() {
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[0-9]s$/ && t !~ /ms$/) v *= 1000; printf "%.2f", v }'
}

service_pid=""
start_service() {  # $1: printer device
  [ -n "$service_pid" ] && { kill "$service_pid"; wait "$service_pid" 2>/dev/null; }
  "$work/quenmar-config" --dir "$work" set Porta="$PORTA" Usuario=BENCH Senha=BENCH op_impr=1 \
    vimpressora="$1" vtipo_impressora=EPSON condensa=N corta=N >/dev/null
  QUENMAR_ERROR_DIR="$work" STATE_DIRECTORY="$work" "$work/QuenmarDatasnapPrinterService" >"$work/service.log" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
  wait_listening "$HTTP" || { echo "service did not start"; cat "$work/service.log"; exit 1; }
}

# wrk: "<requests/s> <p99>", for ${WRK_SECS:-$SECS} seconds
run_wrk() {  # $1 URL, $2 connections, then any further wrk options
  local url=$1 conns=$2
  shift 2
  wrk -t2 -c"$conns" -d"${WRK_SECS:-$SECS}s" --latency "$@" "$url" 2>&1 |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} /Non-2xx/ {e=$NF} END {printf "%s %s%s\n", r, p, (e ? " non-2xx=" e : "")}'
}

text=$(for i in $(seq 1 40); do printf 'Item %02d  Cafe com leite ...... R$ 7,50\n' "$i"; done | head -c 1024)
value=$(printf %s "$text" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
path="/datasnap/rest/TServerMethods1/print_texto/BENCH/BENCH/$(printf %s "$value" | sed 's/%/%25/g')/"
printf %s "$text" | sed 's/$/\r/' > "$work/receipt.raw"

# Per-job counts of the system calls `strace -c -f` sees: the run of
# "$@" with COUNT jobs less the run with 200, divided by COUNT - 200, so the
# start and end of the process cancel out. Prints "call per-job ..." for
# every call that one job makes at least once in a hundred.
syscalls_per_job() {
  strace -f -c -o "$work/strace.small" "$@" 200 "$files" >/dev/null 2>&1 || return 1
  strace -f -c -o "$work/strace.large" "$@" "$JOBS" "$files" >/dev/null 2>&1 || return 1
  per_job_calls "$work/strace.small" "$work/strace.large" $((JOBS - 200))
}
# $1, $2: strace -c outputs; $3: jobs in $2 beyond $1.
per_job_calls() {
  awk -v n="$3" '
    /^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ && $NF != "total" { c[(FILENAME == ARGV[1]) ? "a" : "b", $NF] = $4; names[$NF] = 1 }
    END {
      for (k in names) { d = (c["b", k] - c["a", k]) / n; if (d >= 0.01) { out = out sprintf("%s %.2f, ", k, d); total += d } }
      sub(/, $/, "", out)
      printf "%.2f per job: %s\n", total, out
    }' "$1" "$2"
}

echo "Load average at the start: $load_at_start (the ratios need a quiet machine: load < 1)"
echo
echo "== In-process print path (rounds alternating with the floor)"
echo "(the plain file: $files/quenmar-bench-print.out, $(stat -f -c %T "$files"))"
echo "(the floor: a C loop that, per job, opens the file truncating it, writes the same"
echo " 1 KiB the print path writes, and closes it; one thread, no decoding, no queue)"
step "$BIN/bench_print" 4 "$files" 5 | tee "$work/print.txt"
[ -x "$BIN/bench_page_render" ] && step "$BIN/bench_page_render"

echo
echo "== System calls per job to a plain file (strace -c -f, $JOBS jobs one after another)"
if command -v strace >/dev/null; then
  echo "floor (open-truncate-write-close): $(syscalls_per_job "$BIN/bench_print" floor-jobs)"
  echo "print_texto in-process:            $(syscalls_per_job "$BIN/bench_print" jobs)"
  echo "print_texto in-process, 8 callers: $(syscalls_per_job "$BIN/bench_print" jobs8)"
  echo "the same, journaled (1 caller):    $(syscalls_per_job "$BIN/bench_print" journal-jobs)"
else
  echo "strace is missing (tools/debian-packages-bench.txt)"
fi

echo
echo "== A new session's database components"
step "$BIN/bench_database"

echo
echo "== The job journal: HTTP prints with it on and off (alternate rounds), listing a million rows"
step "$BIN/bench_journal" "$ROUND_SECS" "$ROUNDS" "${BENCH_FILE_DIR:-/dev/shm}"

echo
echo "== Network printer (tcp://127.0.0.1, the tests' fake ESC/POS printer), against a bare client"
echo "(the bare client: connect, send the job's bytes, end the sending, wait for the printer's close)"
[ -x "$BIN/bench_netprint" ] && step "$BIN/bench_netprint" 1.5
if [ -x "$BIN/bench_netprint" ] && command -v strace >/dev/null; then
  echo "System calls per job (strace -c -f, $JOBS jobs one after another; the fake printer's"
  echo "accept4, poll, read and close included on both sides):"
  echo "bare client: $(syscalls_per_job "$BIN/bench_netprint" bare-jobs)"
  echo "print_texto: $(syscalls_per_job "$BIN/bench_netprint" jobs)"
fi

echo
echo "== Service memory"
start_service /dev/null
sleep 0.5
goal "service memory, idle, before any print" "$(rss_kb "$service_pid")" "<=" 10240 " kB"
"$BIN/bench_conn" idle "$HTTP" "$path" 1000 3 >"$work/idle.txt" &
idle_pid=$!
sleep 2
goal "service memory, $(head -1 "$work/idle.txt" | awk '{print $1}') idle keep-alive connections" \
  "$(rss_kb "$service_pid")" "<=" 40960 " kB"
wait "$idle_pid"

echo
echo "== HTTP keep-alive, 50 connections, 1 KiB receipt to /dev/null, against nginx 'return 200'"
echo "(the same request bytes to both, wrk -t2 -c50; a private nginx on 127.0.0.1:$NGINX_PORT)"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server { listen 127.0.0.1:$NGINX_PORT; location / { return 200; } }
}
CONF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" >/dev/null 2>&1 &
pids+=($!)
wait_listening "$NGINX_PORT"
ours_rates=() ngx_rates=() ratios=() ours_p99=() ngx_p99=()
for _ in $(seq 1 "$ROUNDS"); do
  read -r o op rest <<<"$(WRK_SECS=$ROUND_SECS run_wrk "http://127.0.0.1:$HTTP$path" 50)"
  read -r n np _ <<<"$(WRK_SECS=$ROUND_SECS run_wrk "http://127.0.0.1:$NGINX_PORT$path" 50)"
  [ -n "$rest" ] && echo "print_texto: $rest"
  ours_rates+=("$o") ngx_rates+=("$n") ratios+=("$(ratio "$o" "$n")")
  ours_p99+=("$(to_ms "$op")") ngx_p99+=("$(to_ms "$np")")
done
http_keepalive=$(median "${ours_rates[@]}")
ngx=$(median "${ngx_rates[@]}")
echo "print_texto: $http_keepalive req/s (p99 $(median "${ours_p99[@]}") ms)"
echo "nginx:       $ngx req/s (p99 $(median "${ngx_p99[@]}") ms)"
echo "rounds' ratios: ${ratios[*]}"
goal "HTTP keep-alive to /dev/null, x nginx 'return 200'" "$(median "${ratios[@]}")" ">=" 0.8
# The clients send back the session id they were given; without one, every
# request above starts a session of its own (and the oldest of the 10000
# kept is dropped).
read -r sess sess_p99 rest <<<"$(run_wrk "http://127.0.0.1:$HTTP$path" 50 \
  -H "Pragma: dssession=123456.654321.111111")"
echo "print_texto, the session sent back: $sess req/s (p99 $sess_p99) $rest; ratio $(ratio "$sess" "$ngx")"

echo
echo "== HTTP keep-alive, 50 connections, 1 KiB receipt to a plain file, against the raw floor"
echo "(the floor: open+truncate+write+close of the same 1 KiB in C per request, one thread,"
echo " no network: what printing the request's receipt costs at least)"
# The floor makes the file: the print path never creates one under /dev.
"$BIN/bench_print" floor 0.1 "$files" >/dev/null
start_service "$files/quenmar-bench-print.out"
ours_rates=() floors=() ratios=() ours_p99=()
for _ in $(seq 1 "$ROUNDS"); do
  read -r o op rest <<<"$(WRK_SECS=$ROUND_SECS run_wrk "http://127.0.0.1:$HTTP$path" 50)"
  f=$("$BIN/bench_print" floor "$ROUND_SECS" "$files")
  [ -n "$rest" ] && echo "print_texto: $rest"
  ours_rates+=("$o") floors+=("$f") ratios+=("$(ratio "$o" "$f")") ours_p99+=("$(to_ms "$op")")
done
echo "print_texto: $(median "${ours_rates[@]}") req/s (p99 $(median "${ours_p99[@]}") ms)"
echo "the floor: $(median "${floors[@]}")/s"
echo "rounds' ratios: ${ratios[*]}"
goal "HTTP keep-alive to a plain file, x the floor" "$(median "${ratios[@]}")" ">=" 0.9
if command -v strace >/dev/null; then
  # The service's threads while one keep-alive connection asks $JOBS times.
  strace -f -c -o "$work/strace.service" -p "$service_pid" 2>/dev/null &
  strace_pid=$!
  sleep 1
  "$BIN/bench_conn" sequence "$HTTP" "$path" "$JOBS" 0 >/dev/null
  kill -INT "$strace_pid"
  wait "$strace_pid" 2>/dev/null
  : >"$work/strace.none"
  echo "system calls of the service: $(per_job_calls "$work/strace.none" "$work/strace.service" "$JOBS")"
fi

echo
echo "== One new connection per job, 50 clients, 1 KiB receipt to /dev/null, against p910nd"
start_service /dev/null
mkdir -p /var/lock/p910nd  # p910nd keeps its lock file there
p910nd -d -i 127.0.0.1 -f /dev/null 2 >/dev/null 2>&1 &
pids+=($!)
wait_listening 9102 || echo "p910nd did not start"
read -r ours_c _ <<<"$("$BIN/bench_conn" http-close "$HTTP" "$path" 50 "$SECS" | tee "$work/close.txt")"
read -r p9_c _ <<<"$("$BIN/bench_conn" raw-close 9102 "$work/receipt.raw" 50 "$SECS" | tee "$work/p910nd.txt")"
echo "print_texto: $(cat "$work/close.txt")"
echo "p910nd:      $(cat "$work/p910nd.txt")"
goal "one connection per job, x p910nd" "$(ratio "${ours_c%/s}" "${p9_c%/s}")" ">=" 1

echo
echo "== TCP transport, 50 connections, 1 KiB receipt to /dev/null, filters on"
if [ -x "$BIN/bench_tcp" ]; then
  step "$BIN/bench_tcp" "$SECS" | tee "$work/tcp.txt"
  tcp_rate=$(grep -o '[0-9.]* calls/s' "$work/tcp.txt" | head -1 | awk '{print $1}')
  echo "HTTP keep-alive in this run: $http_keepalive req/s"
  goal "TCP transport, x HTTP keep-alive" "$(ratio "$tcp_rate" "$http_keepalive")" ">=" 0.5
fi

echo
echo "== Hostile clients: requests held unfinished, password guessing; the unit's exposure"
step "$(cd "$(dirname "$0")" && pwd)/hostile.sh" "$BIN"

echo
echo "== Soak: both transports, hostile clients and printer faults for SOAK_SECONDS (default 120)"
[ -x "$BIN/bench_soak" ] && step "$BIN/bench_soak" "$BIN" "${SOAK_SECONDS:-120}"

echo
echo "== Desktop program (Xvfb with a tray host)"
here=$(cd "$(dirname "$0")" && pwd)
step "$here/../tools/with-x-tray.sh" "$here/desktop.sh" "$BIN"

echo
echo "== Goals ($(( $(date +%s) - started )) s in all; load average at the start $load_at_start, at the end $(cut -d' ' -f1-3 /proc/loadavg))"
grep -E '^(PASS|FAIL)  ' "$work/verdicts.log"
echo "(the speed ratios are meant for a quiet machine: a load above 1 from other programs makes them FAIL)"
