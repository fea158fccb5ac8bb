#!/usr/bin/env bash
# `make package` builds a Debian package that lintian accepts without errors,
# that holds the stripped tool as /usr/bin/talvor with its copyright,
# changelog and manual page, and whose tool runs from the unpacked tree.
# When the tests run as root, the package is also installed with apt and
# removed again (only when no talvor package was installed before).
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
command -v lintian >/dev/null || { echo "lintian is not installed: run scripts/install-deps.sh --test"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

deb="$(bash "$src/scripts/package.sh" "$build")"
test -f "$deb" || { echo "no package at '$deb'"; exit 1; }
version="$("$build/talvor" --version | cut -d' ' -f2)"
case "$(basename "$deb")" in
  "talvor_${version}_$(dpkg --print-architecture).deb") ;;
  *) echo "unexpected package name $(basename "$deb")"; exit 1 ;;
esac

# lintian: no error (warnings and notes are shown, not fatal).
lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>&1 || {
  cat "$work/lintian.txt"
  exit 1
}

# Exactly these files, owned by root.
listing="$(dpkg-deb --contents "$deb")"
files="$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort)"
expected="./usr/bin/talvor
./usr/share/doc/talvor/changelog.gz
./usr/share/doc/talvor/copyright
./usr/share/man/man1/talvor.1.gz"
[ "$files" = "$expected" ] || { printf 'unexpected files:\n%s\n' "$files"; exit 1; }
if awk '{print $2}' <<<"$listing" | grep -v -x 'root/root' >/dev/null; then
  echo "files not owned by root:"; echo "$listing"; exit 1
fi

# The control fields, and a dependency on each library the tool loads on first use.
control="$(dpkg-deb --field "$deb" Package Version Architecture Depends)"
grep -q -x "Package: talvor" <<<"$control" && grep -q -x "Version: $version" <<<"$control" || {
  echo "$control"; exit 1
}
for lib in libcurl libzip libhpdf libicu zlib1g libyaml libpcre2; do
  grep -q "^Depends:.*$lib" <<<"$control" || { echo "Depends lacks $lib: $control"; exit 1; }
done

# The unpacked tool: stripped, and it runs.
dpkg-deb -x "$deb" "$work/root"
bin="$work/root/usr/bin/talvor"
file -b "$bin" | grep -q ', stripped' || { echo "not stripped: $(file -b "$bin")"; exit 1; }
[ "$("$bin" --version)" = "talvor $version" ] || { echo "unpacked tool says '$("$bin" --version)'"; exit 1; }

# Installed on this machine through apt, when root and no talvor package is there already.
if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W talvor >/dev/null 2>&1; then
  cp "$deb" "$work/"
  # With no package source configured apt cannot download anything: the
  # dependencies must be on the machine already (install-deps.sh puts them there).
  (cd "$work" && apt-get install -y -qq -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=/dev/null \
    "./$(basename "$deb")") >"$work/apt.txt" 2>&1 || { cat "$work/apt.txt"; exit 1; }
  installed="$(/usr/bin/talvor --version)"
  dpkg --purge talvor >/dev/null
  [ "$installed" = "talvor $version" ] || { echo "installed tool says '$installed'"; exit 1; }
  echo "installed with apt and removed again"
fi
echo "package $(basename "$deb"): lintian without errors, $(wc -l <<<"$files") files"
