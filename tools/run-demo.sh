#!/usr/bin/env bash
# `make run`: installs what is missing, builds the release preset, prepares
# demo/ (the service program, the page module, the two tools, a servidor.cfg
# for a thermal printer that is a file in demo/) and runs the service in the
# foreground. Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
demo="$root/demo"
bin="$root/build/release/bin"
porta=8211
tcp_port=1$porta
user=DEMO
password=DEMO

tools/install-deps.sh tools/debian-packages.txt
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" \
  --target QuenmarDatasnapPrinterService quenmar_page quenmar-config quenmar-print

mkdir -p "$demo"
# --remove-destination: a copy still running from an earlier demo keeps its file.
for f in QuenmarDatasnapPrinterService libquenmar_page.so quenmar-config quenmar-print; do
  cp --remove-destination "$bin/$f" "$demo/$f"
done

printer="$demo/impressora.txt"
"$demo/quenmar-config" --dir "$demo" set Porta=$porta Usuario=$user Senha=$password op_impr=1 \
  vimpressora="$printer" vtipo_impressora=EPSON condensa=S corta=S >/dev/null
# The host system's file naming its database: the first 14 characters are a
# label, the location follows. Nothing opens the database; the service reads
# the location at start.
[ -f "$demo/SYS_INFO.INI" ] || printf 'DATABASE_PATH=localhost:/srv/dados/DEMO.FDB\r\n' >"$demo/SYS_INFO.INI"

. "$root/tools/ports.sh"
for p in $porta $tcp_port; do
  if listening "$p"; then
    echo "Port $p is already in use (is another copy running?). Stop it and run 'make run' again." >&2
    exit 1
  fi
done

text='Olá, mundo!
Primeiro recibo pelo servidor de impressão.
'
# The print value: UTF-8, Base64, then percent-encoded; in a URL path the
# value's '%' is encoded once more (docs/http-rest.md).
value=$(printf '%s' "$text" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
path_value=$(printf '%s' "$value" | sed 's/%/%25/g')

cat <<MSG

Quenmar print server, demo configuration in $demo
  HTTP port $porta, TCP port $tcp_port, user $user, password $password
  thermal printer (EPSON, condensed, paper cut): the file $printer

From another terminal in $root, send a first receipt with curl (the text
"Olá, mundo!" and one more line):

  curl 'http://127.0.0.1:$porta/datasnap/rest/TServerMethods1/print_texto/$user/$password/$path_value/'

or with quenmar-print, over HTTP or over the encrypted TCP transport:

  printf 'Olá, mundo!\\nSegunda linha\\n' | demo/quenmar-print --porta $porta --usuario $user --senha $password
  printf 'Pelo TCP\\n' | demo/quenmar-print --tcp --porta $porta --usuario $user --senha $password

Each print replaces the content of $printer with the printer's bytes
(Windows-1252 text, CR LF, the EPSON condensed and cut sequences). Look at them with

  od -c demo/impressora.txt

Start-up errors, if any, land in demo/teste1_err.txt ... teste4_err.txt.
Serving now; Ctrl-C stops the server.

MSG

cd "$demo"
# The error files and the job journal go to demo/ so the demo needs no root.
export QUENMAR_ERROR_DIR="$demo/" STATE_DIRECTORY="$demo"
exec ./QuenmarDatasnapPrinterService
