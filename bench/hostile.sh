#!/usr/bin/env bash
# What hostile clients cost the service, and how exposed its unit is:
#  - its VmRSS idle, and its peak while 150 clients each hold a request of
#    HELD_KIB KiB (default 3072) unfinished: the bound on the bytes all
#    connections hold (implantacao.ini, default 256 MiB) keeps it;
#  - the wrong-password answers one keep-alive connection gets per second
#    over GUESS_SECONDS (default 10): after five, each waits up to 2 s;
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
"$bin/bench_conn" held "$porta" "$held_kib" 150 5 | sed 's/^/  /'
echo "service VmHWM with 150 requests of $held_kib KiB held:   $(kb VmHWM) kB (bound on held bytes: 256 MiB)"
sleep 1

echo "wrong passwords over one keep-alive connection, $guess_seconds s:"
"$bin/bench_conn" guess "$porta" "/datasnap/rest/TServerMethods1/print_texto/DEMO/ERRADA/QQ%253D%253D/" \
  1 "$guess_seconds" | sed 's/^/  /'

mkdir "$work/units"
QUENMAR_UNIT_DIR="$work/units" "$work/QuenmarDatasnapPrinterService" /INSTALL /SILENT
if command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze security --offline=true (the unit INSTALL writes):"
  systemd-analyze security --offline=true "$work/units/QuenmarDSPrinterService.service" 2>&1 |
    tail -n 1 | sed 's/^/  /'
fi
