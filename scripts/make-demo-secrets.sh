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
