#!/usr/bin/env bash
# Idle memory of the service program: runs QuenmarDatasnapPrinterService on a
# demo configuration (thermal printing to a file) in a temporary folder, waits
# until both ports listen, and prints its VmRSS idle, then again after one raw
# print. Goal: 10 MB or less (the page module, and Qt with it, is loaded only
# by the first page). Exits 1 when a figure is above the goal.
# Usage: bench/service_memory.sh [BIN_DIR]   (default build/release/bin)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(cd "${1:-build/release/bin}" && pwd)
goal_kb=10240

service_work_folder "$bin"

porta=$(free_porta $(seq 7300 7999)) || { echo "no free port pair found" >&2; exit 2; }

"$work/quenmar-config" --dir "$work" set Porta="$porta" Usuario=DEMO Senha=DEMO op_impr=1 \
  vimpressora="$work/impressora.txt" vtipo_impressora=EPSON condensa=S corta=S >/dev/null
printf 'DATABASE_PATH=localhost:/srv/dados/DEMO.FDB\r\n' >"$work/SYS_INFO.INI"

start_service "$work" "$porta" "1$porta"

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
