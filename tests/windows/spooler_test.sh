#!/usr/bin/env bash
# Page printing of the Windows service through GDI and Wine's spooler into a
# CUPS PDF queue: the printer chosen by part of its name (none: the default
# printer), bold Courier New at fonte_tam, text flowing onto a second page,
# "Página N" footers, the job title, and "Erro: " answers for bad settings.
# Usage (under tools/with-wine.sh): spooler_test.sh WINDOWS_BIN_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$1

folder="$WINEPREFIX/drive_c/Quenmar Paginas"
winfolder='C:\Quenmar Paginas'
mkdir -p "$folder"
cp "$bin"/QuenmarDatasnapPrinterService.exe "$bin"/quenmar-config.exe "$folder/"
printf '[SYS_INFO]   1C:\\dados\\base.fdb\r\n' >"$folder/SYS_INFO.INI"
exe="$winfolder\\QuenmarDatasnapPrinterService.exe"
porta=$(free_porta)
wine "$exe" /INSTALL /SILENT >/dev/null 2>&1 || fail "install"

# Restarts the service with these settings (FIELD=VALUE...).
configure() {
  stop_service
  wine "$winfolder\\quenmar-config.exe" set "Porta=$porta" Usuario=caixa Senha=segredo op_impr=2 \
    fonte_tam=12 mesquerda=10 msuperior=10 "$@" >/dev/null || fail "quenmar-config $*"
  start_service
  [ "$(service_state)" = RUNNING ] || fail "service not running"
}
print() {
  curl -s "http://127.0.0.1:$porta/datasnap/rest/TServerMethods1/print_texto/CAIXA/SEGREDO/$(get_segment "$1")/"
}
# The completed jobs of the private scheduler, "QUEUE-ID" each.
completed() { lpstat -W completed -o 2>/dev/null | awk '{print $1}' | sort; }
# Waits for a job that was not in $1 to complete and prints its name; the
# spooler hands it over when the document ends, and CUPS converts it.
new_job() {
  local before=$1 job
  for _ in $(seq 1 600); do
    job=$(comm -13 <(echo "$before") <(completed) | head -n1)
    if [ -n "$job" ]; then echo "$job"; return; fi
    sleep 0.1
  done
}
pdf_of() {  # QUEUE-ID
  local id=${1##*-} file
  for _ in $(seq 1 300); do
    file=$(ls "$QUENMAR_CUPS_PDF_DIR"/*-job_"$id".pdf 2>/dev/null | head -n1)
    if [ -n "$file" ]; then echo "$file"; return; fi
    sleep 0.1
  done
}

text=$'Pedido 42\r\nFeijoada com açúcar € 1/2\r\n'
for i in $(seq 1 70); do text+="Linha $i do pedido"$'\r\n'; done
text+="Fim do pedido"

echo "== part of a printer's name"
configure vimpressora=Cozinha
before=$(completed)
expect_eq "page print answers" '{"result":["Realizada com sucesso."]}' "$(print "$text")"
job=$(new_job "$before")
expect_contains "the job went to the printer whose name holds Cozinha" "Cozinha-PDF-" "$job"
pdf=$(pdf_of "$job")
if [ -z "$pdf" ]; then
  fail "no PDF for job $job"
else
  words=$(pdftotext -layout "$pdf" - 2>/dev/null)
  expect_contains "first line" "Pedido 42" "$words"
  expect_contains "accents and the euro sign" "Feijoada com açúcar € 1/2" "$words"
  expect_contains "the text flows onto the second page" "Fim do pedido" "$(pdftotext -f 2 -l 2 "$pdf" - 2>/dev/null)"
  expect_contains "footer of page 1" "Página 1" "$(pdftotext -f 1 -l 1 "$pdf" - 2>/dev/null)"
  expect_contains "footer of page 2" "Página 2" "$(pdftotext -f 2 -l 2 "$pdf" - 2>/dev/null)"
  info=$(pdfinfo "$pdf" 2>/dev/null)
  expect_eq "two pages" 2 "$(sed -n 's/^Pages: *//p' <<<"$info")"
  expect_contains "Letter paper" "612 x 792 pts" "$info"
  fonts=$(pdffonts "$pdf" 2>/dev/null)
  grep -Eqi '(courier|mono)[^ ]*bold' <<<"$fonts" || fail "no bold monospace font in: $fonts"
  expect_contains "the job's title" "Title:           (Previsão de Relatório)" "$info"
  rm -f "$pdf"
fi

echo "== a name that matches only when case is ignored: the default printer"
configure vimpressora=cozinha
before=$(completed)
expect_eq "page print answers" '{"result":["Realizada com sucesso."]}' "$(print "Padrão")"
job=$(new_job "$before")
expect_eq "the default printer took the job" "PDF" "${job%-*}"
pdf=$(pdf_of "$job")
[ -n "$pdf" ] && expect_contains "text on the default printer" "Padrão" "$(pdftotext "$pdf" - 2>/dev/null)"
rm -f "$pdf"

echo "== settings that are no numbers"
configure vimpressora=Balcao
before=$(completed)
wine "$winfolder\\quenmar-config.exe" set fonte_tam=12 >/dev/null
# servidor.cfg written by hand: a font size that is no whole number.
python3 - "$folder/servidor.cfg" <<'PY'
import sys
path = sys.argv[1]
lines = open(path, "rb").read().split(b"\r\n")
lines[6] = b"12abc"
open(path, "wb").write(b"\r\n".join(lines))
PY
stop_service
start_service
reply=$(print "nada")
expect_eq "a font size that is no whole number answers Erro" \
  "{\"result\":[\"Erro: '12abc' n\\u00E3o \\u00E9 um n\\u00FAmero inteiro v\\u00E1lido\"]}" "$reply"

expect_eq "nothing printed" "$before" "$(completed)"

echo "== a printer that refuses jobs"
configure vimpressora=Recusa
reply=$(print "recusado")
expect_contains "a refused job answers Erro" '{"result":["Erro: ' "$reply"

wine "$exe" /UNINSTALL /SILENT >/dev/null 2>&1 || fail "uninstall"
finish
