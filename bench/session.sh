#!/usr/bin/env bash
# Builds velmora and the bare WebKitGTK window, then runs one of the day-long measurements of
# bench/session.py: experience windows, a compressed school day, or a warm start (see
# bench/README.md, "A learner's day").
#
#   bench/session.sh experiences [--rounds 5]
#   bench/session.sh day [--minutes 30]
#   bench/session.sh warm [--rounds 5]
#
# VELMORA_BUILD_DIR picks another build folder than build/ (configured like the default preset).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

source bench/prepare.sh

what="${1:?say experiences, day or warm}"
shift
session=(/usr/bin/python3 bench/session.py "$what" --velmora "$build/velmora"
  --bare "$build/bench/bare_window" --results bench/results "$@")
# A network namespace of its own gives the run the demo ports and loopback only.
if unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "${session[@]}"
fi
echo "no network namespace available: sharing the machine's loopback" >&2
exec "${session[@]}"
