#!/usr/bin/env bash
# Installs the Debian packages and serves from the installed folder: builds
# them (make package) unless given, checks both with lintian (no error, no
# warning), installs the server package with dpkg -i, finds its tools on the
# PATH and their manual pages with man, checks the service's user (in lp) and
# its folder, writes servidor.cfg with quenmar-config from the PATH (through
# /usr/bin and the packaged link into that folder), runs the installed service
# on free ports as that user, prints through it with quenmar-print from the
# PATH (HTTP, then TCP), checks the printer's
# bytes and stops the service with SIGTERM. Then installs the desktop package beside it, starts the installed
# desktop program with "/a" on a fresh X server with a tray host, prints
# through it while it is in the tray, ends it, and removes both packages with
# dpkg -r. The server package must not depend on Qt Widgets. Needs root;
# refuses to touch an installation that was there before.
# Usage: tests/package_test.sh [SERVER.deb DESKTOP.deb]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
pkg=quenmar-print-server
desktop_pkg=quenmar-print-desktop
dir=/opt/quenmar-print-server
state=/var/lib/quenmar-print-server
user=quenmar
unit=/lib/systemd/system/QuenmarDSPrinterService.service
service=QuenmarDatasnapPrinterService

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"
for p in "$pkg" "$desktop_pkg"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$p is installed already; not touching it"
  fi
done
[ ! -e "$dir" ] || fail "$dir exists already; not touching it"
[ ! -e "$state" ] || fail "$state exists already; not touching it"
made_user=yes
if getent passwd "$user" >/dev/null; then made_user=""; fi

deb=${1:-}
desktop_deb=${2:-}
if [ -z "$deb" ]; then
  make package
  deb=$(ls -t build/release/${pkg}_*.deb | sed -n 1p)
  desktop_deb=$(ls -t build/release/${desktop_pkg}_*.deb | sed -n 1p)
fi
[ -f "$deb" ] || fail "no package built"
[ -f "$desktop_deb" ] || fail "no desktop package built"
# A headless server installs no widget library.
if dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets'; then
  fail "the server package depends on Qt Widgets"
fi
dpkg-deb -f "$desktop_deb" Depends | grep -q "$pkg" || fail "the desktop package does not depend on $pkg"
# Debian's own checks: no error and no warning. The one tag kept on purpose
# (dir-or-file-in-opt) is overridden in each package, with its reason.
for d in "$deb" "$desktop_deb"; do
  echo "package_test: lintian $(basename "$d")"
  lintian --fail-on error,warning --display-level '>=warning' "$d" || fail "lintian: $d"
  dpkg-deb -c "$d" | grep " \./usr/share/lintian/overrides/" >/dev/null || fail "$d has no lintian overrides"
done

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  for p in "$desktop_pkg" "$pkg"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      dpkg -r "$p" >/dev/null || true
    fi
  done
  # What the programs wrote beside themselves and in the service's folder, and
  # the user the package made.
  rm -rf "$dir" "$state" "$work"
  if [ -n "$made_user" ] && getent passwd "$user" >/dev/null; then
    userdel "$user" 2>/dev/null || true
    getent group "$user" >/dev/null && groupdel "$user" 2>/dev/null || true
  fi
}
trap cleanup EXIT

echo "package_test: installing $deb"
dpkg -i "$deb"
for f in "$service" quenmar-config quenmar-print; do [ -x "$dir/$f" ] || fail "$dir/$f missing"; done
[ -f "$dir/libquenmar_page.so" ] || fail "$dir/libquenmar_page.so missing"
[ -f "$unit" ] || fail "$unit missing"
# The tools on the PATH, their manual pages where man looks, and the
# package's copyright and changelog.
for f in quenmar-print quenmar-config; do
  [ "$(command -v "$f")" = "/usr/bin/$f" ] || fail "$f is not on the PATH in /usr/bin"
  [ "$(readlink -f "/usr/bin/$f")" = "$dir/$f" ] || fail "/usr/bin/$f does not lead to $dir/$f"
  [ "$(man -w "$f")" = "/usr/share/man/man1/$f.1.gz" ] || fail "man does not find $f(1)"
done
[ "$(man -w 8 "$service")" = "/usr/share/man/man8/$service.8.gz" ] || fail "man does not find $service(8)"
man -P cat quenmar-print 2>/dev/null | grep -q -- '--porta' || fail "man quenmar-print shows no --porta"
for f in copyright changelog.gz; do
  [ -f "/usr/share/doc/$pkg/$f" ] || fail "/usr/share/doc/$pkg/$f missing"
done
grep -qx "ExecStart=$dir/$service" "$unit" || fail "unit does not run $dir/$service"
# The program's own INSTALL writes the same unit as the package.
mkdir "$work/units"
QUENMAR_UNIT_DIR="$work/units" "$dir/$service" /INSTALL /SILENT
cmp "$work/units/QuenmarDSPrinterService.service" "$unit" || fail "INSTALL writes another unit"
# Installing starts nothing: the one maintainer script makes the user only.
if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst$|prerm$|postrm$' >&2; then
  fail "the package has maintainer scripts besides postinst"
fi
if dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -E 'systemctl|deb-systemd|invoke-rc' >&2; then
  fail "postinst starts or enables something"
fi
# The service's own user, in the printers' group, owning its folder; the
# settings' names link into it.
id -nG "$user" | tr ' ' '\n' | grep -qx lp || fail "$user is not in lp"
[ "$(stat -c %U:%G:%a "$state")" = "$user:$user:750" ] || fail "$state: $(stat -c %U:%G:%a "$state")"
for f in servidor.cfg implantacao.ini; do
  [ "$(readlink "$dir/$f")" = "$state/$f" ] || fail "$dir/$f does not link to $state/$f"
done

. "$root/tools/ports.sh"
porta=$(free_porta $(shuf -i 3000-6999 -n 200)) || fail "no free port pair"

# The printer file in a folder of lp's; the logs folder the service's own, as
# systemd makes it.
chmod 755 "$work"
mkdir "$work/logs" "$work/saida"
chown "$user:$user" "$work/logs"
chown "root:lp" "$work/saida"
chmod 775 "$work/saida"
printer="$work/saida/impressora.txt"
quenmar-config set Porta="$porta" Usuario=pacote Senha=pacote op_impr=1 \
  vimpressora="$printer" vtipo_impressora=EPSON condensa=S corta=S
[ -f "$dir/servidor.cfg" ] || fail "quenmar-config did not write $dir/servidor.cfg"
[ -L "$dir/servidor.cfg" ] || fail "quenmar-config replaced the link $dir/servidor.cfg"
[ "$(stat -c %U "$state/servidor.cfg")" = "$user" ] || fail "$state/servidor.cfg is not $user's"

# As the unit runs it: the user quenmar with its groups (lp among them), no
# new privileges, LOGS_DIRECTORY.
(cd / && exec env LOGS_DIRECTORY="$work/logs" \
  setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs "$dir/$service") \
  >"$work/service.log" 2>&1 &
pid=$!
if ! wait_listening "$porta" "1$porta"; then
  cat "$work/service.log" >&2
  fail "the installed service does not listen on $porta and 1$porta"
fi
for step in 1 2 4; do [ ! -e "$work/logs/teste${step}_err.txt" ] || fail "error file $step written"; done
# No SYS_INFO.INI yet: step 3 wrote its file, into the logs folder.
[ -f "$work/logs/teste3_err.txt" ] || fail "error file 3 not written to LOGS_DIRECTORY"
# The service stored its PC1 key through the link, in its own folder.
grep -q '^key=' "$state/implantacao.ini" || fail "no PC1 key in $state/implantacao.ini"

# The EPSON framing: condensed on, the line, condensed off, paper cut.
expect() { printf '\033M1\017\r\n%s\r\n\033M0\033m' "$1" >"$work/expected"; }
printf 'Pacote instalado\n' | quenmar-print --porta "$porta" --usuario PACOTE --senha PACOTE
expect 'Pacote instalado'
cmp "$printer" "$work/expected" || fail "printed bytes differ (HTTP)"

printf 'Pelo TCP\n' | quenmar-print --tcp --porta "$porta" --usuario PACOTE --senha PACOTE
expect 'Pelo TCP'
cmp "$printer" "$work/expected" || fail "printed bytes differ (TCP)"

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "the service ended with $rc on SIGTERM"

echo "package_test: installing $desktop_deb"
dpkg -i "$desktop_deb"
[ -x "$dir/QuenmarDatasnapPrinter" ] || fail "$dir/QuenmarDatasnapPrinter missing"
[ -f /usr/share/applications/quenmar-datasnap-printer.desktop ] || fail "launcher missing"
grep -qx "Exec=$dir/QuenmarDatasnapPrinter" /usr/share/applications/quenmar-datasnap-printer.desktop ||
  fail "the launcher does not run $dir/QuenmarDatasnapPrinter"
[ -f /usr/share/icons/hicolor/scalable/apps/quenmar-datasnap-printer.svg ] || fail "icon missing"
[ "$(command -v QuenmarDatasnapPrinter)" = /usr/bin/QuenmarDatasnapPrinter ] ||
  fail "QuenmarDatasnapPrinter is not on the PATH"
[ "$(man -w QuenmarDatasnapPrinter)" = /usr/share/man/man1/QuenmarDatasnapPrinter.1.gz ] ||
  fail "man does not find QuenmarDatasnapPrinter(1)"
[ -f "/usr/share/doc/$desktop_pkg/copyright" ] || fail "/usr/share/doc/$desktop_pkg/copyright missing"
# The host system's file beside the program, as where it is installed for real.
printf 'DATABASE_PATH=/srv/dados/BASE.FDB\r\n' >"$dir/SYS_INFO.INI"

# On a fresh X server with a tray host: "/a" connects and goes to the tray;
# a print goes through while the window is hidden.
cat >"$work/desktop.sh" <<EOS
#!/usr/bin/env bash
set -u
. "$root/tools/ports.sh"
(cd / && exec "$dir/QuenmarDatasnapPrinter" /a) >"$work/desktop.log" 2>&1 &
pid=\$!
rc=1
wait_listening "$porta" "1$porta"
for _ in \$(seq 1 200); do
  xwininfo -name "Quenmar Datasnap Printer Server" 2>/dev/null | grep -q IsUnMapped && break
  sleep 0.05
done
if ! all_listening "$porta" "1$porta"; then
  echo "the desktop program does not listen on $porta and 1$porta" >&2
elif ! xwininfo -name "Quenmar Datasnap Printer Server" 2>/dev/null | grep -q IsUnMapped; then
  echo "the desktop program's window did not go to the tray" >&2
elif printf 'Pela bandeja\n' | "$dir/quenmar-print" --porta "$porta" --usuario PACOTE --senha PACOTE; then
  rc=0
fi
kill -TERM "\$pid"
wait "\$pid" 2>/dev/null
exit "\$rc"
EOS
chmod +x "$work/desktop.sh"
"$root/tools/with-x-tray.sh" "$work/desktop.sh" || { cat "$work/desktop.log" >&2; fail "the installed desktop program"; }
expect 'Pela bandeja'
cmp "$printer" "$work/expected" || fail "printed bytes differ (desktop program)"

dpkg -r "$desktop_pkg"
[ ! -e "$dir/QuenmarDatasnapPrinter" ] || fail "$dir/QuenmarDatasnapPrinter left after dpkg -r"
[ ! -e /usr/share/applications/quenmar-datasnap-printer.desktop ] || fail "launcher left after dpkg -r"
[ ! -L /usr/bin/QuenmarDatasnapPrinter ] || fail "/usr/bin/QuenmarDatasnapPrinter left after dpkg -r"
dpkg -r "$pkg"
for f in "$service" quenmar-config quenmar-print libquenmar_page.so; do
  [ ! -e "$dir/$f" ] || fail "$dir/$f left after dpkg -r"
done
[ ! -e "$unit" ] || fail "$unit left after dpkg -r"
for f in /usr/bin/quenmar-print /usr/bin/quenmar-config /usr/share/man/man1/quenmar-print.1.gz; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f left after dpkg -r"
done
echo "package_test: OK"
