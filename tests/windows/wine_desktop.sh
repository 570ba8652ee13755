# Wine's desktop for a script that starts Windows programs with windows on an
# X server (sourced). wine_desktop_up BIN_DIR starts BIN_DIR/wine_desktop.exe
# and returns once Wine's desktop can give windows; wine_desktop_down ends it.
# Without it, the first program to ask for a window starts Wine's desktop
# process and waits 10 s for it: on a loaded machine that is too short, the
# program gets no display driver and its first window fails
# (tests/windows/wine_desktop.cpp). Both work under set -e.

wine_desktop_pid=""

wine_desktop_up() {
  local exe=$1/wine_desktop.exe line fifo
  [ -f "$exe" ] || { echo "wine_desktop: $exe is missing" >&2; return 1; }
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/wine-desktop.XXXXXX")
  mkfifo "$fifo"
  # A try that got no driver ends at once, and Wine's desktop process goes
  # on starting: the next try finds it further on. 30 tries of up to 10 s.
  for _ in $(seq 1 30); do
    wine "$exe" >"$fifo" 2>/dev/null &
    wine_desktop_pid=$!
    line=""
    IFS= read -r -t 60 line <"$fifo" || true
    if [ "${line%$'\r'}" = pronto ]; then
      rm -f "$fifo"
      return 0
    fi
    kill "$wine_desktop_pid" 2>/dev/null || true
    wait "$wine_desktop_pid" 2>/dev/null || true
    wine_desktop_pid=""
    sleep 1
  done
  rm -f "$fifo"
  echo "wine_desktop: Wine's desktop did not come up" >&2
  return 1
}

wine_desktop_down() {
  [ -n "$wine_desktop_pid" ] || return 0
  kill "$wine_desktop_pid" 2>/dev/null || true
  wait "$wine_desktop_pid" 2>/dev/null || true
  wine_desktop_pid=""
}
