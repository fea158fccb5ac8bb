#!/usr/bin/env bash
# The main job: pack the bundled example project with the local tools.
set -euo pipefail
bin="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$(dirname "$0")/.."
out="$(pwd)/build/demo"
rm -rf "$out"
mkdir -p "$out"
"$bin" pack examples/demo-shop --product "Demo Shop" --version 1.4.0 --output-root "$out"
echo
echo "Demo output: $out"
