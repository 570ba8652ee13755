#!/usr/bin/env bash
# Runs a command on a fresh X server (Xvfb on a free display) with a tray host
# (trayer) on it, as a desktop with a notification area: used by the desktop
# program's tests, its screenshots and its benchmarks. The X server and the
# tray host end with the command; its exit code is returned.
# Usage: tools/with-x-tray.sh [--no-tray] COMMAND [ARGS...]
set -euo pipefail
if [ "${1:-}" = "--inner" ]; then
  shift
  tray=$1
  shift
  trayer_pid=""
  stop_tray() {
    if [ -n "$trayer_pid" ]; then
      kill "$trayer_pid" 2>/dev/null || true
      wait "$trayer_pid" 2>/dev/null || true
    fi
  }
  trap stop_tray EXIT
  if [ "$tray" = yes ]; then
    # Tray clients may start only once the tray's window exists. On a busy
    # machine trayer can be slow to map its panel, or die while the X server
    # settles: it is restarted, and its last error is shown if it never comes.
    tray_log=$(mktemp)
    up=no
    for _attempt in 1 2 3; do
      trayer --edge top --align right --widthtype request --height 32 --transparent false \
        >"$tray_log" 2>&1 &
      trayer_pid=$!
      for _ in $(seq 1 1200); do
        if xwininfo -name panel >/dev/null 2>&1; then up=yes; break; fi
        kill -0 "$trayer_pid" 2>/dev/null || break
        sleep 0.05
      done
      [ "$up" = yes ] && break
      stop_tray
      trayer_pid=""
    done
    if [ "$up" != yes ]; then
      echo "with-x-tray: trayer did not start" >&2
      cat "$tray_log" >&2
      rm -f "$tray_log"
      exit 1
    fi
    rm -f "$tray_log"
  fi
  rc=0
  "$@" || rc=$?
  exit "$rc"
fi

tray=yes
if [ "${1:-}" = "--no-tray" ]; then
  tray=no
  shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--no-tray] COMMAND [ARGS...]" >&2; exit 2; }
for tool in xvfb-run xwininfo trayer; do
  command -v "$tool" >/dev/null || { echo "with-x-tray: $tool missing (tools/debian-packages.txt)" >&2; exit 1; }
done
# Qt wants a private runtime folder; a fresh one unless the caller has one.
own_runtime=""
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
  own_runtime=$(mktemp -d)
  chmod 700 "$own_runtime"
  export XDG_RUNTIME_DIR=$own_runtime
fi
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
rc=0
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" --inner "$tray" "$@" || rc=$?
[ -z "$own_runtime" ] || rm -rf "$own_runtime"
exit "$rc"
