#!/usr/bin/env bash
# The demo certificate's ECDSA signature must have both its numbers at full length: Wine's chain
# check, which the Windows tests' TLS goes through, refuses a valid signature with a shorter one.
# The fixture is such a certificate, as a clean checkout once made it.
set -euo pipefail
script="$1"
fixture="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/demo/certs" "$work/demo/keys"
cp "$script" "$work/scripts/"
cp "$fixture" "$work/demo/certs/dev-cert.pem"
# A key file in the form the script leaves it, so that only the certificate is in question.
printf 'untrusted comment: minisign public key 4723DE791C6CE396\nRWSW42wced4jR3H3+UAS7GQ+XFhvptQg9BA2YcgSUQYypB70BZmrbYdv\n' \
  >"$work/demo/keys/update.pub"

lengths() { # the byte lengths of the signature's two numbers
  local hex lr
  hex="$(openssl x509 -in "$1" -noout -text | sed -n '/Signature Value:/,$p' | tail -n +2 | tr -d ' :\n')"
  lr=$((16#${hex:6:2}))
  echo "$lr $((16#${hex:$((10 + 2 * lr)):2}))"
}

read -r r s < <(lengths "$work/demo/certs/dev-cert.pem")
[ "$r" -lt 32 ] || [ "$s" -lt 32 ] || { echo "the fixture has full-length numbers ($r, $s)"; exit 1; }
bash "$work/scripts/make-demo-secrets.sh"
read -r r s < <(lengths "$work/demo/certs/dev-cert.pem")
if [ "$r" -lt 32 ] || [ "$s" -lt 32 ]; then
  echo "the certificate was kept with numbers of $r and $s bytes"; exit 1
fi
openssl x509 -in "$work/demo/certs/dev-cert.pem" -noout -checkhost localhost | grep -q "does match"
openssl pkey -in "$work/demo/certs/dev-key.pem" -noout
# A certificate already in the right form is kept as it is.
before="$(sha256sum <"$work/demo/certs/dev-cert.pem")"
bash "$work/scripts/make-demo-secrets.sh"
[ "$before" = "$(sha256sum <"$work/demo/certs/dev-cert.pem")" ] || { echo "a good certificate was replaced"; exit 1; }
echo "demo certificate form: ok"
