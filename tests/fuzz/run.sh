#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) into build-fuzz and runs
# each for a bounded time with a corpus seeded from the repository: the
# target's seeds in tests/fuzz/corpus/TARGET/, the real inputs in tests/corpus
# and the example project's files.
# Exits 1 when a target finds a crash; the input is kept under
# build-fuzz/artifacts/TARGET/.
#   tests/fuzz/run.sh [TARGET...]        (default: every *_fuzz target)
# FUZZ_SECONDS: seconds per target (default 60). FUZZ_BUILD: build directory.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD:-$src/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
seeds=$src/tests/fuzz/corpus
corpus_src=$src/tests/corpus
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$src"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

CXX=${CXX:-clang++} cmake -S "$src/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}" >"$build/build.log" 2>&1 || {
  tail -30 "$build/build.log" >&2
  exit 1
}

# seed DIR SOURCE...: copies files (whole directories' files) into a corpus once.
seed() {
  local dir=$1
  shift
  for s in "$@"; do
    if [ -d "$s" ]; then
      find "$s" -type f -size -1M -exec cp -n {} "$dir/" \; 2>/dev/null || true
    elif [ -f "$s" ]; then
      cp -n "$s" "$dir/" 2>/dev/null || true
    fi
  done
}

fixture_files() {  # fixture files of the given name patterns, copied under unique names
  local dir=$1
  shift
  local n=0
  while IFS= read -r -d '' f; do
    cp -n "$f" "$dir/fixture-$n-$(basename "$f")" 2>/dev/null || true
    n=$((n + 1))
  done < <(find "$src/tests/fixtures" "$src/examples" -type f \( "$@" \) -size -1M -print0 2>/dev/null)
}

seed_target() {
  local t=$1 dir=$2
  seed "$dir" "$seeds/$t"
  case $t in
    yaml_fuzz | text_form_fuzz)
      seed "$dir" "$seeds/yaml_fuzz" "$corpus_src/compose"
      fixture_files "$dir" -name '*.yml' -o -name '*.yaml'
      ;;
    env_file_fuzz)
      seed "$dir" "$corpus_src/env-examples"
      fixture_files "$dir" -name '*.env*' -o -name '.env.sample'
      ;;
    redaction_fuzz)
      seed "$dir" "$seeds/env_file_fuzz" "$corpus_src/env-examples"
      printf 'https://api.example.com/v1?token=abc&password=x' >"$dir/seed-query"
      printf 'SENTRY_DSN: https://key@sentry.io/1 api_key = 123 client_secret:\tzz' >"$dir/seed-pairs"
      printf 'PASSWORD=\xe2\x84\xaaey secret=\xc5\xbfecret' >"$dir/seed-folding"
      ;;
    json_fuzz)
      seed "$dir" "$seeds/sarif_fuzz" "$seeds/junit_fuzz" "$seeds/checksums_verify_fuzz" "$corpus_src/manifests" "$corpus_src/grype" "$corpus_src/cyclonedx"
      fixture_files "$dir" -name '*.json'
      printf '{"a": [1, 2.5, -0.0, 1e400, "\\ud83d\\ude00", null, true], "a": {}}' >"$dir/seed-mixed"
      printf '[[[[[[[[[[]]]]]]]]]]' >"$dir/seed-deep"
      printf '\xef\xbb\xbf{}' >"$dir/seed-bom"
      ;;
    sha256sums_fuzz)
      printf '%064d  README.md\n%064d  evidence-pack.html\n%064d  sbom/sbom.cyclonedx.json\n' 0 1 2 >"$dir/seed-list"
      printf '%064d  a/b.txt\n%064d  a b.txt\n%064d  a-b.txt\n' 3 4 5 >"$dir/seed-order"
      printf '\\%064d  back\\\\slash\n' 6 >"$dir/seed-escaped"
      printf 'MEUCIQDx0m1w5Yx8yT0bP3ZqJ9a8mW1u3h6eQ9k7s1c2d3e4fAIgBQ==\n' >"$dir/seed-signature"
      ;;
    exclusion_fuzz)
      printf 'secrets/**\n*.pem\n--\nsvc/secrets/a.txt' >"$dir/seed-1"
      printf '/dist/app/\n[!a-c]?.key\n--\nx.key' >"$dir/seed-2"
      printf '.github/workflows/*\n--\n.github/workflows/ci.yml' >"$dir/seed-3"
      printf '**/*.m[d]\n--\na/b/\xc3\xa9.md' >"$dir/seed-4"
      printf '*a*a*a*a*a*a*b\n--\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' >"$dir/seed-5"
      ;;
  esac
}

mkdir -p "$build/logs"
failed=0
printf '%-16s %12s %9s %8s  %s\n' target executions exec/s corpus result
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  [ -n "$(ls -A "$corpus")" ] || seed_target "$t" "$corpus"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1
    -artifact_prefix="$artifacts/")
  case $t in yaml_fuzz | text_form_fuzz) args+=(-dict="$src/tests/fuzz/yaml.dict") ;; esac
  set +e
  "$build/$t" "${args[@]}" "$corpus" >"$build/logs/$t.log" 2>&1
  status=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' | tail -1)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' | tail -1)
  if [ $status -eq 0 ]; then
    result=ok
  else
    result="CRASH (exit $status): $(ls -t "$artifacts" | head -1), log $build/logs/$t.log"
    failed=1
  fi
  printf '%-16s %12s %9s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$(ls "$corpus" | wc -l)" "$result"
done
exit $failed
