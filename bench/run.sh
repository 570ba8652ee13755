#!/usr/bin/env bash
# `make bench`: every speed and memory figure in one run, side by side with
# its reference. Loopback only; each load stops by itself.
#   bench/run.sh BIN_DIR        (BENCH_SECONDS=10 by default per load)
set -uo pipefail
BIN=$(cd "${1:-build/release/bin}" && pwd)
SECS=${BENCH_SECONDS:-10}
PORTA=${BENCH_PORTA:-8311}
HTTP=$PORTA
NGINX_PORT=$((PORTA + 1))
work=$(mktemp -d /tmp/quenmar-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cp "$BIN/QuenmarDatasnapPrinterService" "$BIN/libquenmar_page.so" "$BIN/quenmar-config" "$work/"

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
wait_port() { for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

service_pid=""
start_service() {  # $1: printer device
  [ -n "$service_pid" ] && { kill "$service_pid"; wait "$service_pid" 2>/dev/null; }
  "$work/quenmar-config" --dir "$work" set Porta="$PORTA" Usuario=BENCH Senha=BENCH op_impr=1 \
    vimpressora="$1" vtipo_impressora=EPSON condensa=N corta=N >/dev/null
  QUENMAR_ERROR_DIR="$work" "$work/QuenmarDatasnapPrinterService" >"$work/service.log" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
  wait_port "$HTTP" || { echo "service did not start"; cat "$work/service.log"; exit 1; }
}

# wrk: "<requests/s> <p99>"
run_wrk() {  # $1 URL, $2 connections, then any further wrk options
  local url=$1 conns=$2
  shift 2
  wrk -t2 -c"$conns" -d"${SECS}s" --latency "$@" "$url" 2>&1 |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} /Non-2xx/ {e=$NF} END {printf "%s %s%s\n", r, p, (e ? " non-2xx=" e : "")}'
}

text=$(for i in $(seq 1 40); do printf 'Item %02d  Cafe com leite ...... R$ 7,50\n' "$i"; done | head -c 1024)
value=$(printf %s "$text" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
path="/datasnap/rest/TServerMethods1/print_texto/BENCH/BENCH/$(printf %s "$value" | sed 's/%/%25/g')/"
printf %s "$text" | sed 's/$/\r/' > "$work/receipt.raw"

echo "== In-process print path"
"$BIN/bench_print" 3 "$work" | tee "$work/print.txt"
floor=$(awk '/raw floor/ {print $(NF)}' "$work/print.txt" | tr -d '/s')
[ -x "$BIN/bench_page_render" ] && "$BIN/bench_page_render"

echo
echo "== A new session's database components"
"$BIN/bench_database"

echo
echo "== Network printer (tcp://127.0.0.1, the tests' fake ESC/POS printer), against a bare client"
[ -x "$BIN/bench_netprint" ] && "$BIN/bench_netprint" 1.5

echo
echo "== Service memory"
start_service /dev/null
sleep 0.5
echo "idle, before any print: $(rss_kb "$service_pid") kB (goal <= 10240 kB)"
"$BIN/bench_conn" idle "$HTTP" "$path" 1000 3 >"$work/idle.txt" &
idle_pid=$!
sleep 2
echo "with $(head -1 "$work/idle.txt" | awk '{print $1}') idle keep-alive connections: $(rss_kb "$service_pid") kB (goal <= 40960 kB)"
wait "$idle_pid"

echo
echo "== HTTP keep-alive, 50 connections, 1 KiB receipt to /dev/null, against nginx 'return 200'"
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
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >/dev/null 2>&1 &
pids+=($!)
wait_port "$NGINX_PORT"
read -r ours ours_p99 rest <<<"$(run_wrk "http://127.0.0.1:$HTTP$path" 50)"
read -r ngx ngx_p99 _ <<<"$(run_wrk "http://127.0.0.1:$NGINX_PORT$path" 50)"
echo "print_texto: $ours req/s (p99 $ours_p99) $rest"
echo "nginx:       $ngx req/s (p99 $ngx_p99)"
echo "ratio: $(ratio "$ours" "$ngx") (goal >= 0.5)"
http_keepalive=$ours
# The clients send back the session id they were given; without one, every
# request above starts a session of its own (and the oldest of the 10000
# kept is dropped).
read -r sess sess_p99 rest <<<"$(run_wrk "http://127.0.0.1:$HTTP$path" 50 \
  -H "Pragma: dssession=123456.654321.111111")"
echo "print_texto, the session sent back: $sess req/s (p99 $sess_p99) $rest; ratio $(ratio "$sess" "$ngx")"

echo
echo "== HTTP keep-alive, 50 connections, 1 KiB receipt to a plain file, against the raw floor"
start_service "$work/printer.out"
read -r ours ours_p99 rest <<<"$(run_wrk "http://127.0.0.1:$HTTP$path" 50)"
echo "print_texto: $ours req/s (p99 $ours_p99) $rest"
echo "raw open-truncate-write-close floor: $floor/s"
echo "ratio: $(ratio "$ours" "$floor") (goal >= 0.9)"

echo
echo "== One new connection per job, 50 clients, 1 KiB receipt to /dev/null, against p910nd"
start_service /dev/null
mkdir -p /var/lock/p910nd  # p910nd keeps its lock file there
p910nd -d -i 127.0.0.1 -f /dev/null 2 >/dev/null 2>&1 &
pids+=($!)
wait_port 9102 || echo "p910nd did not start"
read -r ours_c _ <<<"$("$BIN/bench_conn" http-close "$HTTP" "$path" 50 "$SECS" | tee "$work/close.txt")"
read -r p9_c _ <<<"$("$BIN/bench_conn" raw-close 9102 "$work/receipt.raw" 50 "$SECS" | tee "$work/p910nd.txt")"
echo "print_texto: $(cat "$work/close.txt")"
echo "p910nd:      $(cat "$work/p910nd.txt")"
echo "ratio: $(ratio "${ours_c%/s}" "${p9_c%/s}") (goal >= 1)"

echo
echo "== TCP transport, 50 connections, 1 KiB receipt to /dev/null, filters on"
if [ -x "$BIN/bench_tcp" ]; then
  "$BIN/bench_tcp" "$SECS" | tee "$work/tcp.txt"
  tcp_rate=$(grep -o '[0-9.]* calls/s' "$work/tcp.txt" | head -1 | awk '{print $1}')
  echo "HTTP keep-alive in this run: $http_keepalive req/s; ratio TCP/HTTP: $(ratio "$tcp_rate" "$http_keepalive") (goal >= 0.5)"
fi

echo
echo "== Hostile clients: requests held unfinished, password guessing; the unit's exposure"
"$(cd "$(dirname "$0")" && pwd)/hostile.sh" "$BIN"

echo
echo "== Soak: both transports, hostile clients and printer faults for SOAK_SECONDS (default 120)"
[ -x "$BIN/bench_soak" ] && "$BIN/bench_soak" "$BIN" "${SOAK_SECONDS:-120}"

echo
echo "== Desktop program (Xvfb with a tray host)"
here=$(cd "$(dirname "$0")" && pwd)
"$here/../tools/with-x-tray.sh" "$here/desktop.sh" "$BIN"
