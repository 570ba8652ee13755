#!/bin/sh
# The worked Prometheus configuration of docs/operations.md: promtool accepts
# the configuration and the alert rules, the rules' unit tests pass (each
# alert fires for the shop in trouble, after its waiting time), and the files
# in docs/prometheus/ are the ones the page shows.
set -eu
source_dir=$1
docs=$source_dir/docs/prometheus
if ! command -v promtool >/dev/null 2>&1; then
  echo "promtool não está instalado (apt-get install prometheus): nada verificado"
  exit 77
fi
cd "$docs"
promtool check config prometheus.yml
promtool check rules quenmar-alertas.yml
promtool test rules "$source_dir/tests/fixtures/prometheus/alertas_test.yml"
python3 - "$source_dir" <<'PY'
import pathlib, sys
root = pathlib.Path(sys.argv[1])
page = (root / "docs/operations.md").read_text(encoding="utf-8")
missing = [str(p.relative_to(root)) for p in sorted((root / "docs/prometheus").rglob("*.yml"))
           if p.read_text(encoding="utf-8") not in page]
if missing:
    sys.exit("docs/operations.md does not show these files as they are: " + ", ".join(missing))
PY
echo "configuração do Prometheus e alertas: ok"
