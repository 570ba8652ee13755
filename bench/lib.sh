# Shell steps the benchmark scripts share; sourced, not run.

# Succeeds when something listens on TCP port $1 (IPv4 or IPv6).
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Prints the first of the ports given whose pair is free: the port itself
# (HTTP) and "1" + port (TCP). Fails when none is.
free_porta() {
  local p
  for p in "$@"; do
    if ! listening "$p" && ! listening "1$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Succeeds when every port given listens.
all_listening() {
  local port
  for port in "$@"; do listening "$port" || return 1; done
}

# Starts the service program copied into folder $1, which holds its settings,
# with its error files and output there; sets pid. Then waits up to 10 s until
# every port after $1 listens, else shows its output and exits 2.
start_service() {
  local work=$1
  shift
  (cd "$work" && exec env QUENMAR_ERROR_DIR="$work/" ./QuenmarDatasnapPrinterService) \
    >"$work/service.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    all_listening "$@" && return 0
    sleep 0.05
  done
  all_listening "$@" && return 0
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
