#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and end-to-end tests on the normal build, the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzzer briefly.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
fuzz_seconds="${VELMORA_FUZZ_SECONDS:-30}"

bash scripts/setup.sh || exit 1

passed=0
failed=0
status=0
log="$(mktemp)"

count_ctest() { # ctest's output file: adds its totals to the counts
  local line
  line="$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)"
  if [ -n "$line" ]; then
    local total bad
    total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")"
    bad="$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")"
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
}

run_ctest() { # build-dir, extra ctest args
  local dir="$1"; shift
  ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  count_ctest "$log"
  [ "$rc" -eq 0 ] || status=1
}

echo "== build (default preset)"
{ cmake --preset default >/dev/null && cmake --build build -j"$jobs"; } || exit 1
echo "== unit and end-to-end tests"
run_ctest build

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
{ cmake --preset sanitize >/dev/null && cmake --build build-sanitize -j"$jobs"; } || exit 1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-sanitize -L unit

echo "== Windows build, its tests under Wine"
windows_start=$SECONDS
{ cmake --preset windows >/dev/null && cmake --build build-windows -j"$jobs"; } || exit 1
# Windows programs with windows need a display (the window tests build the main window at 150 %:
# 2040x1290 must fit); Wine's server for the prefix ends with the stage. The stage has a network
# of its own (loopback only) where the system allows one, so its HTTPS test servers reach no one
# and nothing else reaches them.
isolate=()
if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  isolate=(unshare -n bash -c 'ip link set lo up && exec "$@"' _)
fi
"${isolate[@]}" xvfb-run -a -s "-screen 0 2560x1600x24" bash -c '
  ctest --test-dir build-windows --output-on-failure "$@"
  status=$?
  WINEPREFIX="$PWD/build-windows/wine-prefix" wineserver -k 2>/dev/null
  exit $status' _ >"$log.windows" 2>&1
windows_rc=$?
cat "$log.windows"
count_ctest "$log.windows"
[ "$windows_rc" -eq 0 ] || status=1
rm -f "$log.windows"
echo "Windows stage: $((SECONDS - windows_start)) s"

echo "== fuzzers (${fuzz_seconds}s each)"
{ cmake --preset fuzz >/dev/null && cmake --build build-fuzz -j"$jobs" --target fuzzers; } || exit 1
for fuzzer in build-fuzz/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name="$(basename "$fuzzer")"
  corpus="$(mktemp -d)"
  if "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 "$corpus" >"$log" 2>&1; then
    echo "fuzz $name: ok ($(grep -Eo 'Done [0-9]+ runs' "$log" | tail -n 1))"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$log"
    failed=$((failed + 1)); status=1
  fi
  rm -rf "$corpus"
done

rm -f "$log"
echo
echo "all: $passed passed, $failed failed"
exit "$status"
