#!/usr/bin/env bash
# CPU time (user + sys) of a clean build from a fresh clone of HEAD, without
# ccache, as `make demo` builds it (configure as the Makefile does, then the
# given targets), with the translation units that cost most. CPU time rather
# than wall time, so the figure does not depend on what else the machine runs.
#   bench/build_time.sh [TARGET...]        (default: talvor)
# BUILD_TIME_CMAKE_ARGS: extra configure arguments, to compare settings.
# BUILD_TIME_AGAINST=REV: also builds REV, alternating with HEAD
# BUILD_TIME_RUNS times each (default 3), and prints each one's runs and
# median: a host whose speed drifts over minutes then slows both alike.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
targets=("${@:-talvor}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A compiler launcher that logs each compilation's CPU time.
# shellcheck disable=SC2016 # expanded by the launcher, not here
printf '#!/bin/sh\nexec /usr/bin/time -a -o "$BUILD_TIME_LOG" -f "%%U %%S %%C" "$@"\n' >"$work/timed"
chmod +x "$work/timed"
export CCACHE_DISABLE=1

# build REV: a clean build of REV's targets; prints the summary line and the
# costliest units.
build() {
  rm -rf "$work/talvor" "$work/build" "$work/units.txt"
  git clone -q "$src" "$work/talvor"
  git -C "$work/talvor" checkout -q "$1"
  # shellcheck disable=SC2086
  BUILD_TIME_LOG="$work/units.txt" cmake -S "$work/talvor" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DTALVOR_WERROR=ON -DCMAKE_CXX_COMPILER_LAUNCHER="$work/timed" \
    ${BUILD_TIME_CMAKE_ARGS:-} >/dev/null
  BUILD_TIME_LOG="$work/units.txt" /usr/bin/time -o "$work/total" -f '%U %S %e' \
    cmake --build "$work/build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
  python3 - "$work/total" "$work/units.txt" "${targets[*]}" <<'PY'
import re, sys
user, system, wall = map(float, open(sys.argv[1]).read().split()[-3:])
units = []
for line in open(sys.argv[2]):
    parts = line.split(maxsplit=2)
    if len(parts) == 3 and re.match(r"^[\d.]+$", parts[0]):
        source = re.findall(r"-c (\S+)", parts[2])
        units.append((float(parts[0]) + float(parts[1]), source[0] if source else parts[2][:60]))
compiled = sum(t for t, _ in units)
print(f"{sys.argv[3]}: {user + system:.0f} s CPU (user {user:.0f} + sys {system:.0f}), {wall:.0f} s wall; "
      f"{len(units)} translation units {compiled:.0f} s, the rest (linking, CMake) {user + system - compiled:.0f} s")
for t, name in sorted(units, reverse=True)[:12]:
    print(f"  {t:6.1f} s  {name.split('/talvor/')[-1]}")
PY
}

if [ -z "${BUILD_TIME_AGAINST:-}" ]; then
  build HEAD
  exit 0
fi
head=$(git -C "$src" rev-parse --short HEAD)
against=$(git -C "$src" rev-parse --short "$BUILD_TIME_AGAINST")
for _ in $(seq "${BUILD_TIME_RUNS:-3}"); do
  for rev in "$against" "$head"; do
    cpu=$(build "$rev" | sed -n '1s/^[^:]*: \([0-9]*\) s CPU.*/\1/p')
    echo "$rev $cpu" | tee -a "$work/runs"
  done
done
for rev in "$against" "$head"; do
  awk -v rev="$rev" '$1 == rev { print $2 }' "$work/runs" | sort -n |
    awk -v rev="$rev" '{ v[NR] = $1; all = all " " $1 } END { print rev ": median " v[int((NR + 1) / 2)] " s CPU (runs:" all ")" }'
done
