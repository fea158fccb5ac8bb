#!/usr/bin/env bash
# `make install` with PREFIX and DESTDIR puts a working, stripped talvor, and
# only it, under DESTDIR/PREFIX/bin. Reuses the configured build directory
# under test.
set -euo pipefail
src="$1"
build="$2"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
make -s -C "$src" install BUILD="$build" DESTDIR="$stage" PREFIX=/opt/talvor-test >"$stage.log" 2>&1 || {
  cat "$stage.log"
  rm -f "$stage.log"
  exit 1
}
rm -f "$stage.log"
bin="$stage/opt/talvor-test/bin/talvor"
test -x "$bin" || { echo "not installed: $bin"; find "$stage"; exit 1; }
installed="$(cd "$stage" && find . -type f | sort)"
if [ "$installed" != "./opt/talvor-test/bin/talvor" ]; then
  echo "unexpected files installed:"
  echo "$installed"
  exit 1
fi
file -b "$bin" | grep -q ', stripped' || { echo "installed binary is not stripped: $(file -b "$bin")"; exit 1; }
version="$("$bin" --version)"
expected="$("$build/talvor" --version)"
[ "$version" = "$expected" ] || { echo "installed binary says '$version', built one '$expected'"; exit 1; }
echo "installed $bin: $version"
