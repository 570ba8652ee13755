#!/usr/bin/env bash
# Runs the Windows edition's test suites again and again, in parallel, under
# one private Wine world (tools/with-wine.sh), until a run fails or the time
# is up; each failing run's output is kept. For faults that show now and then:
# build the windows-debug preset first, so that Wine's backtraces name our
# functions and lines.
#   tools/loop-windows-tests.sh [PRESET] [MINUTES] [JOBS] [LABEL-REGEX]
# Exits 0 when every run passed, 1 when one failed (its log is named).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-windows-debug}
minutes=${2:-20}
jobs=${3:-4}
labels=${4:-'^(platform_tests|settings_tests|printing_tests|tcp_tests|http_tests)$'}
logs=$root/build/$preset/loop-logs
mkdir -p "$logs"
export QUENMAR_LOOP_PRESET=$preset QUENMAR_LOOP_MINUTES=$minutes QUENMAR_LOOP_JOBS=$jobs
export QUENMAR_LOOP_LABELS=$labels QUENMAR_LOOP_LOGS=$logs
cd "$root"
exec tools/with-wine.sh bash -c '
  end=$(( $(date +%s) + QUENMAR_LOOP_MINUTES * 60 ))
  run=0
  while [ "$(date +%s)" -lt "$end" ]; do
    run=$((run + 1))
    log=$QUENMAR_LOOP_LOGS/run-$run.log
    if ! ctest --preset "$QUENMAR_LOOP_PRESET" -j "$QUENMAR_LOOP_JOBS" -L "$QUENMAR_LOOP_LABELS" \
         --output-on-failure >"$log" 2>&1; then
      echo "run $run failed: $log"
      exit 1
    fi
    rm -f "$log"
  done
  echo "$run runs, all passed"
'
