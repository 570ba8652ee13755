# Port checks that the tools, the package test and the benchmarks share;
# sourced, not run. Linux only: they read /proc/net.

# Succeeds when something listens on TCP port $1 (IPv4 or IPv6): a listening
# socket shows in /proc/net/tcp* as local address ":<hex port>" in state 0A.
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Succeeds when every port given listens.
all_listening() {
  local port
  for port in "$@"; do listening "$port" || return 1; done
}

# Waits until every port given listens, up to 10 s; fails after that.
wait_listening() {
  for _ in $(seq 1 200); do
    all_listening "$@" && return 0
    sleep 0.05
  done
  all_listening "$@"
}

# Waits until port $1 no longer listens, up to 5 s; fails after that.
wait_closed() {
  for _ in $(seq 1 100); do
    listening "$1" || return 0
    sleep 0.05
  done
  return 1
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

# Prints a port from 20000 to 59999 on which nothing listens; fails after
# 100 tries.
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 40000))
    listening "$p" || { echo "$p"; return 0; }
  done
  return 1
}
