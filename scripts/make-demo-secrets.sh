#!/usr/bin/env bash
# Makes the demo site's self-signed certificate and the demo update-signing key, once.
# Both are for loopback demos and tests only; they never leave this checkout.
set -euo pipefail
demo="$(cd "$(dirname "$0")/../demo" && pwd)"
mkdir -p "$demo/certs" "$demo/keys"
# Whether the certificate's ECDSA signature has both its numbers at full length (32 bytes, or 33
# with DER's leading zero). About one signature in 128 has a shorter one, which is valid, but
# which Wine's certificate chain check (the Windows tests' TLS) takes for a bad signature.
full_length_signature() {
  local hex lr ls
  hex="$(openssl x509 -in "$1" -noout -text 2>/dev/null | sed -n '/Signature Value:/,$p' | tail -n +2 | tr -d ' :\n')"
  [ "${hex:0:2}" = 30 ] && [ "${hex:4:2}" = 02 ] || return 1
  lr=$((16#${hex:6:2}))
  [ "${hex:$((8 + 2 * lr)):2}" = 02 ] || return 1
  ls=$((16#${hex:$((10 + 2 * lr)):2}))
  [ "$lr" -ge 32 ] && [ "$ls" -ge 32 ]
}
if [ ! -f "$demo/certs/dev-cert.pem" ] || ! full_length_signature "$demo/certs/dev-cert.pem"; then
  for _ in 1 2 3 4 5 6 7 8; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -subj "/CN=localhost" \
      -addext "subjectAltName=DNS:localhost,DNS:www.localhost,IP:127.0.0.1,IP:127.0.0.2" \
      -keyout "$demo/certs/dev-key.pem" -out "$demo/certs/dev-cert.pem" 2>/dev/null
    full_length_signature "$demo/certs/dev-cert.pem" && break
  done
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
