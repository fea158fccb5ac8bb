#!/usr/bin/env bash
# The folders of src/ stand on four floors: core; pack; scanner, policy,
# evidence and upload side by side; cli. A folder may include itself and the
# floors below it, never a folder beside it or above it. A static library
# link does not catch a header-only use, so every include line is read here
# (quotes or angle brackets, any depth of folder, any source extension), and
# the link dependencies of CMakeLists.txt are held to the same floors.
#
# usage: layering_test.sh SOURCE_ROOT
# It first runs itself on small trees that break the rule, each of which it
# must refuse, so a check that lets everything through fails too.
set -euo pipefail

FLOORS='core=0 pack=1 scanner=2 policy=2 evidence=2 upload=2 cli=3'

# Prints one line per broken rule of the tree at $1 (src/ and CMakeLists.txt).
violations() {
  local root=$1
  (cd "$root/src" && find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.ipp' -o -name '*.inc' \) \
    -print0 | sort -z | xargs -0 -r grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' || true) |
    awk -v floors="$FLOORS" -v folders="$(cd "$root/src" && find . -mindepth 1 -maxdepth 1 -type d -printf '%f ')" '
      BEGIN {
        n = split(floors, pairs, " ")
        for (i = 1; i <= n; ++i) { split(pairs[i], kv, "="); floor[kv[1]] = kv[2] }
        n = split(folders, list, " ")
        for (i = 1; i <= n; ++i) if (!(list[i] in floor)) print "src/" list[i] ": folder on no floor"
      }
      {
        file = $0; sub(/^\.\//, "", file); sub(/:.*/, "", file)
        layer = file; sub(/\/.*/, "", layer)
        if (layer == file) { print "src/" file ": file outside the folders"; next }
        target = $0; sub(/^[^:]*:[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]/, "", target); sub(/[>"].*/, "", target)
        if (target ~ /(^|\/)\.\.(\/|$)/) { print "src/" file ": includes " target " by a relative path"; next }
        if (index(target, "/") == 0) next  # beside the file, in its own folder
        to = target; sub(/\/.*/, "", to)
        if (!(to in floor) || !(layer in floor)) next  # a library header, or a folder reported above
        if (to != layer && floor[to] >= floor[layer]) print "src/" file ": " layer " includes " to
      }'
  grep -E '^set\(TALVOR_DEPS_' "$root/CMakeLists.txt" | tr -d '()' | awk -v floors="$FLOORS" '
    BEGIN {
      n = split(floors, pairs, " ")
      for (i = 1; i <= n; ++i) { split(pairs[i], kv, "="); floor[kv[1]] = kv[2] }
    }
    {
      layer = $1; sub(/^setTALVOR_DEPS_/, "", layer)
      for (i = 2; i <= NF; ++i) {
        to = $i; sub(/^talvor_/, "", to)
        if (!(layer in floor) || !(to in floor) || floor[to] >= floor[layer]) print "CMakeLists.txt: " layer " links " to
      }
    }'
}

# A tree that keeps the rule, with one file of every floor.
clean_tree() {
  local t=$1 layer
  for layer in core pack scanner policy evidence upload cli; do mkdir -p "$t/src/$layer"; done
  printf '#include "core/json.hpp"\n' >"$t/src/core/text.cpp"
  printf '#include "core/text.hpp"\n#include <vector>\n' >"$t/src/pack/layout.cpp"
  printf '#include "pack/layout.hpp"\n#include "scanner/x.hpp"\n#include <nlohmann/json.hpp>\n' >"$t/src/scanner/x.cpp"
  printf '#include "core/redaction.hpp"\n#include "pack/layout.hpp"\n#include "payload.hpp"\n' >"$t/src/upload/payload.cpp"
  printf '#include "upload/upload.hpp"\n#include "scanner/x.hpp"\n#include "evidence/html.hpp"\n' >"$t/src/cli/main.cpp"
  printf 'set(TALVOR_DEPS_pack talvor_core)\nset(TALVOR_DEPS_upload talvor_pack talvor_core)\n' >"$t/CMakeLists.txt"
}

self_test() {
  local scratch
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  clean_tree "$scratch/clean"
  local found
  found=$(violations "$scratch/clean")
  if [[ -n $found ]]; then
    echo "self-test: a tree that keeps the rule was refused: $found"
    return 1
  fi
  # file | line to add | the report it must give
  local cases=(
    'src/upload/payload.cpp|#include "scanner/patterns.hpp"|src/upload/payload.cpp: upload includes scanner'
    'src/pack/layout.cpp|#include "evidence/model.hpp"|src/pack/layout.cpp: pack includes evidence'
    'src/core/text.cpp|#  include "cli/commands.hpp"|src/core/text.cpp: core includes cli'
    'src/evidence/junit.cpp|#include <policy/policy.hpp>|src/evidence/junit.cpp: evidence includes policy'
    'src/upload/deep/client.hpp|#include "scanner/patterns.hpp"|src/upload/deep/client.hpp: upload includes scanner'
    'src/upload/payload.cpp|#include "../scanner/patterns.hpp"|src/upload/payload.cpp: includes ../scanner/patterns.hpp by a relative path'
    'src/extra/x.cpp|#include "core/json.hpp"|src/extra: folder on no floor'
    'CMakeLists.txt|set(TALVOR_DEPS_upload talvor_scanner talvor_pack talvor_core)|CMakeLists.txt: upload links scanner'
    'CMakeLists.txt|set(TALVOR_DEPS_evidence talvor_policy talvor_core)|CMakeLists.txt: evidence links policy'
  )
  local i=0 entry file line want
  for entry in "${cases[@]}"; do
    IFS='|' read -r file line want <<<"$entry"
    i=$((i + 1))
    clean_tree "$scratch/$i"
    mkdir -p "$(dirname "$scratch/$i/$file")"
    printf '%s\n' "$line" >>"$scratch/$i/$file"
    found=$(violations "$scratch/$i")
    if [[ $found != "$want" ]]; then
      printf 'self-test: %s in %s gave [%s], not [%s]\n' "$line" "$file" "$found" "$want"
      return 1
    fi
  done
}

self_test
found=$(violations "$1")
if [[ -n $found ]]; then
  printf '%s\n' "$found"
  exit 1
fi
echo "layering holds"
