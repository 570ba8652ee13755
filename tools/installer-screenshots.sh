#!/usr/bin/env bash
# Takes a picture of each page of the Windows installer and uninstaller under
# Wine, as a person clicking through them sees it, into a folder
# (docs/images): welcome, notice, folder, progress, finish, the entry in the
# list of programs; the uninstaller's confirmation and progress. Run under tools/with-wine.sh on an X server:
#   tools/with-wine.sh xvfb-run -a -s "-screen 0 1024x768x24" \
#     tools/installer-screenshots.sh build/windows docs/images
set -euo pipefail
build=$1
out=$2
[ -n "${WINEPREFIX:-}" ] && [ -n "${DISPLAY:-}" ] || { echo "needs Wine (with-wine.sh) and X" >&2; exit 2; }
setup=$(ls "$build"/quenmar-print-server-*-setup.exe | head -n1)
folder="$WINEPREFIX/drive_c/Program Files/Quenmar Print Server"
mkdir -p "$out"
# Wine's desktop up before the installer's first window (see the helper).
. "$(dirname "$0")/../tests/windows/wine_desktop.sh"
trap wine_desktop_down EXIT
wine_desktop_up "$build/bin"

# The window whose title is $1, once it shows.
window() {
  local id=""
  for _ in $(seq 1 600); do
    id=$(xdotool search --onlyvisible --name "^$1 *\$" 2>/dev/null | tail -n1) && [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "no window '$1'; there are:" >&2; xdotool search --name . getwindowname %@ >&2; exit 1; }
  echo "$id"
}
# Lets the page draw, saves it as $2.png, then presses the default button.
shoot_and_next() {
  sleep 2
  import -window "$1" "$out/$2.png"
  echo "installer-screenshots: $out/$2.png"
  xdotool key --window "$1" Return
}

title="Quenmar Print Server 1.0.0 - Instalação"
wine "$setup" >/dev/null 2>&1 &
installer=$!
w=$(window "$title")
shoot_and_next "$w" installer-1-boas-vindas
shoot_and_next "$w" installer-2-aviso
shoot_and_next "$w" installer-forma
shoot_and_next "$w" installer-3-pasta
# The progress page, once the service is registered and started.
for _ in $(seq 1 600); do [ -f "$folder/uninstall.exe" ] && break; sleep 0.1; done
sleep 4
shoot_and_next "$w" installer-4-progresso
shoot_and_next "$w" installer-5-concluido
wait "$installer" || true

# The entry in the list of programs (Wine's own dialog): icon, publisher, version.
wine control appwiz.cpl >/dev/null 2>&1 &
list=$!
w=$(window "Add/Remove Programs")
sleep 3
import -window "$w" "$out/installer-6-programas.png"
echo "installer-screenshots: $out/installer-6-programas.png"
xdotool key --window "$w" Escape
wait "$list" || true

title="Quenmar Print Server 1.0.0 - Desinstalação"
wine "$folder/uninstall.exe" >/dev/null 2>&1 &
w=$(window "$title")
shoot_and_next "$w" uninstaller-1-confirmar
for _ in $(seq 1 600); do [ ! -f "$folder/uninstall.exe" ] && break; sleep 0.1; done
sleep 4
shoot_and_next "$w" uninstaller-2-progresso
# The uninstaller's window closes.
for _ in $(seq 1 100); do
  xdotool search --onlyvisible --name "^$title *\$" >/dev/null 2>&1 || break
  sleep 0.1
done
