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

source bench/prepare.sh

bench=(/usr/bin/python3 bench/bench.py --velmora "$build/velmora" --bare "$build/bench/bare_window"
  --results bench/results "$@")
# In a network namespace of its own the run has the demo ports to itself, whoever else holds
# them, and nothing it starts can reach past loopback. Without one it waits for the ports.
if unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "${bench[@]}"
fi
echo "no network namespace available: sharing the machine's loopback" >&2
exec "${bench[@]}"
