#!/usr/bin/env bash
# What hostile clients cost the service, and how exposed its unit is:
#  - its VmRSS idle, and its peak while 150 clients each hold a request of
#    HELD_KIB KiB (default 3072) unfinished for HELD_SECONDS (default 15):
#    the bound on the bytes all connections hold (implantacao.ini, default
#    256 MiB) keeps it within a small overhead; then its
#    VmRSS 1, 10 and 60 s after those connections closed (goal: back to a few
#    times idle within a minute);
#  - the wrong-password answers per second over GUESS_SECONDS (default 10):
#    one keep-alive connection; 200 connections at once from one address; 200
#    clients taking a new address every five guesses (goal: about one a
#    second for one address, a few a second for all together); and meanwhile
#    how long a client with the right password waits (goal: not held);
#  - systemd-analyze security of the unit INSTALL writes (offline).
# Loopback only; everything stops by itself.
# Usage: bench/hostile.sh [BIN_DIR]   (default build/release/bin)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(cd "${1:-build/release/bin}" && pwd)
held_kib=${HELD_KIB:-3072}
guess_seconds=${GUESS_SECONDS:-10}

service_work_folder "$bin"

porta=$(free_porta $(seq 7300 7999)) || { echo "no free port pair found" >&2; exit 2; }

"$work/quenmar-config" --dir "$work" set Porta="$porta" Usuario=DEMO Senha=DEMO op_impr=1 \
  vimpressora=/dev/null vtipo_impressora=EPSON condensa=N corta=N >/dev/null
printf 'DATABASE_PATH=localhost:/srv/dados/DEMO.FDB\r\n' >"$work/SYS_INFO.INI"
start_service "$work" "$porta"

kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$pid/status"; }
sleep 1
echo "service VmRSS idle:                                  $(kb VmRSS) kB"
idle=$(kb VmRSS)
"$bin/bench_conn" held "$porta" "$held_kib" 150 "${HELD_SECONDS:-15}" | sed 's/^/  /'
hwm=$(kb VmHWM)
echo "service VmHWM with 150 requests of $held_kib KiB held:   $hwm kB (bound on held bytes: 262144 kB;" \
  "above idle and bound: $((hwm - idle - 262144)) kB)"
for after in 1 10 60; do
  sleep $((after - ${last:-0}))
  last=$after
  echo "service VmRSS $after s after they closed:            $(kb VmRSS) kB ($(awk -v r="$(kb VmRSS)" -v i="$idle" 'BEGIN { printf "%.1f", r / i }') times idle)"
done

wrong="/datasnap/rest/TServerMethods1/print_texto/DEMO/ERRADA/QQ%253D%253D/"
good="/datasnap/rest/TServerMethods1/print_texto/DEMO/DEMO/QQ%253D%253D/"
curl -s -o /dev/null "http://127.0.0.1:$porta$good"  # a client that printed before
echo "wrong passwords over one keep-alive connection, $guess_seconds s:"
"$bin/bench_conn" guess "$porta" "$wrong" 1 "$guess_seconds" | sed 's/^/  /'
for mode in guess-one guess-many; do
  sleep 11  # the earlier guesses' pace has run out
  case $mode in
    guess-one) echo "wrong passwords over 200 connections at once from one address, $guess_seconds s:" ;;
    guess-many) echo "wrong passwords from 200 clients, a new address every five guesses, $guess_seconds s:" ;;
  esac
  "$bin/bench_conn" "$mode" "$porta" "$wrong" 200 "$guess_seconds" | sed 's/^/  /' &
  guessing=$!
  sleep 2
  echo "  meanwhile, a right password from 127.0.0.1 answered in" \
    "$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$porta$good") s"
  wait "$guessing"
done

mkdir "$work/units"
QUENMAR_UNIT_DIR="$work/units" "$work/QuenmarDatasnapPrinterService" /INSTALL /SILENT
if command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze security --offline=true (the unit INSTALL writes):"
  systemd-analyze security --offline=true "$work/units/QuenmarDSPrinterService.service" 2>&1 |
    tail -n 1 | sed 's/^/  /'
fi
