#!/usr/bin/env bash
# CPU time (user + sys) of a clean build from a fresh clone of HEAD, without
# ccache, as `make demo` builds it (configure as the Makefile does, then the
# given targets), with the translation units that cost most. CPU time rather
# than wall time, so the figure does not depend on what else the machine runs.
#   bench/build_time.sh [TARGET...]        (default: talvor)
# BUILD_TIME_CMAKE_ARGS: extra configure arguments, to compare settings.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
targets=("${@:-talvor}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$src" "$work/talvor"
# A compiler launcher that logs each compilation's CPU time.
printf '#!/bin/sh\nexec /usr/bin/time -a -o "$BUILD_TIME_LOG" -f "%%U %%S %%C" "$@"\n' >"$work/timed"
chmod +x "$work/timed"
export CCACHE_DISABLE=1 BUILD_TIME_LOG="$work/units.txt"
# shellcheck disable=SC2086
cmake -S "$work/talvor" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DTALVOR_WERROR=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$work/timed" ${BUILD_TIME_CMAKE_ARGS:-} >/dev/null
/usr/bin/time -o "$work/total" -f '%U %S %e' cmake --build "$work/build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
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
