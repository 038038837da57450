#!/usr/bin/env bash
# Sets up, builds, starts the bundled demo site on loopback and opens velmora against it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
cmake --preset default >/dev/null
# Only the program (with the web-process module it loads): the tests are built by scripts/test.sh
# or by a plain `cmake --build build`.
cmake --build build -j"$(nproc)" --target velmora

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "velmora needs a desktop session (no DISPLAY or WAYLAND_DISPLAY is set)." >&2
  exit 1
fi

/usr/bin/python3 demo/server.py --updates "$root/demo/updates" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
# The site must answer before the window asks for it.
for _ in $(seq 1 50); do
  if (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; then break; fi
  sleep 0.1
done
build/velmora "$@"
