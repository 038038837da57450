#!/usr/bin/env bash
# Packs an installed build into velmora's self-extracting Linux installer.
#
#   make-installer.sh BUILD_DIR OUTPUT VERSION
#
# The payload is what `cmake --install BUILD_DIR` puts into a prefix, and the version it holds;
# installer-stub.sh puts the program into a folder of that version and the desktop's files beside
# it (see there).
set -euo pipefail

build=$1
output=$2
version=$3
here="$(cd "$(dirname "$0")" && pwd)"

command -v makeself >/dev/null || { echo "makeself is missing: run scripts/setup.sh" >&2; exit 1; }
header=/usr/share/makeself/makeself-header.sh
[ -f "$header" ] || { echo "makeself's header is not at $header" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/payload/files"
cmake --install "$build" --prefix "$work/payload/files" >/dev/null
install -m 0755 "$here/installer-stub.sh" "$work/payload/install.sh"
echo "$version" >"$work/payload/version"

# The archive's own option parser would take the installer's switches (--passive, --uninstall, ...)
# for unknown options of its own and stop. Our switches end its parsing instead and reach
# install.sh untouched; makeself's own options still work before them.
grep -c 'case "\\$1" in' "$header" | grep -qx 1 || { echo "unexpected makeself header" >&2; exit 1; }
sed 's/^\(\s*\)case "\\\$1" in$/&\n\1--passive | --quiet | --update | --relaunch | --args | --prefix | --uninstall | --purge | --rollback)\n\1\tbreak ;;/' \
    "$header" >"$work/header.sh"
grep -q -- '--passive | --quiet' "$work/header.sh" || { echo "could not adapt makeself's header" >&2; exit 1; }

mkdir -p "$(dirname "$output")"
makeself --quiet --nox11 --header "$work/header.sh" \
    "$work/payload" "$output" "velmora $version" ./install.sh >/dev/null
chmod 0755 "$output"
echo "$output"
