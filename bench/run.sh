#!/usr/bin/env bash
# Benchmarks a talvor binary against baselines doing the same work, then
# times it on adversarial inputs against fixed budgets (adversarial.py).
#   bench/run.sh BINARY [small|medium|large|flat|dense|compose ...]   (default: small medium large dense compose)
# BENCH_RUNS sets the timed rounds per command; TALVOR_BENCH_DIR the work
# directory (default /tmp/talvor-bench), where generated projects are kept
# and reused between runs.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: bench/run.sh BINARY [small|medium|large|flat|dense|compose ...]" >&2
  exit 2
fi
for tool in rg zip sha256sum xargs /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
here=$(dirname "$(readlink -f "$0")")
python3 "$here/bench.py" "$@"
python3 "$here/adversarial.py" "$1"
