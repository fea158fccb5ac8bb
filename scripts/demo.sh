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
