#!/usr/bin/env bash
# The Debian package made by CPack from the install rules: what it holds, what it depends on,
# and lintian's verdict (errors fail; warnings are listed in the README).
#
#   check_deb.sh BUILD_DIR
set -euo pipefail

build=$1
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || { echo "cpack failed" >&2; exit 1; }
deb=$(find "$build/packages" -name 'velmora_*.deb')
[ -n "$deb" ] || { echo "cpack made no velmora .deb" >&2; exit 1; }
status=0

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/velmora ./usr/share/applications/com.dunel.velmora.desktop \
    ./usr/share/metainfo/com.dunel.velmora.metainfo.xml \
    ./usr/share/icons/hicolor/32x32/apps/com.dunel.velmora.png \
    ./usr/share/icons/hicolor/128x128/apps/com.dunel.velmora.png \
    ./usr/share/icons/hicolor/256x256/apps/com.dunel.velmora.png \
    ./usr/share/doc/velmora/copyright ./usr/share/man/man1/velmora.1.gz; do
    grep -q " $path\$" <<<"$contents" || { echo "$deb lacks $path" >&2; status=1; }
done
# Owned by root and writable by root alone: the program's own updater must find it cannot
# replace this copy, and leave updates to the package manager.
if grep -v '^[-dl]rw[-x]r-[-x]r-[-x] root/root ' <<<"$contents" | grep -q .; then
    echo "$deb holds files not owned by root or writable by others:" >&2
    grep -v '^[-dl]rw[-x]r-[-x]r-[-x] root/root ' <<<"$contents" >&2
    status=1
fi
grep -v ' \./usr/' <<<"$contents" | grep -v ' \./$' | grep -q . &&
    { echo "$deb installs outside /usr" >&2; status=1; }

depends=$(dpkg-deb -f "$deb" Depends)
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libsoup-3.0-0 libgnutls30 libsodium23 libzip4; do
    grep -q "\b$library\b" <<<"$depends" || { echo "Depends lacks $library: $depends" >&2; status=1; }
done
# The update client shares WebKit's HTTP and TLS libraries instead of bringing its own.
for library in libcurl4 libssl3; do
    ! grep -q "\b$library\b" <<<"$depends" || { echo "Depends has $library: $depends" >&2; status=1; }
done

# Warnings are printed for the README's list; errors fail.
lintian_status=0
lintian_output=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) || lintian_status=$?
grep -v 'running with root privileges' <<<"$lintian_output" || true
[ "$lintian_status" = 0 ] || { echo "lintian found errors in $deb" >&2; status=1; }

[ "$status" = 0 ] && echo "$(basename "$deb") is complete and lintian finds no errors"
exit "$status"
