#!/usr/bin/env bash
# The Windows desktop program's idle memory under Wine: the main window shown
# (server stopped, then started), after 5 s at rest. Wine gives a process's
# working set as its Linux resident size (VmRSS), which is what this reads;
# PSS shares Wine's own libraries among its processes. Windows itself can
# differ: its system DLLs are shared and counted otherwise.
#
# Most of a Win32 process under Wine is Wine itself (its DLLs, the loader,
# the process's heaps), so the same figures are read first for a baseline of
# our own, bench_idle_window.exe: one window and a message loop, built with
# the same toolchain, in the same Wine, on the same desktop. "ours" is the
# program's figure less the baseline's: what the program itself holds.
# Usage (Windows build done):
#   tools/with-wine.sh tools/with-x-tray.sh bench/desktop_windows.sh [BIN_DIR]
# (default build/windows/bin). The goal: at most 15 MB with the window shown.
# "private" is the process's own pages (no library shared with another
# process). Measure on a quiet machine.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-build/windows/bin}" && pwd)
[ -n "${WINEPREFIX:-}" ] && [ -n "${DISPLAY:-}" ] || {
  echo "run under tools/with-wine.sh and tools/with-x-tray.sh" >&2; exit 2; }
. "$here/../tests/windows/wine_desktop.sh"
trap wine_desktop_down EXIT
wine_desktop_up "$bin" || exit 1
folder="$WINEPREFIX/drive_c/Quenmar Bench"
mkdir -p "$folder"
cp "$bin/QuenmarDatasnapPrinter.exe" "$bin/quenmar-config.exe" "$bin/bench_idle_window.exe" "$folder/"
printf '[SYS_INFO]   1C:\\dados\\base.fdb\r\n' >"$folder/SYS_INFO.INI"
wine 'C:\Quenmar Bench\quenmar-config.exe' set Porta=8411 Usuario=caixa Senha=segredo op_impr=1 \
  'vimpressora=C:\Quenmar Bench\recibo.prn' >/dev/null

# Starts a program of the bench folder and waits for its window: sets pid
# (the Wine process) and id (the X window).
start() {  # exe title
  wine "C:\\Quenmar Bench\\$1" >/dev/null 2>&1 &
  pid=$!
  id=""
  for _ in $(seq 1 600); do
    id=$(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -n1)
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "the window of $1 did not show" >&2; exit 1; }
}
# Sets rss, pss, own and image (KiB) of pid after 5 s at rest; image is the
# part of rss that is pages of the .exe file itself (mapped from the file:
# Windows counts such pages as shareable).
read_figures() {  # exe
  sleep 5
  image=$(awk -v exe="$1" '/^[0-9a-f]+-[0-9a-f]+ / {m = (index($0, exe) > 0)} m && /^Rss:/ {s += $2}
                          END {print s + 0}' "/proc/$pid/smaps")
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
  own=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
}
mb() { echo "scale=1; $1/1024" | bc; }
line() {  # label rss pss own threads image
  printf '%-34s working set %5s MB   PSS %5s MB   private %5s MB   threads %-2s  .exe pages %s MB\n' \
    "$1" "$(mb "$2")" "$(mb "$3")" "$(mb "$4")" "$5" "$(mb "$6")"
}

start bench_idle_window.exe 'Quenmar Bench Baseline'
read_figures bench_idle_window.exe
base_rss=$rss base_pss=$pss base_own=$own
line "baseline (a window, a loop)" "$rss" "$pss" "$own" "$threads" "$image"
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null

start QuenmarDatasnapPrinter.exe 'Quenmar Datasnap Printer Server'
read_figures QuenmarDatasnapPrinter.exe
line "window shown, server stopped" "$rss" "$pss" "$own" "$threads" "$image"
line "  ours (less the baseline)" $((rss - base_rss)) $((pss - base_pss)) $((own - base_own)) - "$image"
xdotool mousemove --window "$id" 77 252 click 1
read_figures QuenmarDatasnapPrinter.exe
line "window shown, server started" "$rss" "$pss" "$own" "$threads" "$image"
line "  ours (less the baseline)" $((rss - base_rss)) $((pss - base_pss)) $((own - base_own)) - "$image"
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
