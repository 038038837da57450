#!/usr/bin/env bash
# Makes the demo site's self-signed certificate and the demo update-signing key, once.
# Both are for loopback demos and tests only; they never leave this checkout.
set -euo pipefail
demo="$(cd "$(dirname "$0")/../demo" && pwd)"
mkdir -p "$demo/certs" "$demo/keys"
if [ ! -f "$demo/certs/dev-cert.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,DNS:www.localhost,IP:127.0.0.1,IP:127.0.0.2" \
    -keyout "$demo/certs/dev-key.pem" -out "$demo/certs/dev-cert.pem" 2>/dev/null
fi
if [ ! -f "$demo/keys/update.pub" ]; then
  command -v minisign >/dev/null || { echo "minisign is missing: run scripts/setup.sh" >&2; exit 1; }
  rm -f "$demo/keys/update.key"
  minisign -G -W -p "$demo/keys/update.pub" -s "$demo/keys/update.key" >/dev/null
fi
# minisign writes the key id in the comment line without its leading zeros, so one key in 16
# would make a shorter file than the 16-digit form the build expects. The comment is untrusted
# and never read for the key, so writing the id out in full changes nothing else.
comment="$(head -n 1 "$demo/keys/update.pub")"
if [[ "$comment" =~ ^(untrusted\ comment:\ minisign\ public\ key\ )([0-9A-F]{1,15})$ ]]; then
  id="${BASH_REMATCH[2]}"
  while [ "${#id}" -lt 16 ]; do id="0$id"; done
  { echo "${BASH_REMATCH[1]}$id"; tail -n +2 "$demo/keys/update.pub"; } >"$demo/keys/update.pub.new"
  mv "$demo/keys/update.pub.new" "$demo/keys/update.pub"
fi
