#!/usr/bin/env bash
# The demo signing key's file must encode to the 152 characters the build takes, whatever key id
# minisign happened to draw: ids with leading zeros come out of minisign in a shorter comment line.
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/demo/certs" "$work/demo/keys"
cp "$script" "$work/scripts/"
: >"$work/demo/certs/dev-cert.pem"
key_line="RWSW42wced4jR3H3+UAS7GQ+XFhvptQg9BA2YcgSUQYypB70BZmrbYdv"

check() { # comment id as minisign wrote it, the id expected after the script
  printf 'untrusted comment: minisign public key %s\n%s\n' "$1" "$key_line" >"$work/demo/keys/update.pub"
  : >"$work/demo/keys/update.key"
  bash "$work/scripts/make-demo-secrets.sh"
  local expected
  expected="$(printf 'untrusted comment: minisign public key %s\n%s\n' "$2" "$key_line")"
  if [ "$(cat "$work/demo/keys/update.pub")" != "$expected" ]; then
    echo "id $1: got"; cat "$work/demo/keys/update.pub"; exit 1
  fi
  local length
  length="$(base64 -w0 "$work/demo/keys/update.pub" | wc -c)"
  [ "$length" -eq 152 ] || { echo "id $1: $length characters of base64"; exit 1; }
}

check 4723DE791C6CE396 4723DE791C6CE396
check 23DE791C6CE396 0023DE791C6CE396
check 7 0000000000000007
echo "demo key form: ok"
