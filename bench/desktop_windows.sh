#!/usr/bin/env bash
# The Windows desktop program's idle memory under Wine: the main window shown
# (server stopped, then started), after 5 s at rest. Wine gives a process's
# working set as its Linux resident size (VmRSS), which is what this reads;
# PSS shares Wine's own libraries among its processes. Windows itself can
# differ: its system DLLs are shared and counted otherwise.
# Usage (Windows build done):
#   tools/with-wine.sh tools/with-x-tray.sh bench/desktop_windows.sh [BIN_DIR]
# (default build/windows/bin). The goal: at most 15 MB with the window shown.
# "private" is the process's own pages (no library shared with another
# process), the nearest figure to what the program itself holds.
set -uo pipefail
bin=$(cd "${1:-build/windows/bin}" && pwd)
[ -n "${WINEPREFIX:-}" ] && [ -n "${DISPLAY:-}" ] || {
  echo "run under tools/with-wine.sh and tools/with-x-tray.sh" >&2; exit 2; }
folder="$WINEPREFIX/drive_c/Quenmar Bench"
mkdir -p "$folder"
cp "$bin/QuenmarDatasnapPrinter.exe" "$bin/quenmar-config.exe" "$folder/"
printf '[SYS_INFO]   1C:\\dados\\base.fdb\r\n' >"$folder/SYS_INFO.INI"
wine 'C:\Quenmar Bench\quenmar-config.exe' set Porta=8411 Usuario=caixa Senha=segredo op_impr=1 \
  'vimpressora=C:\Quenmar Bench\recibo.prn' >/dev/null
wine 'C:\Quenmar Bench\QuenmarDatasnapPrinter.exe' >/dev/null 2>&1 &
for _ in $(seq 1 600); do
  id=$(xdotool search --onlyvisible --name '^Quenmar Datasnap Printer Server$' 2>/dev/null | head -n1)
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "${id:-}" ] || { echo "the window did not show" >&2; exit 1; }
pid=$(pgrep -f 'Quenmar Bench.QuenmarDatasnapPrinter.exe' | head -n1)
figures() {
  sleep 5
  local rss pss own
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
  own=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup")
  printf '%-30s working set %5.1f MB   PSS %5.1f MB   private %5.1f MB\n' "$1" \
    "$(echo "$rss/1024" | bc -l)" "$(echo "$pss/1024" | bc -l)" "$(echo "$own/1024" | bc -l)"
}
figures "window shown, server stopped"
xdotool mousemove --window "$id" 77 252 click 1
figures "window shown, server started"
kill "$pid" 2>/dev/null
