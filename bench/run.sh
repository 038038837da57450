#!/usr/bin/env bash
# Builds velmora and the bare WebKitGTK window, then measures start-up and memory on the sign-in
# and the course page, frame rates, and the bridge round trip of velmora against the bare window,
# surf and chromium --app (see bench/README.md).
# Writes bench/results/*.json and prints the table.
#
#   bench/run.sh [bench.py options]      e.g. --rounds 9, --display 93, --hosts velmora,bare
#
# VELMORA_BUILD_DIR picks another build folder than build/ (configured like the default preset).
# Runs in a network namespace of its own where it can (see the end of this script).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

build="${VELMORA_BUILD_DIR:-build}"
if [ "$build" = build ]; then
  cmake --preset default >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target velmora

mkdir -p "$build/bench"
# shellcheck disable=SC2046 # pkg-config prints several words on purpose
cc -O2 -g -Wall -Wextra -Werror -o "$build/bench/bare_window" bench/bare_window.c \
  $(pkg-config --cflags --libs webkit2gtk-4.1)

[ -f demo/certs/dev-cert.pem ] || bash scripts/make-demo-secrets.sh
# The course page's pictures, fonts and script (made once, kept out of git).
/usr/bin/python3 demo/make_course_assets.py

bench=(/usr/bin/python3 bench/bench.py --velmora "$build/velmora" --bare "$build/bench/bare_window"
  --results bench/results "$@")
# In a network namespace of its own the run has the demo ports to itself, whoever else holds
# them, and nothing it starts can reach past loopback. Without one it waits for the ports.
if unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "${bench[@]}"
fi
echo "no network namespace available: sharing the machine's loopback" >&2
exec "${bench[@]}"
