#!/usr/bin/env bash
# Runs a command with a CUPS server that has PDF queues (PDF, Balcao-PDF,
# Cozinha-PDF; PDF is the default). Starts cupsd when we are root and none
# runs, and stops it afterwards. Without root or cupsd the command still runs:
# the page-printing tests then skip and say why.
# Exports QUENMAR_CUPS=1 when the queues are ready, and QUENMAR_CUPS_PDF_DIR,
# where cups-pdf writes the jobs' PDFs.
set -uo pipefail
started=""
if [ "$(id -u)" -eq 0 ] && command -v cupsd >/dev/null 2>&1; then
  if ! lpstat -r >/dev/null 2>&1; then
    cupsd
    started=1
    for _ in $(seq 1 200); do lpstat -r >/dev/null 2>&1 && break; sleep 0.05; done
  fi
  if lpstat -r >/dev/null 2>&1; then
    for q in PDF Balcao-PDF Cozinha-PDF; do
      lpadmin -p "$q" -E -v cups-pdf:/ -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd \
              -o PageSize=Letter -o pdftops-renderer-default=pdftocairo 2>/dev/null
    done
    lpadmin -d PDF
    export QUENMAR_CUPS=1
    export QUENMAR_CUPS_PDF_DIR="${HOME:-/root}/PDF"
    mkdir -p "$QUENMAR_CUPS_PDF_DIR"
  fi
fi
"$@"
rc=$?
if [ -n "$started" ] && [ -f /run/cups/cupsd.pid ]; then
  P=$(cat /run/cups/cupsd.pid)
  kill "$P" 2>/dev/null
  while kill -0 "$P" 2>/dev/null; do sleep 0.05; done
fi
exit $rc
