#!/usr/bin/env bash
# Builds the Debian binary package from this source tree and checks it with
# lintian: scripts/package.sh [OUTDIR]   (default build/package)
#
# The build runs in a copy of the tree (the files git knows plus uncommitted
# and new ones, under build/), so dpkg-buildpackage never writes into the
# sources. Prints the path of the .deb as its last line. Fails when the
# version in CMakeLists.txt and debian/changelog differ, and on any lintian
# error; lintian's warnings are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
outdir=${1:-build/package}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)

scripts/deps.sh

# One version for CMake and the package.
cmake_version=$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt | head -n 1)
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ -z "$cmake_version" ]; then
  echo "package: no project(... VERSION ...) in CMakeLists.txt" >&2
  exit 1
fi
if [ "$cmake_version" != "$deb_version" ]; then
  echo "package: CMakeLists.txt says version $cmake_version, debian/changelog says $deb_version;" \
       "add a changelog entry (dch -v $cmake_version) or fix the project version" >&2
  exit 1
fi
source_name=$(dpkg-parsechangelog -l debian/changelog -S Source)

# The same revision text the programs work out in a git checkout.
revision=$(git describe --always --dirty --abbrev=12 2>/dev/null || echo unknown)

work=$(mktemp -d "$root/build/package-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/$source_name-$deb_version"
mkdir -p "$tree"

# Everything git tracks that still exists, and every new file it does not
# ignore; without git, the tree less its build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done |
    tar -cf - --null --no-recursion -T - | tar -xf - -C "$tree"
else
  tar -cf - --exclude=./build --exclude='./build-*' --exclude=./.git . | tar -xf - -C "$tree"
fi

echo "package: building $source_name $deb_version (revision $revision) in $tree"
(
  cd "$tree"
  VIZIRORA_REVISION=$revision DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -uc -us
)

# The package, its detached debug symbols (-dbgsym) and the build's records.
debs=()
dbgsyms=()
for f in "$work"/*.deb "$work"/*.ddeb "$work"/*.changes "$work"/*.buildinfo; do
  [ -f "$f" ] || continue
  moved="$outdir/$(basename "$f")"
  mv -f "$f" "$moved"
  case $f in
    *-dbgsym_*) dbgsyms+=("$moved") ;;
    *.deb) debs+=("$moved") ;;
  esac
done
if [ ${#debs[@]} -ne 1 ]; then
  echo "package: expected one .deb, got: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}

# Errors fail the build; warnings and informational tags are shown.
echo "package: lintian $deb ${dbgsyms[*]}"
lintian --fail-on error --display-info "$deb" "${dbgsyms[@]}"

echo "$deb"
