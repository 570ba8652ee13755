#!/usr/bin/env bash
# Runs a command with a CUPS server that has PDF queues (PDF, Balcao-PDF,
# Cozinha-PDF; PDF is the default) and one queue, Recusa, that refuses jobs. Starts cupsd when we are root and none
# runs, and stops it afterwards. Without root or cupsd the command still runs:
# the page-printing tests then skip and say why.
# Exports QUENMAR_CUPS=1 when the queues are ready, and QUENMAR_CUPS_PDF_DIR,
# where cups-pdf writes the jobs' PDFs.
# Several runs at once share one cupsd: each holds a shared lock while its
# command runs, and the last one out stops the cupsd that a run started;
# starting and stopping happen under a second, exclusive lock.
set -uo pipefail

# Under /run, which only root writes (the locks are taken only as root).
lock=${QUENMAR_CUPS_LOCK:-/run/quenmar-with-cups.lock}
marker="$lock.cupsd"  # holds the pid of a cupsd that one of these runs started

# lpstat -r exits 0 either way: compare its (untranslated) answer.
running() { [ "$(LC_ALL=C lpstat -r 2>/dev/null)" = "scheduler is running" ]; }

stop_ours() {
  [ -f "$marker" ] || return 0
  local pid
  pid=$(cat "$marker" 2>/dev/null)
  rm -f "$marker"
  # A stale marker's pid may belong to another program by now.
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = cupsd ] || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
}

have_lock=""
if [ "$(id -u)" -eq 0 ] && command -v cupsd >/dev/null 2>&1 &&
   exec 7>>"$lock.setup" 8>>"$lock"; then
  have_lock=1
  flock -x 7
  if ! running; then
    # Without our lock descriptors: a daemon holding them would hold the locks.
    cupsd 7>&- 8>&-
    for _ in $(seq 1 200); do running && break; sleep 0.05; done
    if running && [ -f /run/cups/cupsd.pid ]; then cat /run/cups/cupsd.pid >"$marker"; fi
  fi
  if running; then
    # -E enables the queue and makes it accept jobs again, whatever a
    # previous run left behind.
    for q in PDF Balcao-PDF Cozinha-PDF; do
      lpadmin -p "$q" -E -v cups-pdf:/ -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd \
              -o PageSize=Letter -o pdftops-renderer-default=pdftocairo 2>/dev/null
    done
    lpadmin -d PDF
    # Refuses every job, for the tests of a refusing queue (set up here, not
    # toggled by a test, so tests that print on the other queues can run at
    # the same time).
    lpadmin -p Recusa -E -v cups-pdf:/ -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd 2>/dev/null
    cupsreject -r "recusada para testes" Recusa
    export QUENMAR_CUPS=1
    # cups-pdf writes into the PDF folder of the job owner's home (from the
    # user database, not $HOME).
    home=$(getent passwd "$(id -u)" | cut -d: -f6)
    export QUENMAR_CUPS_PDF_DIR="${home:-/root}/PDF"
    mkdir -p "$QUENMAR_CUPS_PDF_DIR"
  fi
  flock -s 8
  flock -u 7
fi

"$@" 7>&- 8>&-
rc=$?

if [ -n "$have_lock" ]; then
  # Only when no other run still uses it.
  flock -x 7
  if flock -xn 8; then stop_ours; fi
  exec 7>&- 8>&-
fi
exit $rc
