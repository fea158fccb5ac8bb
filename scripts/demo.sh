#!/usr/bin/env bash
# The main job: pack the bundled example project, then score, render and
# archive the pack, all locally.
set -euo pipefail
bin="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$(dirname "$0")/.."
out="$(pwd)/build/demo"
rm -rf "$out"
mkdir -p "$out"
"$bin" pack examples/demo-shop --product "Demo Shop" --version 1.4.0 --output-root "$out"
pack="$out/release-pack-demo-shop-1.4.0"
echo
"$bin" policy-check "$pack"
"$bin" evidence "$pack"
"$bin" export "$pack" --format pdf
"$bin" zip "$pack"
"$bin" checksums "$pack" --verify
echo
echo "Demo output: $pack"
# Without a finished vulnerability scan the pack is blocked by policy, which
# is the right answer, not a failed demo: say why and how to get the data.
status=$(sed -n 's/^  "status": "\(.*\)",\{0,1\}$/\1/p' "$pack/security/vulnerability-summary.json" 2>/dev/null || true)
if [ "$status" != "ok" ]; then
  echo "Blocked by policy because no vulnerability scan result is available (status: ${status:-missing}), so critical findings are unknown."
  echo "To get vulnerability data, install grype ('talvor doctor' shows how), let it download its database once, and run 'make demo' again."
fi
