#!/usr/bin/env bash
# What `cmake --install` gives the desktop passes the freedesktop.org validators, and the icons
# are the sizes their folders claim.
#
#   check_desktop_files.sh BUILD_DIR
set -euo pipefail

build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0

entry=$prefix/share/applications/com.dunel.velmora.desktop
metainfo=$prefix/share/metainfo/com.dunel.velmora.metainfo.xml
# Both validators print hints and warnings too; only errors fail.
desktop-file-validate "$entry" || status=1
appstreamcli validate --no-net --pedantic "$metainfo" || status=1

for size in 32 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/com.dunel.velmora.png
    got=$(identify -format '%wx%h' "$icon" 2>/dev/null || echo "no image")
    if [ "$got" != "${size}x${size}" ]; then
        echo "$icon: $got, not ${size}x${size}" >&2
        status=1
    fi
done

# The entry, the metadata and the windows must agree on one name, or docks show two icons.
for check in "Icon=com.dunel.velmora" "StartupWMClass=com.dunel.velmora" "Exec=velmora"; do
    grep -qx "$check" "$entry" || { echo "$entry: no line $check" >&2; status=1; }
done
grep -q '<launchable type="desktop-id">com.dunel.velmora.desktop</launchable>' "$metainfo" ||
    { echo "$metainfo does not launch com.dunel.velmora.desktop" >&2; status=1; }
version=$(sed -n 's/^VELMORA_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
grep -q "<release version=\"$version\" date=\"[0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}\"" "$metainfo" ||
    { echo "$metainfo has no dated release $version" >&2; status=1; }

[ "$status" = 0 ] && echo "desktop entry, metadata and icons are valid"
exit "$status"
