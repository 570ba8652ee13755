#!/usr/bin/env bash
# Idle memory of the service program: runs QuenmarDatasnapPrinterService on a
# demo configuration (thermal printing to a file) in a temporary folder, waits
# until both ports listen, and prints its VmRSS idle, then again after one raw
# print. Goal: 10 MB or less (the page module, and Qt with it, is loaded only
# by the first page). Exits 1 when a figure is above the goal.
# Usage: bench/service_memory.sh [BIN_DIR]   (default build/release/bin)
set -euo pipefail
bin=$(cd "${1:-build/release/bin}" && pwd)
goal_kb=10240

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

for f in QuenmarDatasnapPrinterService libquenmar_page.so quenmar-config; do cp "$bin/$f" "$work/"; done

listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
porta=""
for p in $(seq 7300 7999); do
  if ! listening "$p" && ! listening "1$p"; then porta=$p; break; fi
done
[ -n "$porta" ] || { echo "no free port pair found" >&2; exit 2; }

"$work/quenmar-config" --dir "$work" set Porta="$porta" Usuario=DEMO Senha=DEMO op_impr=1 \
  vimpressora="$work/impressora.txt" vtipo_impressora=EPSON condensa=S corta=S >/dev/null
printf 'DATABASE_PATH=localhost:/srv/dados/DEMO.FDB\r\n' >"$work/SYS_INFO.INI"

(cd "$work" && exec env QUENMAR_ERROR_DIR="$work/" ./QuenmarDatasnapPrinterService) \
  >"$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  listening "$porta" && listening "1$porta" && break
  sleep 0.05
done
if ! listening "$porta" || ! listening "1$porta"; then
  echo "the service did not start:" >&2; cat "$work/service.log" >&2; exit 2
fi

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
sleep 1
idle=$(rss)
printf 'Recibo de teste\n' | "$bin/quenmar-print" --porta "$porta" --usuario DEMO --senha DEMO >/dev/null
sleep 1
after=$(rss)

status=0
report() {
  local verdict=ok
  [ "$2" -le "$goal_kb" ] || { verdict="ABOVE GOAL"; status=1; }
  printf '%-34s %6d kB  (goal <= %d kB) %s\n' "$1" "$2" "$goal_kb" "$verdict"
}
report "service VmRSS, idle after start:" "$idle"
report "service VmRSS, after a raw print:" "$after"
exit $status
