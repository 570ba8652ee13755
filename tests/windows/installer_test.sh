#!/usr/bin/env bash
# The NSIS installer under Wine: a silent install puts the programs into
# Program Files, puts that folder on the system PATH (unless the PATH is too
# long to be read whole), fills the programs list's entry, registers the
# service and starts it; the installed service prints once configured;
# /DESKTOP replaces the service with the tray program (a Start-menu entry, a
# start at logon with "/a") and a plain re-install switches back; a silent
# uninstall stops and removes the service and the programs, gives the PATH
# back as it was and keeps the settings, and removes the tray program's
# entries as well.
# Usage (under tools/with-wine.sh): installer_test.sh WINDOWS_BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=$1
setup=$(ls "$build"/quenmar-print-server-*-setup.exe 2>/dev/null | head -n1)
[ -n "$setup" ] || { echo "no installer in $build: run make windows-installer" >&2; exit 2; }
folder="$WINEPREFIX/drive_c/Program Files/Quenmar Print Server"
winfolder='C:\Program Files\Quenmar Print Server'
rm -f "$temp_dir"/teste*_err.txt
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuenmarPrintServer'
# A value of the registry as reg prints it.
reg_value() {  # key, name
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
set_path() { wine reg add "$environment" /v Path /t REG_EXPAND_SZ /d "$1" /f >/dev/null 2>&1; }
# A final ";" of the system's PATH: the folder comes without another one
# (Wine's cmd, like some others, stops its search at an empty entry), and the
# uninstaller puts it back.
path_before="$(reg_value "$environment" Path);C:\Outra Pasta;"
set_path "$path_before"

echo "== a PATH too long to be read whole is left alone"
long_path="$path_before$(printf 'C:\\Pasta%04d;' $(seq 1 80))"
set_path "$long_path"
wine "$setup" /S; rc=$?
expect_eq "setup /S exits 0" 0 "$rc"
expect_eq "the long PATH is unchanged" "$long_path" "$(reg_value "$environment" Path)"
wait_state RUNNING
set_path "$path_before"

echo "== silent install (over the first)"
wine "$setup" /S; rc=$?
expect_eq "setup /S exits 0" 0 "$rc"
expect_eq "the folder is appended to the system PATH" "$path_before$winfolder" \
  "$(reg_value "$environment" Path)"
out=$(cd "$WINEPREFIX/drive_c" && wine cmd /c "quenmar-print --help" 2>/dev/null | tr -d '\r' | grep -m1 .)
expect_contains "quenmar-print runs from any prompt" "Uso: quenmar-print" "$out"
expect_eq "the programs list: publisher" "Quenmar" "$(reg_value "$uninstall_key" Publisher)"
expect_eq "the programs list: version" "1.0.0" "$(reg_value "$uninstall_key" DisplayVersion)"
expect_eq "the programs list: icon" "$winfolder\uninstall.exe,0" "$(reg_value "$uninstall_key" DisplayIcon)"
size=$(reg_value "$uninstall_key" EstimatedSize)
expect_eq "the programs list: a size in KiB" 1 "$([ $((size)) -gt 100 ] && echo 1 || echo 0)"
for f in QuenmarDatasnapPrinterService.exe quenmar-config.exe quenmar-print.exe uninstall.exe; do
  [ -f "$folder/$f" ] || fail "$f not installed"
done
reg=$(wine reg query 'HKLM\Software\Quenmar\Print Server' 2>/dev/null | tr -d '\r')
expect_contains "the installation folder is recorded" "$winfolder" "$reg"
reg=$(wine reg query 'HKLM\System\CurrentControlSet\Services\QuenmarDSPrinterService' 2>/dev/null | tr -d '\r')
expect_contains "the service runs the installed program" "\"$winfolder\\QuenmarDatasnapPrinterService.exe\"" "$reg"
wait_state RUNNING
expect_eq "without settings the service says so in teste2_err.txt" 1 \
  "$([ -s "$temp_dir/teste2_err.txt" ] && echo 1 || echo 0)"

echo "== configured, the installed service prints"
porta=$(free_porta)
wine "$winfolder\\quenmar-config.exe" set "Porta=$porta" Usuario=caixa Senha=segredo op_impr=1 \
  'vimpressora=\\127.0.0.1\quenmar\instalado.prn' vtipo_impressora=EPSON condensa=N corta=N >/dev/null
stop_service
start_service
reply=$(curl -s "http://127.0.0.1:$porta/datasnap/rest/TServerMethods1/print_texto/CAIXA/SEGREDO/$(get_segment 'ação')/")
expect_eq "prints" '{"result":["Realizada com sucesso."]}' "$reply"
expect_eq "the bytes" "$(hex_of 'a\xe7\xe3o\r\n')" "$(hex "$QUENMAR_WINE_ROOT/share/instalado.prn")"

echo "== /DESKTOP: the tray program instead of the service"
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
menu_entry() { find "$WINEPREFIX/drive_c/ProgramData" -name 'Quenmar Datasnap Printer.lnk' 2>/dev/null; }
wine "$setup" /S /DESKTOP; rc=$?
expect_eq "setup /S /DESKTOP exits 0" 0 "$rc"
wait_state NONE
accepts "$porta" && fail "the service still serves after /DESKTOP"
expect_eq "the tray program starts at logon with /a" "\"$winfolder\\QuenmarDatasnapPrinter.exe\" /a" \
  "$(reg_value "$run_key" QuenmarDatasnapPrinter)"
expect_contains "a Start-menu entry" "Quenmar/Quenmar Datasnap Printer.lnk" "$(menu_entry)"
[ -f "$folder/QuenmarDatasnapPrinter.exe" ] || fail "QuenmarDatasnapPrinter.exe not installed"
expect_eq "the choice is recorded" bandeja "$(reg_value 'HKLM\Software\Quenmar\Print Server' Mode)"

echo "== a re-install without /DESKTOP switches back to the service"
wine "$setup" /S; rc=$?
expect_eq "setup /S exits 0" 0 "$rc"
wait_state RUNNING
expect_eq "no start at logon" "" "$(reg_value "$run_key" QuenmarDatasnapPrinter)"
expect_eq "no Start-menu entry" "" "$(menu_entry)"
expect_eq "the choice is recorded" servico "$(reg_value 'HKLM\Software\Quenmar\Print Server' Mode)"

echo "== silent uninstall"
wine "$winfolder\\uninstall.exe" /S
# The uninstaller runs on from a copy in the temporary folder.
for _ in $(seq 1 600); do [ -e "$folder/uninstall.exe" ] || break; sleep 0.1; done
wait_state NONE
for f in QuenmarDatasnapPrinterService.exe quenmar-config.exe quenmar-print.exe uninstall.exe; do
  [ -e "$folder/$f" ] && fail "$f left behind"
done
accepts "$porta" && fail "the server still answers"
expect_eq "the settings stay" 1 "$([ -f "$folder/servidor.cfg" ] && echo 1 || echo 0)"
reg=$(wine reg query 'HKLM\Software\Quenmar\Print Server' 2>&1 | tr -d '\r')
case $reg in *InstallDir*) fail "the installation's registry key stays: $reg" ;; esac
reg=$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuenmarPrintServer' 2>&1 | tr -d '\r')
case $reg in *DisplayName*) fail "the uninstall entry stays" ;; esac
expect_eq "the PATH is as it was" "$path_before" "$(reg_value "$environment" Path)"

echo "== the uninstaller removes the tray program too"
wine "$setup" /S /DESKTOP; rc=$?
expect_eq "setup /S /DESKTOP exits 0" 0 "$rc"
wine "$winfolder\\uninstall.exe" /S
for _ in $(seq 1 600); do [ -e "$folder/uninstall.exe" ] || break; sleep 0.1; done
sleep 2
[ -e "$folder/QuenmarDatasnapPrinter.exe" ] && fail "QuenmarDatasnapPrinter.exe left behind"
expect_eq "no start at logon" "" "$(reg_value "$run_key" QuenmarDatasnapPrinter)"
expect_eq "no Start-menu entry" "" "$(menu_entry)"
rm -rf "$folder" "$temp_dir"/teste*_err.txt
finish
