#!/usr/bin/env bash
# Builds BUILD/talvor_VERSION_ARCH.deb from a configured and built BUILD
# directory: the stripped executable as /usr/bin/talvor, with the copyright
# and changelog files every Debian package carries. Depends lists the shared
# libraries the executable links (dpkg-shlibdeps) and those it loads on first
# use (BUILD/loaded-libraries.txt), by the packages that hold them here.
#   scripts/package.sh [BUILD]     (make package)
set -euo pipefail
umask 022
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "package: no project version in $build/CMakeCache.txt" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null
[ "$(cd "$root" && find . -type f)" = "./usr/bin/talvor" ] || { echo "package: unexpected install tree" >&2; exit 1; }

doc=$root/usr/share/doc/talvor
install -d "$doc"
install -m 644 "$src/packaging/copyright" "$doc/copyright"
# The changelog's date is the commit's, so the same commit packs the same bytes.
stamp=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
{
  printf 'talvor (%s) unstable; urgency=medium\n\n  * Release %s.\n\n' "$version" "$version"
  printf ' -- talvor developers <maintainers@talvor.invalid>  %s\n' "$(LC_ALL=C date -u -R -d "@$stamp")"
} | gzip -9n >"$doc/changelog.gz"
install -d "$root/usr/share/man/man1"
sed "s/@VERSION@/$version/" "$src/packaging/talvor.1" | gzip -9n >"$root/usr/share/man/man1/talvor.1.gz"
find "$root" -exec touch -h -d "@$stamp" {} +

# Depends: the linked libraries, then the packages holding the loaded ones.
mkdir -p "$stage/debian"
printf 'Source: talvor\n\nPackage: talvor\nArchitecture: any\n' >"$stage/debian/control"
linked=$(cd "$stage" && dpkg-shlibdeps -O root/usr/bin/talvor 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
loaded=()
while IFS= read -r soname; do
  [ -n "$soname" ] || continue
  holder=$(dpkg -S "*/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -n "$holder" ] || { echo "package: no installed package holds $soname" >&2; exit 1; }
  loaded+=("$holder")
done <"$build/loaded-libraries.txt"
depends="$linked"
for p in $(printf '%s\n' "${loaded[@]}" | sort -u); do depends="$depends, $p"; done
rm -rf "$stage/debian"

install -d "$root/DEBIAN"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
cat >"$root/DEBIAN/control" <<CONTROL
Package: talvor
Version: $version
Architecture: $arch
Maintainer: talvor developers <maintainers@talvor.invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Recommends: ca-certificates
Section: utils
Priority: optional
Description: release evidence from a software project
 talvor walks a project and inventories its services, published ports,
 environment variable names and external endpoints, runs the SBOM generator
 syft and the vulnerability scanner grype when they are installed, and writes
 a release pack that it can diff, checksum, sign, score against a release
 policy, render as HTML, Markdown and PDF, zip and upload.
CONTROL
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
touch -d "@$stamp" "$root" "$root/DEBIAN" "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb="$build/talvor_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
