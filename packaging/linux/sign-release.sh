#!/usr/bin/env bash
# Signs a release package for velmora's updater.
#
#   sign-release.sh PACKAGE VERSION SECRET_KEY [SIGNATURE]
#
# Writes SIGNATURE (default PACKAGE.minisig) with minisign. The trusted comment always names
# the version, "version:VERSION", so the signature cannot be replayed under another version
# number: the updater refuses a package whose signed version differs from the one announced.
# Refuses to sign without a version, or with one that is not a semantic version.
set -euo pipefail

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
    echo "usage: sign-release.sh PACKAGE VERSION SECRET_KEY [SIGNATURE]" >&2
    exit 2
fi
package=$1
version=$2
key=$3
signature=${4:-$package.minisig}

if [ -z "$version" ]; then
    echo "sign-release.sh: refusing to sign without a version" >&2
    exit 2
fi
# MAJOR.MINOR.PATCH with optional pre-release and build metadata; no blanks or tabs, which
# would split the trusted comment's fields.
if ! printf '%s' "$version" | grep -Eqx '[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?'; then
    echo "sign-release.sh: refusing to sign for \"$version\", which is not a semantic version" >&2
    exit 2
fi
[ -f "$package" ] || { echo "sign-release.sh: no package at $package" >&2; exit 2; }
command -v minisign >/dev/null || { echo "minisign is missing: run scripts/setup.sh" >&2; exit 1; }

comment=$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$(basename -- "$package")" "$version")
minisign -S -s "$key" -m "$package" -x "$signature" -t "$comment" >/dev/null
echo "$signature"
