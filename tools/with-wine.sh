#!/usr/bin/env bash
# Runs a command in a private Wine world for the Windows edition's tests, and
# takes it down afterwards (by pid):
# - a fresh Wine prefix with a persistent wineserver (so that Wine's service
#   manager, and the services it started, live until the end);
# - a private CUPS scheduler on a Unix socket with PDF queues (PDF, the
#   default; Balcao-PDF; Cozinha-PDF; Recusa, which refuses jobs), which Wine's
#   spooler lists as the Windows printers;
# - LPT1 of the prefix on a Linux file, and a share \\127.0.0.1\quenmar on a
#   Linux folder (Wine has no SMB client), and Unix links for the link tests.
# Exports WINEPREFIX, CUPS_SERVER, QUENMAR_WINE_ROOT, QUENMAR_CUPS_PDF_DIR and
# the QUENMAR_TEST_* paths the tests read.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
root=$(mktemp -d "${TMPDIR:-/tmp}/quenmar-wine.XXXXXX")
cupsd_pid=""
wineserver_started=""

cleanup() {
  set +e
  if [ -n "$wineserver_started" ]; then
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
  fi
  if [ -n "$cupsd_pid" ]; then
    kill "$cupsd_pid" 2>/dev/null
    for _ in $(seq 1 200); do kill -0 "$cupsd_pid" 2>/dev/null || break; sleep 0.05; done
  fi
  rm -rf "$root"
}
trap cleanup EXIT

# A Windows path (through Wine's Z: drive) for a Linux path.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The scheduler: everything under $root/cups, its own server root included,
# so that the system's printers and settings stay as they are.
c=$root/cups
mkdir -p "$c/spool" "$c/cache" "$c/state" "$c/log" "$c/ppd" "$c/tmp"
# CUPS's filters run as lp: they must reach the spooled files.
chmod 711 "$root" "$c"
chgrp lp "$c/tmp" 2>/dev/null || true
chmod 1770 "$c/tmp"
cat >"$c/cupsd.conf" <<CONF
Listen $c/cups.sock
Browsing No
LogLevel warn
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat >"$c/cups-files.conf" <<CONF
ServerRoot $c
RequestRoot $c/spool
CacheDir $c/cache
StateDir $c/state
TempDir $c/tmp
ErrorLog $c/log/error_log
AccessLog $c/log/access_log
PageLog $c/log/page_log
Printcap $c/printcap
FileDevice Yes
SystemGroup root
CONF
# Job numbers far from those of the system's scheduler, whose PDFs land in
# the same folder: a job's PDF is found by its number.
echo "NextJobId $((700000 + RANDOM * 10))" >"$c/cache/job.cache"
export CUPS_SERVER=$c/cups.sock
cupsd -f -c "$c/cupsd.conf" -s "$c/cups-files.conf" &
cupsd_pid=$!
for _ in $(seq 1 200); do
  [ "$(LC_ALL=C lpstat -r 2>/dev/null)" = "scheduler is running" ] && break
  sleep 0.05
done
for q in PDF Balcao-PDF Cozinha-PDF Recusa; do
  lpadmin -p "$q" -E -v cups-pdf:/ -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd \
          -o PageSize=Letter -o pdftops-renderer-default=pdftocairo 2>/dev/null
done
lpadmin -d PDF
cupsreject -r "recusada para testes" Recusa
home=$(getent passwd "$(id -u)" | cut -d: -f6)
export QUENMAR_CUPS_PDF_DIR="${home:-/root}/PDF"
mkdir -p "$QUENMAR_CUPS_PDF_DIR"

# The prefix, once the printers exist, so that Wine's spooler lists them.
export WINEPREFIX=$root/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
wineserver_started=1
wineboot -i >/dev/null 2>&1
# The prefix is made by a server of its own; once it has gone, one persistent
# server (and so one service manager) serves every program until the end.
wineserver -w
wineserver -p
wine sc query type= service >/dev/null 2>&1 || true

mkdir -p "$root/share" "$WINEPREFIX/dosdevices/unc/127.0.0.1"
ln -s "$root/share" "$WINEPREFIX/dosdevices/unc/127.0.0.1/quenmar"
: >"$root/lpt1.prn"
ln -sf "$root/lpt1.prn" "$WINEPREFIX/dosdevices/lpt1"
echo "alvo do link" >"$root/link-target"
ln -s "$root/link-target" "$WINEPREFIX/drive_c/quenmar-link"
# A link of its own for the test that writes through one (replace_file).
echo "antes" >"$root/replace-target"
ln -s "$root/replace-target" "$WINEPREFIX/drive_c/quenmar-replace-link"
export QUENMAR_WINE_ROOT=$root
export QUENMAR_TEST_LPT='LPT1'
QUENMAR_TEST_LPT_FILE=$(winpath "$root/lpt1.prn")
export QUENMAR_TEST_LPT_FILE
export QUENMAR_TEST_SHARE_PRINTER='\\127.0.0.1\quenmar\recibo.prn'
QUENMAR_TEST_SHARE_FILE=$(winpath "$root/share/recibo.prn")
export QUENMAR_TEST_SHARE_FILE
export QUENMAR_TEST_LINK='C:\quenmar-link'
export QUENMAR_TEST_REPLACE_LINK='C:\quenmar-replace-link'
QUENMAR_TEST_REPLACE_TARGET=$(winpath "$root/replace-target")
export QUENMAR_TEST_REPLACE_TARGET

set +e
"$@"
rc=$?
exit $rc
