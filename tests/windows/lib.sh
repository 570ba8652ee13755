# Helpers of the Windows edition's scripted tests (sourced). They run inside
# tools/with-wine.sh, which exports WINEPREFIX and the rest.

failures=0
# Records a failed check with its message; the script goes on and ends
# with the count.
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what, expected, actual
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; else echo "ok: $1"; fi
}
expect_contains() {  # what, needle, haystack
  case $3 in *"$2"*) echo "ok: $1" ;; *) fail "$1: [$2] not in [$3]" ;; esac
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "every check passed"
}

[ -n "${WINEPREFIX:-}" ] || { echo "run this under tools/with-wine.sh" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 2; }

readonly service=QuenmarDSPrinterService
readonly temp_dir=$WINEPREFIX/drive_c/windows/temp

# A file's bytes as hexadecimal, one line.
hex() { od -An -v -tx1 "$1" 2>/dev/null | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
# The bytes of a text (printf escapes allowed) as hexadecimal.
hex_of() { printf "$1" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

# A Porta whose HTTP port and TCP port ("1" + Porta) are both free now.
free_porta() {
  python3 - <<'PY'
import random, socket
def free(port):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
while True:
    p = random.randint(1025, 5999)
    if free(p) and free(int("1" + str(p))):
        print(p)
        break
PY
}

# True when something accepts connections on 127.0.0.1:$1.
accepts() {
  python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(5); sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0 else 1)' "$1"
}

# Holds a port with a listening socket until release_port. (Address reuse
# only lets it bind past connections of earlier checks that linger in
# TIME_WAIT; a listener still keeps every other socket off the port.)
hold_port() {
  coproc HOLDER { python3 -c 'import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", int(sys.argv[1]))); s.listen(); print("held", flush=True); sys.stdin.read()' "$1"; }
  holder_pid=$HOLDER_PID
  read -r _ <&"${HOLDER[0]}" || fail "could not hold port $1"
}
release_port() {
  [ -n "${HOLDER[1]:-}" ] && eval "exec ${HOLDER[1]}>&-"
  wait "$holder_pid" 2>/dev/null || true
}

# The print value of a text as a GET path segment: Base64, percent-encoded,
# and percent-encoded again for the path (the service decodes each segment).
get_segment() {
  python3 -c 'import base64,sys,urllib.parse as u; v=u.quote(base64.b64encode(sys.argv[1].encode()).decode(), safe=""); print(u.quote(v, safe=""))' "$1"
}
# The JSON body of updateprint_json for a text.
json_body() {
  python3 -c 'import base64,json,sys,urllib.parse as u; print(json.dumps({"texto": u.quote(base64.b64encode(sys.argv[1].encode()).decode(), safe="")}))' "$1"
}

# The service's state as the service manager reports it (RUNNING, ...), or
# NONE when it is not registered.
service_state() {
  local out
  out=$(wine sc query "$service" 2>/dev/null | tr -d '\r')
  case $out in *STATE*) sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' <<<"$out" ;; *) echo NONE ;; esac
}

# Starts or stops the service and waits until the manager reports it running
# or stopped (Wine's net returns once the service's process has connected,
# before its start handler has run).
wait_state() {
  for _ in $(seq 1 600); do
    [ "$(service_state)" = "$1" ] && return 0
    sleep 0.1
  done
  fail "the service did not reach $1 (it is $(service_state))"
}
start_service() {
  wine net start "$service" >/dev/null 2>&1
  wait_state RUNNING
}
stop_service() {
  wine net stop "$service" >/dev/null 2>&1
  wait_state STOPPED
}

# Processes of the service's program still alive (zombies of the non-reaping
# parent do not count).
service_processes() {
  ps -eo stat=,args= | awk '$1 !~ /^Z/' | grep -c '[Q]uenmarDatasnapPrinterService.exe' || true
}
