#!/usr/bin/env bash
# The Windows desktop program under Wine on an X server with a tray host,
# driven as a person drives it: windows found by their titles, clicks and keys
# through xdotool. Both states of the main window, the close question, the
# configuration dialog writing a servidor.cfg that the Linux reader loads
# back, "/a" to the tray with the in-process server answering a print, and a
# second copy bringing the first forward.
# Usage (under tools/with-wine.sh and tools/with-x-tray.sh):
#   desktop_test.sh WINDOWS_BIN_DIR [PICTURES_DIR]
# With PICTURES_DIR, the windows' pictures are saved there as PNG files.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/wine_desktop.sh"
bin=$1
pictures=${2:-}
linux_config=${QUENMAR_LINUX_CONFIG:-$here/../../build/release/bin/quenmar-config}
[ -x "$linux_config" ] || { echo "the Linux quenmar-config is needed: $linux_config" >&2; exit 2; }
[ -n "${DISPLAY:-}" ] || { echo "run this on an X server (tools/with-x-tray.sh)" >&2; exit 2; }

folder="$WINEPREFIX/drive_c/Quenmar Desktop"
winfolder='C:\Quenmar Desktop'
mkdir -p "$folder"
cp "$bin"/QuenmarDatasnapPrinter.exe "$bin"/quenmar-config.exe "$folder/"
exe="$winfolder\\QuenmarDatasnapPrinter.exe"
printer_file=$QUENMAR_WINE_ROOT/share/desktop.prn
readonly main_title='Quenmar Datasnap Printer Server'
readonly dialog_title='Configurações do Servidor'
readonly program_title='Quenmardatasnapprinter'

# Each copy of the program writes what it reports on its console here, shown
# when a check of its windows fails.
logs=$(mktemp -d)
trap 'wine_desktop_down; rm -rf "$logs"' EXIT
# Shows a copy's console output (its name as given to start_program).
show_log() { echo "--- $1's output:" >&2; tr -d '\r' <"$logs/$1" >&2; }
wine_desktop_up "$bin" || exit 1

# The host system's database location, which the window reads when it is made.
printf '[SYS_INFO]   1C:\\dados\\base.fdb\r\n' >"$folder/SYS_INFO.INI"
porta=$(free_porta)
wine "$winfolder\\quenmar-config.exe" set "Porta=$porta" Usuario=caixa Senha=segredo op_impr=1 \
  'vimpressora=\\127.0.0.1\quenmar\desktop.prn' vtipo_impressora=EPSON condensa=S corta=S >/dev/null

# The X window of a top-level window with exactly this title (visible ones
# only with --visible), waiting up to 60 s; empty when none came.
window() {
  local visible=""
  [ "$1" = --visible ] && { visible=--onlyvisible; shift; }
  for _ in $(seq 1 600); do
    id=$(xdotool search $visible --name "^$1\$" 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
# Waits until no visible window has this title; false after 30 s.
gone() {
  for _ in $(seq 1 300); do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}
# A click at x, y of a window's client area (pixels at 96 dpi).
click() {
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.3
}
# Keys to a window, as typed on the keyboard. (xdotool warns about the X
# focus, which no window manager sets: its warnings are dropped.)
keys() {
  local id=$1
  shift
  xdotool key --window "$id" --delay 60 "$@" 2>/dev/null
  sleep 0.3
}
# A click into a text box, its text deleted and another typed.
retype() {  # window x y text
  click "$1" "$2" "$3"
  keys "$1" End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace \
    BackSpace BackSpace BackSpace
  xdotool type --window "$1" --delay 80 "$4" 2>/dev/null
  sleep 0.3
}
# Waits until the port accepts connections (or no longer does, with "!").
serving() {
  local want=0
  [ "$1" = "!" ] && { want=1; shift; }
  for _ in $(seq 1 150); do
    accepts "$1"
    [ $? -eq $want ] && return 0
    sleep 0.2
  done
  return 1
}
# Saves a picture of a window.
picture() {
  [ -n "$pictures" ] || return 0
  # The pointer out of the way: no hint over the window.
  xdotool mousemove 1023 767
  sleep 1
  import -window "$1" "$pictures/$2.png" 2>/dev/null || fail "picture $2"
}
print_text() {  # porta user password text
  curl -s --max-time 30 "http://127.0.0.1:$1/datasnap/rest/TServerMethods1/print_texto/$2/$3/$(get_segment "$4")/"
}

echo "== the main window, disconnected and connected"
wine "$exe" >"$logs/first" 2>&1 &
first=$!
main=$(window --visible "$main_title") || { fail "the main window did not show"; show_log first; }
sleep 1
serving ! "$porta" || fail "nothing listens before Conectar"
picture "$main" main-disconnected-windows
click "$main" 77 252   # Conectar
serving "$porta" || fail "Conectar starts the server on port $porta"
rm -f "$printer_file"
expect_eq "the in-process server prints" '{"result":["Realizada com sucesso."]}' \
  "$(print_text "$porta" CAIXA SEGREDO 'Olá do Windows')"
expect_eq "the printed bytes" "$(hex_of '\x1bM1\x0f\r\nOl\xe1 do Windows\r\n\x1bM0\x1bm')" \
  "$(hex "$printer_file")"
picture "$main" main-connected-windows

echo "== the close question"
click "$main" 333 359   # Sair
question=$(window --visible "Finalizar Servidor") || fail "Sair asks before ending a connected server"
keys "$question" Tab Return   # No
gone "Finalizar Servidor" || fail "the question closed"
sleep 1
kill -0 "$first" 2>/dev/null || fail "No keeps the program running"
serving "$porta" || fail "No keeps the server serving"

echo "== the configuration dialog"
click "$main" 77 244   # Desconectar
serving ! "$porta" || fail "Desconectar stops the server"
click "$main" 79 93    # the settings button
dialog=$(window --visible "$dialog_title") || fail "the settings button opens the dialog"
sleep 1
picture "$dialog" dialog-thermal-windows
click "$dialog" 298 71   # the port box
keys "$dialog" x
refusal=$(window --visible "$program_title") || fail "a letter in the port box is refused"
keys "$refusal" Return
gone "$program_title" || fail "the refusal closed"
nova=$(free_porta)
retype "$dialog" 298 71 "$nova"       # Porta
retype "$dialog" 107 126 gerente      # Usuário
retype "$dialog" 298 127 nova         # Senha
click "$dialog" 86 458   # Aplicar
gone "$dialog_title" || fail "Aplicar closes the dialog"
shown=$("$linux_config" --dir "$folder/" show 2>&1)
expect_contains "the Linux reader: the port" "Porta=$nova" "$shown"
expect_contains "the Linux reader: the user" "Usuario=GERENTE" "$shown"
expect_contains "the Linux reader: the printer" 'vimpressora=\\127.0.0.1\quenmar\desktop.prn' "$shown"
click "$main" 77 252   # Conectar
serving "$nova" || fail "the server starts on the new port"
expect_eq "the new user and password print" '{"result":["Realizada com sucesso."]}' \
  "$(print_text "$nova" GERENTE NOVA 'nova senha')"

echo "== ending"
click "$main" 333 359   # Sair
question=$(window --visible "Finalizar Servidor") || fail "Sair asks again"
keys "$question" Return   # Yes
wait "$first"
expect_eq "Yes ends the program with 0" 0 "$?"
serving ! "$nova" || fail "the server ended with the program"

echo "== /a: to the tray, serving"
wine "$exe" /A >"$logs/auto" 2>&1 &
first=$!
serving "$nova" || { fail "/a starts the server"; show_log auto; }
gone "$main_title" || fail "/a hides the window"
window "$main_title" >/dev/null || fail "the hidden window still exists"
rm -f "$printer_file"
expect_eq "/a serves a print" '{"result":["Realizada com sucesso."]}' \
  "$(print_text "$nova" GERENTE NOVA 'na bandeja')"
expect_contains "the printed text" "$(hex_of 'na bandeja')" "$(hex "$printer_file")"
if [ -n "$pictures" ]; then
  sleep 1
  import -window root "$pictures/.tray-windows.png" 2>/dev/null
  /usr/bin/convert "$pictures/.tray-windows.png" -crop 240x112+784+0 +repage \
    "$pictures/tray-windows.png" && rm -f "$pictures/.tray-windows.png"
fi

echo "== a second copy brings the first forward"
wine "$exe" >"$logs/second" 2>&1 &
second=$!
notice=$(window --visible "ATENÇÃO") || { fail "the second copy's notice"; show_log second; }
keys "$notice" Return
wait "$second"
expect_eq "the second copy ends with 0" 0 "$?"
window --visible "$main_title" >/dev/null || fail "the first copy's window came forward"
kill -0 "$first" 2>/dev/null || fail "the first copy still runs"
serving "$nova" || fail "the first copy still serves"

main=$(window --visible "$main_title")
click "$main" 333 359   # Sair
question=$(window --visible "Finalizar Servidor") && keys "$question" Return
wait "$first"
finish
