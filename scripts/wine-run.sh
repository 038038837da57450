#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's own prefix (never ~/.wine):
#   wine-run.sh <prefix-folder> program.exe [arguments...]
# The prefix is made on first use, under a lock, so tests started side by side share one.
set -euo pipefail
export WINEPREFIX="$1"
shift
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: nothing here needs them, and their installers would ask on a new prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
if [ ! -e "$WINEPREFIX/.velmora-ready" ]; then
  (
    flock 9
    if [ ! -e "$WINEPREFIX/.velmora-ready" ]; then
      wineboot --init >/dev/null 2>&1
      wineserver --wait
      touch "$WINEPREFIX/.velmora-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
