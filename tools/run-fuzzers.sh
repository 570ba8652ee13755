#!/usr/bin/env bash
# Runs every fuzz_* program in a folder for a bounded time each, starting
# from the seed corpus in fuzz/corpus/<name> when there is one.
set -euo pipefail
bin=$1; seconds=${2:-30}
here=$(cd "$(dirname "$0")/.." && pwd)
for f in "$bin"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  work=$(mktemp -d)
  [ -d "$here/fuzz/corpus/$name" ] && cp -r "$here/fuzz/corpus/$name/." "$work/"
  echo "== $name ($seconds s)"
  "$f" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 "$work" 2>&1 | tail -n 5
  rm -rf "$work"
done
