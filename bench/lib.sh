# Shell steps the benchmark scripts share; sourced, not run.

. "$(dirname "${BASH_SOURCE[0]}")/../tools/ports.sh"

# Starts the service program copied into folder $1, which holds its settings,
# with its error files and output there; sets pid. Then waits up to 10 s until
# every port after $1 listens, else shows its output and exits 2.
start_service() {
  local work=$1
  shift
  (cd "$work" && exec env QUENMAR_ERROR_DIR="$work/" STATE_DIRECTORY="$work" ./QuenmarDatasnapPrinterService) \
    >"$work/service.log" 2>&1 &
  pid=$!
  wait_listening "$@" && return 0
  echo "the service did not start:" >&2
  cat "$work/service.log" >&2
  exit 2
}

# Makes a fresh folder $work with copies of the service, its page module and
# quenmar-config from folder $1; on exit, the service started there ($pid)
# is stopped and the folder removed.
service_work_folder() {
  work=$(mktemp -d)
  pid=""
  trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
  local f
  for f in QuenmarDatasnapPrinterService libquenmar_page.so quenmar-config; do cp "$1/$f" "$work/"; done
}
