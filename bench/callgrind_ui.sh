#!/usr/bin/env bash
# Counts the instructions a host's UI process executes from its start until it has shown the
# sign-in page and settled (valgrind --tool=callgrind; the web and network processes are not
# traced). Instruction counts hardly depend on what else runs on the machine, unlike times.
#
#   bench/callgrind_ui.sh NAME SECONDS PROGRAM [ARGS...]
#       e.g. bench/callgrind_ui.sh velmora 30 build/velmora
#            bench/callgrind_ui.sh bare 30 build/bench/bare_window https://localhost:8443/auth \
#                --cert demo/certs/dev-cert.pem --cert-host localhost --no-acceleration
#
# Writes bench/results/callgrind-NAME.out; read it with
#   callgrind_annotate --inclusive=yes bench/results/callgrind-NAME.out
# Runs in a network namespace of its own (loopback only) with the demo site, a private Xvfb
# and a session bus, and a fresh profile.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if [ "${1:-}" != --inside ]; then
  exec unshare --net -- "$0" --inside "$@"
fi
shift
name=$1 seconds=$2
shift 2
ip link set lo up
mkdir -p bench/results
work=$(mktemp -d)
python3 demo/server.py >"$work/site.log" 2>&1 &
site=$!
display=:$((150 + RANDOM % 50))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $site $xvfb 2>/dev/null; rm -rf "$work"' EXIT
sleep 2
mkdir -m 700 "$work/runtime"
env DISPLAY="$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 HOME="$work" XDG_CONFIG_HOME="$work/config" \
  XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" \
  dbus-run-session -- valgrind --tool=callgrind --trace-children=no \
  --callgrind-out-file="bench/results/callgrind-$name.out" "$@" >"bench/results/callgrind-$name.log" 2>&1 &
run=$!
sleep "$seconds"
# The counts so far are written now; how the host then ends does not matter.
callgrind_control --dump "callgrind-out-file=bench/results/callgrind-$name.out" >/dev/null 2>&1 || true
pkill -INT -f "callgrind-out-file=bench/results/callgrind-$name.out" || true
sleep 5
pkill -INT -f "callgrind-out-file=bench/results/callgrind-$name.out" || true
wait $run || true
# callgrind_control writes the dump beside the named file, numbered.
out="bench/results/callgrind-$name.out"
if [ -s "$out.1" ]; then mv -f "$out.1" "$out"; fi
grep -E "Collected" "bench/results/callgrind-$name.log" || tail -5 "bench/results/callgrind-$name.log"
