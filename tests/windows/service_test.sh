#!/usr/bin/env bash
# The Windows service under Wine's service manager, driven from Linux:
# /INSTALL (with the manager's recovery actions), net start, the health
# route, prints over HTTP (curl) and TCP (the Linux
# quenmar-print) with the exact bytes on a shared printer, the journal and its
# reprint, the metrics, pause, stop, the
# start steps' error files (never through a link), stale temporaries removed
# at the start, /UNINSTALL.
# Usage (under tools/with-wine.sh): service_test.sh WINDOWS_BIN_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$1
linux_client=${QUENMAR_LINUX_PRINT:-$here/../../build/release/bin/quenmar-print}
[ -x "$linux_client" ] || { echo "the Linux quenmar-print is needed: $linux_client" >&2; exit 2; }

# The programs in a folder whose name has a blank (the service's command is
# then quoted).
folder="$WINEPREFIX/drive_c/Program Files/Quenmar Teste"
winfolder='C:\Program Files\Quenmar Teste'
mkdir -p "$folder"
cp "$bin"/QuenmarDatasnapPrinterService.exe "$bin"/quenmar-config.exe "$folder/"
exe="$winfolder\\QuenmarDatasnapPrinterService.exe"
printer_file=$QUENMAR_WINE_ROOT/share/servico.prn
porta=$(free_porta)
http=$porta
tcp=1$porta

wine "$winfolder\\quenmar-config.exe" set "Porta=$porta" Usuario=caixa Senha=segredo op_impr=1 \
  'vimpressora=\\127.0.0.1\quenmar\servico.prn' vtipo_impressora=EPSON condensa=S corta=S >/dev/null
printf '[SYS_INFO]   1C:\\dados\\base.fdb\r\n' >"$folder/SYS_INFO.INI"
rm -f "$temp_dir"/teste*_err.txt
# What writers killed in the middle of a write left, beside names that stay.
printf '[meio' >"$folder/.servidor.cfg.ab3xyz"
printf '[meio' >"$folder/.implantacao.ini.0q9w8e"
printf 'fica' >"$folder/.servidor.cfg.toolong1"
# The journal keeps content, and starts empty: the first print is job 1.
printf '[journal]\r\nguardar_conteudo=S\r\n' >>"$folder/implantacao.ini"
journal_dir="$WINEPREFIX/drive_c/ProgramData/Quenmar"
rm -rf "$journal_dir"

echo "== install"
out=$(wine "$exe" /INSTALL /SILENT 2>&1); rc=$?
expect_eq "/INSTALL /SILENT exits 0" 0 "$rc"
expect_eq "/INSTALL /SILENT says nothing" "" "$out"
reg=$(wine reg query 'HKLM\System\CurrentControlSet\Services\QuenmarDSPrinterService' 2>&1 | tr -d '\r')
expect_contains "quoted program path" "\"$exe\"" "$reg"
expect_contains "automatic start" "0x2" "$(grep -i ' Start ' <<<"$reg")"
expect_contains "display name" "QuenmarDSPrinterService" "$(grep -i DisplayName <<<"$reg")"
expect_contains "local system account" "LocalSystem" "$(grep -i ObjectName <<<"$reg")"
expect_contains "own process" "0x10" "$(grep -i ' Type ' <<<"$reg")"
# Restarted by the manager after a failure: 5 s, 5 s, then 60 s; reset after a day.
recovery=$(wine "$bin/service_control.exe" recovery QuenmarDSPrinterService 2>&1 | tr -d '\r')
if [ "$recovery" = "service_control: failure actions: error 124" ]; then
  # Wine's service manager takes the failure actions without keeping them,
  # and knows neither the flag's level nor the query's (ERROR_INVALID_LEVEL):
  # /INSTALL went on (checked above), and nothing can be read back.
  echo "note: Wine keeps no recovery actions (QueryServiceConfig2W: ERROR_INVALID_LEVEL)"
else
  expect_eq "recovery actions" \
    "reset=86400 restart/5000 restart/5000 restart/60000 on-error-exit=1" "$recovery"
fi
out=$(wine "$exe" -install 2>&1 >/dev/null | tr -d '\r'); rc=$?
expect_contains "a second -install fails naming the service" \
  "Service \"QuenmarDSPrinterService\" failed to install: " "$out"

echo "== start and print"
start_service
expect_eq "running after net start" RUNNING "$(service_state)"
expect_eq "stale temporaries removed at the start" "" \
  "$(ls -A "$folder" | grep -E '^\.(servidor\.cfg|implantacao\.ini)\.[a-z0-9]{6}$' || true)"
expect_eq "other names kept" "fica" "$(cat "$folder/.servidor.cfg.toolong1")"
text=$'Olá\r\nação € 1/2'
job=$(hex_of '\x1bM1\x0f\r\nOl\xe1\r\na\xe7\xe3o \x80 1/2\r\n\x1bM0\x1bm')
# Both ports listen and the worker is idle: healthy, for anyone.
expect_eq "GET /quenmar/saude" "200 OK" \
  "$(curl -s -w '%{http_code} ' -o /dev/null "http://127.0.0.1:$http/quenmar/saude")$(curl -s "http://127.0.0.1:$http/quenmar/saude")"
reply=$(curl -s "http://127.0.0.1:$http/datasnap/rest/TServerMethods1/print_texto/CAIXA/SEGREDO/$(get_segment "$text")/")
expect_eq "HTTP print_texto answers" '{"result":["Realizada com sucesso."]}' "$reply"
expect_eq "HTTP print_texto bytes on the share" "$job" "$(hex "$printer_file")"
rm -f "$printer_file"
reply=$(curl -s -X POST -H 'Content-Type: text/plain;charset=UTF-8' --data-binary "$(json_body "$text")" \
  "http://127.0.0.1:$http/datasnap/rest/TServerMethods1/%22updateprint_json%22/CAIXA/SEGREDO/")
expect_eq "HTTP updateprint_json answers" '{"result":["Realizada com sucesso."]}' "$reply"
expect_eq "HTTP updateprint_json bytes" "$job" "$(hex "$printer_file")"
for how in "" --json; do
  rm -f "$printer_file"
  reply=$(printf '%s' "$text" | "$linux_client" --tcp $how --porta "$porta" --usuario CAIXA --senha SEGREDO - 2>&1)
  expect_eq "TCP $how answers" "Realizada com sucesso." "$reply"
  expect_eq "TCP $how bytes" "$job" "$(hex "$printer_file")"
done
# The Windows client too, its standard input taken byte for byte (Ctrl-Z
# included, which ends a text-mode input).
for how in "" --tcp; do
  rm -f "$printer_file"
  reply=$(printf 'A\x1aB' | wine "$bin/quenmar-print.exe" $how --porta "$porta" --usuario CAIXA --senha SEGREDO - 2>&1 | tr -d '\r')
  expect_eq "quenmar-print.exe $how answers" "Realizada com sucesso." "$reply"
  expect_eq "quenmar-print.exe $how bytes" "$(hex_of '\x1bM1\x0f\r\nA\x1aB\r\n\x1bM0\x1bm')" "$(hex "$printer_file")"
done
rm -f "$printer_file"
reply=$(curl -s "http://127.0.0.1:$http/datasnap/rest/TServerMethods1/print_texto/CAIXA/segredo/$(get_segment x)/")
expect_contains "a wrong password answers Erro" '{"result":["Erro: ' "$reply"
reply=$(printf x | "$linux_client" --tcp --porta "$porta" --usuario CAIXA --senha segredo - 2>&1)
expect_contains "TCP refuses a wrong password" "quenmar-print: " "$reply"
[ -e "$printer_file" ] && fail "a refused call printed"
expect_eq "no error file after a good start" "" "$(ls "$temp_dir" | grep '^teste' || true)"

echo "== journal and reprint"
list=$(curl -s -u CAIXA:SEGREDO "http://127.0.0.1:$http/quenmar/trabalhos?limite=100")
expect_contains "the journal lists the HTTP print" '"transporte":"HTTP","metodo":"print_texto"' "$list"
expect_contains "the journal lists the TCP prints" '"transporte":"TCP","metodo":"print_texto"' "$list"
[ -f "$journal_dir/journal.db" ] || fail "no journal in %ProgramData%\\Quenmar"
rm -f "$printer_file"
reply=$(curl -s -u CAIXA:SEGREDO -X POST "http://127.0.0.1:$http/quenmar/trabalhos/1/reimprimir")
expect_eq "a reprint answers the status text" '{"resultado":"Realizada com sucesso.","sucesso":true}' "$reply"
expect_eq "a reprint sends the first job's bytes" "$job" "$(hex "$printer_file")"

echo "== metrics"
metrics=$(curl -s -u CAIXA:SEGREDO "http://127.0.0.1:$http/quenmar/metricas")
expect_contains "the metrics count the HTTP updateprint_json" \
  'quenmar_jobs_total{transporte="HTTP",metodo="updateprint_json",modo="termica",resultado="sucesso"} 1' "$metrics"
expect_contains "the metrics count the TCP updateprint_json" \
  'quenmar_jobs_total{transporte="TCP",metodo="updateprint_json",modo="termica",resultado="sucesso"} 1' "$metrics"
expect_contains "the metrics count the reprint" \
  'quenmar_jobs_total{transporte="HTTP",metodo="reimprimir",modo="termica",resultado="sucesso"} 1' "$metrics"
expect_contains "the metrics name the Windows edition" 'edicao="windows"} 1' "$metrics"
expect_contains "the process's working set" 'process_resident_memory_bytes ' "$metrics"
expect_contains "the process's creation time" 'process_start_time_seconds ' "$metrics"

echo "== pause and continue"
wine "$bin/service_control.exe" pause "$service"
expect_eq "paused" PAUSED "$(service_state)"
reply=$(curl -s "http://127.0.0.1:$http/datasnap/rest/TServerMethods1/print_texto/CAIXA/SEGREDO/$(get_segment x)/")
expect_eq "the server answers while paused" '{"result":["Realizada com sucesso."]}' "$reply"
wine "$bin/service_control.exe" continue "$service"
expect_eq "running again" RUNNING "$(service_state)"

echo "== stop"
stop_service
expect_eq "stopped after net stop" STOPPED "$(service_state)"
accepts "$http" && fail "the HTTP port is still open after the stop"
accepts "$tcp" && fail "the TCP port is still open after the stop"
expect_eq "the process ended" 0 "$(service_processes)"

echo "== start without servidor.cfg"
mv "$folder/servidor.cfg" "$folder/servidor.cfg.guardado"
start_service
expect_eq "running without settings" RUNNING "$(service_state)"
expect_eq "teste2_err.txt holds the one line" \
  "$(hex_of "Arquivo de configura\xe7\xe3o n\xe3o encontrado: C:\\\\Program Files\\\\Quenmar Teste\\\\servidor.cfg. Grave-o com quenmar-config ou com o programa de mesa.\r\n")" \
  "$(hex "$temp_dir/teste2_err.txt")"
accepts "$http" && fail "a port opened without settings"
expect_eq "only file 2" "teste2_err.txt" "$(ls "$temp_dir" | grep '^teste' | tr '\n' ' ' | sed 's/ $//')"
stop_service
mv "$folder/servidor.cfg.guardado" "$folder/servidor.cfg"

echo "== ports held by another program"
# Fresh ports: under Wine, as on Linux, the connections served above linger
# on the old ones for a while.
porta=$(free_porta)
http=$porta
tcp=1$porta
wine "$winfolder\\quenmar-config.exe" set "Porta=$porta" >/dev/null
hold_port "$tcp"
start_service
expect_eq "running with the TCP port held" RUNNING "$(service_state)"
expect_contains "teste4_err.txt names the TCP port" \
  "$(printf 'N\xe3o foi poss\xedvel abrir a porta %s (TCP): ' "$tcp")" "$(cat "$temp_dir/teste4_err.txt")"
accepts "$http" && fail "the HTTP port opened although the TCP one failed"
stop_service
release_port
hold_port "$http"
start_service
second=$(cat "$temp_dir/teste4_err.txt")
expect_contains "a second failing start leaves its own text" \
  "$(printf 'N\xe3o foi poss\xedvel abrir a porta %s (HTTP): ' "$http")" "$second"
expect_eq "one line" 1 "$(grep -c . <<<"$second")"
stop_service
release_port

echo "== an error file that is a link"
echo "intocado" >"$QUENMAR_WINE_ROOT/vitima.txt"
rm -f "$temp_dir/teste2_err.txt"
ln -s "$QUENMAR_WINE_ROOT/vitima.txt" "$temp_dir/teste2_err.txt"
mv "$folder/servidor.cfg" "$folder/servidor.cfg.guardado"
rm -f "$folder/SYS_INFO.INI"
start_service
expect_eq "the link's target is untouched" "intocado" "$(cat "$QUENMAR_WINE_ROOT/vitima.txt")"
expect_eq "the start went on: step 3 wrote its file" 1 "$([ -s "$temp_dir/teste3_err.txt" ] && echo 1 || echo 0)"
expect_eq "still running" RUNNING "$(service_state)"
stop_service
mv "$folder/servidor.cfg.guardado" "$folder/servidor.cfg"

echo "== uninstall"
out=$(wine "$exe" /uninstall /silent 2>&1); rc=$?
expect_eq "/UNINSTALL /SILENT exits 0" 0 "$rc"
expect_eq "/UNINSTALL /SILENT says nothing" "" "$out"
expect_eq "no longer registered" NONE "$(service_state)"
out=$(wine "$exe" -UNINSTALL 2>&1 >/dev/null | tr -d '\r')
expect_contains "uninstalling again fails naming the service" \
  "Service \"QuenmarDSPrinterService\" failed to uninstall: " "$out"
rm -f "$temp_dir"/teste*_err.txt
finish
