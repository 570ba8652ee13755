#!/usr/bin/env bash
# The desktop program's figures, on an X server with a tray host (run it
# through tools/with-x-tray.sh; bench/run.sh does): its memory idle with the
# window shown and in the tray with the server connected, the time from start
# to the window on the screen, and the time a second copy takes to bring the
# first forward once its notice is closed. Times are medians of RUNS runs
# (5 by default), read by polling the window's state every few milliseconds.
# Goals: 45 MB RSS, 300 ms to the window, 200 ms to bring the first copy back.
# Usage: bench/desktop.sh [BIN_DIR]   (default build/release/bin)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(cd "${1:-build/release/bin}" && pwd)
runs=${RUNS:-5}
[ -n "${DISPLAY:-}" ] || { echo "no X server: run through tools/with-x-tray.sh" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for f in QuenmarDatasnapPrinter libquenmar_page.so quenmar-config; do cp "$bin/$f" "$work/"; done
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"

porta=$(free_porta $(shuf -i 3000-6999 -n 300)) || { echo "no free port pair" >&2; exit 2; }
"$work/quenmar-config" --dir "$work" set Porta="$porta" Usuario=BENCH Senha=BENCH op_impr=1 \
  vimpressora=/dev/null vtipo_impressora=EPSON condensa=N corta=N >/dev/null
printf 'DATABASE_PATH=/srv/dados/BASE.FDB\r\n' >"$work/SYS_INFO.INI"

title="Quenmar Datasnap Printer Server"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
viewable() { xwininfo -name "$1" 2>/dev/null | grep -q IsViewable; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
start() {
  "$work/QuenmarDatasnapPrinter" "$@" >>"$work/desktop.log" 2>&1 &
  pid=$!
  pids+=("$pid")
}
stop() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  while viewable "$title"; do sleep 0.01; done
}

status=0
report() {  # name value unit goal
  local verdict=PASS
  [ "$2" -le "$4" ] || { verdict=FAIL; status=1; }
  printf '%s  %s: %d %s (goal <= %d %s)\n' "$verdict" "$1" "$2" "$3" "$4" "$3"
}

# Start to window on the screen; with the CPU time the program used by then,
# which the machine's load does not stretch.
times=()
cpu=()
tick=$(getconf CLK_TCK)
for _ in $(seq 1 "$runs"); do
  t0=$(now_ms)
  start
  until viewable "$title"; do sleep 0.002; done
  times+=($(($(now_ms) - t0)))
  cpu+=($(awk -v t="$tick" '{ print int(($14 + $15) * 1000 / t) }' "/proc/$pid/stat"))
  stop
done
report "start to window shown (median of $runs)" "$(printf '%s\n' "${times[@]}" | median)" ms 300
printf '%-52s %6d ms  (load average %s)\n' "  CPU time used by then (median)" \
  "$(printf '%s\n' "${cpu[@]}" | median)" "$(cut -d' ' -f1 /proc/loadavg)"

# Memory, idle: the window shown, then in the tray with the server connected.
start
until viewable "$title"; do sleep 0.01; done
sleep 3
report "idle, window shown" "$(rss_kb "$pid")" kB 46080
stop
start /a
until listening "$porta"; do sleep 0.01; done
while viewable "$title"; do sleep 0.01; done
sleep 3
report "idle, in the tray, server connected" "$(rss_kb "$pid")" kB 46080
stop

# A second copy: from its notice's OK to the first copy's window back from
# the tray (a fresh first copy with "/a" each run).
times=()
for _ in $(seq 1 "$runs"); do
  start /a
  until listening "$porta"; do sleep 0.01; done
  until xwininfo -name "$title" 2>/dev/null | grep -q IsUnMapped; do sleep 0.01; done
  "$work/QuenmarDatasnapPrinter" >>"$work/desktop.log" 2>&1 &
  second=$!
  pids+=("$second")
  until box=$(xdotool search --onlyvisible --name '^ATENÇÃO$' 2>/dev/null | head -1) && [ -n "$box" ]; do
    sleep 0.01
  done
  xdotool windowfocus --sync "$box"
  t0=$(now_ms)
  xdotool key Return
  until viewable "$title"; do sleep 0.002; done
  times+=($(($(now_ms) - t0)))
  wait "$second" || { echo "the second copy ended with $?" >&2; status=1; }
  stop
done
report "second copy: OK to the first copy shown (median of $runs)" \
  "$(printf '%s\n' "${times[@]}" | median)" ms 200
exit "$status"
