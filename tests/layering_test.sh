#!/usr/bin/env bash
# No include runs upward or sideways between the folders of src/: each folder
# may include only itself and the layers below it (as CMakeLists.txt links
# them). A static library link does not catch a header-only use, this does.
set -euo pipefail
src="$1/src"
declare -A allowed=(
  [core]="core"
  [pack]="core pack"
  [scanner]="core pack scanner"
  [policy]="core pack policy"
  [evidence]="core pack evidence"
  [upload]="core pack scanner upload"
  [cli]="core pack scanner policy evidence upload cli"
)
status=0
for layer in "${!allowed[@]}"; do
  [ -d "$src/$layer" ] || continue
  while IFS= read -r line; do
    file="${line%%:*}"
    target="$(sed -E 's/^[^"]*#include "([^/"]+)\/.*/\1/' <<<"${line#*:}")"
    if ! grep -qw -- "$target" <<<"${allowed[$layer]}"; then
      echo "${file#"$1"/}: $layer includes $target: ${line#*:}"
      status=1
    fi
  done < <(grep -H '^#include "[^/"]*/' "$src/$layer"/*.cpp "$src/$layer"/*.hpp 2>/dev/null || true)
done
[ "$status" = 0 ] && echo "layering holds"
exit "$status"
