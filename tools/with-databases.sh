#!/usr/bin/env bash
# Runs a command with a private Firebird 3 server and a private MariaDB
# server for the database tests: each on a free port of 127.0.0.1, with its
# files (and its own SYSDBA and MariaDB user, with passwords drawn at random
# for the run) in a fresh folder, stopped by pid afterwards. The system's own
# instances and their passwords are never used or touched.
#
#   tools/with-databases.sh COMMAND...
#   tools/with-databases.sh --control DIR start|stop firebird|mariadb
#
# Without root, or without the servers installed (make deps installs them),
# the command still runs and the database tests skip, saying why. As root
# with the servers installed, a server that does not start fails the run.
#
# Exported while the command runs:
#   QUENMAR_DB_DIR       the servers' folder
#   QUENMAR_DB_CONTROL   "this script --control DIR": stops or starts a server
#   QUENMAR_FB_PORT, QUENMAR_FB_USER, QUENMAR_FB_PASSWORD
#   QUENMAR_FB_FISCAL    location of a database whose table MDFE has NUMERO
#   QUENMAR_FB_PLAIN     location of a database whose table MDFE lacks it
#   QUENMAR_MYSQL_PORT, QUENMAR_MYSQL_DATABASE, QUENMAR_MYSQL_USER,
#   QUENMAR_MYSQL_PASSWORD (a table "registro" (id INT) is there)
set -uo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
FIREBIRD_SERVER=/usr/sbin/firebird
MARIADBD=/usr/sbin/mariadbd

say() { echo "with-databases: $*" >&2; }

# Alive: the process exists and is no zombie (a server whose parent is gone
# may stay a zombie where pid 1 does not reap).
alive() { [ -r "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

. "${self%/*}/ports.sh"

random_password() {  # upper case: servidor.cfg keeps its password in upper case
  local pw
  pw=$(head -c 512 /dev/urandom | tr -dc 'A-Z0-9')
  echo "${pw:0:16}"
}

stop_pidfile() {  # PIDFILE
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 0
  [ -n "$pid" ] || return 0
  if alive "$pid"; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.05; done
    # A Firebird server signalled while it is still starting may never act
    # on it.
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null
      for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.05; done
    fi
  fi
  rm -f "$1"
}

running() {  # PIDFILE
  local pid
  pid=$(cat "$1" 2>/dev/null) && [ -n "$pid" ] && alive "$pid"
}

start_firebird() {  # DIR; does nothing when it runs
  local d=$1/fb port
  port=$(cat "$d/port")
  running "$d/run/firebird.pid" && return 0
  FIREBIRD=$d/root FIREBIRD_LOCK=$d/lock start-stop-daemon --start --background --make-pidfile \
    --pidfile "$d/run/firebird.pid" --chuid firebird:firebird --exec "$FIREBIRD_SERVER" ||
    return 1
  wait_listening "$port" && return 0
  return 1
}

stop_firebird() {  # DIR
  local d=$1/fb
  stop_pidfile "$d/run/firebird.pid"
  wait_closed "$(cat "$d/port")" || true
}

start_mariadb() {  # DIR; does nothing when it runs
  local m=$1/mysql
  running "$m/server.pid" && return 0
  start-stop-daemon --start --background --make-pidfile --pidfile "$m/server.pid" \
    --exec "$MARIADBD" -- --no-defaults --user=mysql --datadir="$m/data" --socket="$m/sock" \
    --pid-file="$m/mariadbd.pid" --port="$(cat "$m/port")" --bind-address=127.0.0.1 \
    --skip-name-resolve --log-error="$m/err.log" || return 1
  for _ in $(seq 1 400); do
    mariadb-admin --no-defaults --socket="$m/sock" ping >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

stop_mariadb() { stop_pidfile "$1/mysql/server.pid"; }

control() {  # DIR start|stop firebird|mariadb
  local dir=$1 action=$2 server=$3
  case "$action:$server" in
    start:firebird) start_firebird "$dir" ;;
    stop:firebird) stop_firebird "$dir" ;;
    start:mariadb) start_mariadb "$dir" ;;
    stop:mariadb) stop_mariadb "$dir" ;;
    *) say "unknown control: $action $server"; return 2 ;;
  esac
}

setup_firebird() {  # DIR PASSWORD
  local d=$1/fb pw=$2 src="" port f
  for f in /usr/lib/*/firebird/3.0; do [ -f "$f/firebird.msg" ] && src=$f; done
  [ -n "$src" ] || { say "Firebird 3 files not found"; return 1; }
  mkdir -p "$d/root" "$d/data" "$d/lock" "$d/run"
  for f in firebird.msg plugins intl UDF lib plugins.conf; do
    [ -e "$src/$f" ] && ln -s "$src/$f" "$d/root/$f"
  done
  port=$(free_port) || return 1
  echo "$port" >"$d/port"
  # Its own security database: without this line the server, and the user
  # commands below, would use the system's.
  cat >"$d/root/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $d/data/security3.fdb
UdfAccess = None
EOF
  cat >"$d/root/databases.conf" <<EOF
security.db = $d/data/security3.fdb
FISCAL.FDB = $d/data/fiscal.fdb
SEMFISCAL.FDB = $d/data/semfiscal.fdb
EOF
  # The security database, made by the embedded engine with our SYSDBA
  # password (given on standard input, never on a command line).
  echo "CREATE DATABASE '$d/data/security3.fdb' USER 'SYSDBA';" |
    FIREBIRD=$d/root FIREBIRD_LOCK=$d/lock isql-fb -q >"$d/setup.log" 2>&1 || return 1
  echo "CREATE OR ALTER USER SYSDBA PASSWORD '$pw' USING PLUGIN Srp; COMMIT;" |
    FIREBIRD=$d/root FIREBIRD_LOCK=$d/lock isql-fb -q -user SYSDBA "$d/data/security3.fdb" \
      >>"$d/setup.log" 2>&1 || return 1
  chown -R firebird:firebird "$d/data" "$d/lock" "$d/run"
  start_firebird "$1" || { say "Firebird did not start"; return 1; }
  isql-fb -q >>"$d/setup.log" 2>&1 <<EOF || return 1
CREATE DATABASE '127.0.0.1/$port:FISCAL.FDB' USER 'SYSDBA' PASSWORD '$pw' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;
CREATE TABLE MDFE (ID INTEGER NOT NULL PRIMARY KEY, NUMERO INTEGER);
COMMIT;
CREATE DATABASE '127.0.0.1/$port:SEMFISCAL.FDB' USER 'SYSDBA' PASSWORD '$pw' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;
CREATE TABLE MDFE (ID INTEGER NOT NULL PRIMARY KEY);
COMMIT;
EOF
  export QUENMAR_FB_PORT=$port QUENMAR_FB_USER=SYSDBA QUENMAR_FB_PASSWORD=$pw
  export QUENMAR_FB_FISCAL="127.0.0.1/$port:FISCAL.FDB" QUENMAR_FB_PLAIN="127.0.0.1/$port:SEMFISCAL.FDB"
}

setup_mariadb() {  # DIR PASSWORD
  local m=$1/mysql pw=$2 port
  mkdir -p "$m"
  chown mysql:mysql "$m"
  mariadb-install-db --no-defaults --user=mysql --datadir="$m/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$m/install.log" 2>&1 || return 1
  port=$(free_port) || return 1
  echo "$port" >"$m/port"
  start_mariadb "$1" || { say "MariaDB did not start"; return 1; }
  mariadb --no-defaults --socket="$m/sock" -u root >>"$m/install.log" 2>&1 <<EOF || return 1
CREATE DATABASE quenmar;
CREATE USER 'quenmar'@'127.0.0.1' IDENTIFIED BY '$pw';
GRANT ALL ON quenmar.* TO 'quenmar'@'127.0.0.1';
CREATE TABLE quenmar.registro (id INT) ENGINE=InnoDB;
EOF
  export QUENMAR_MYSQL_PORT=$port QUENMAR_MYSQL_DATABASE=quenmar QUENMAR_MYSQL_USER=quenmar
  export QUENMAR_MYSQL_PASSWORD=$pw
}

if [ "${1:-}" = "--control" ]; then
  [ $# -eq 4 ] || { say "usage: $0 --control DIR start|stop firebird|mariadb"; exit 2; }
  control "$2" "$3" "$4"
  exit $?
fi
[ $# -gt 0 ] || { say "usage: $0 COMMAND..."; exit 2; }

dir=""
cleanup() {
  [ -n "$dir" ] || return 0
  stop_firebird "$dir"
  stop_mariadb "$dir"
  rm -rf "$dir"
}

if [ "$(id -u)" -ne 0 ]; then
  say "not root: the database servers are not started (their tests skip)"
elif ! [ -x "$FIREBIRD_SERVER" ] || ! [ -x "$MARIADBD" ] || ! command -v isql-fb >/dev/null; then
  say "Firebird 3 or MariaDB not installed (make deps installs them): their tests skip"
else
  trap 'cleanup; exit 130' INT TERM
  dir=$(mktemp -d /tmp/quenmar-db-XXXXXX)
  # The servers run as their own users and must reach their folders.
  chmod 755 "$dir"
  if ! setup_firebird "$dir" "$(random_password)"; then
    say "Firebird setup failed:"; tail -n 20 "$dir/fb/setup.log" >&2 2>/dev/null
    cleanup; exit 1
  fi
  if ! setup_mariadb "$dir" "$(random_password)"; then
    say "MariaDB setup failed:"; tail -n 20 "$dir/mysql/install.log" "$dir/mysql/err.log" >&2 2>/dev/null
    cleanup; exit 1
  fi
  export QUENMAR_DB_DIR=$dir QUENMAR_DB_CONTROL="$self --control $dir"
fi

"$@"
rc=$?
cleanup
exit $rc
