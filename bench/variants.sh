#!/usr/bin/env bash
# Builds one velmora per patch in bench/variants/, each with one part of the program taken out,
# for telling apart what each part costs (bench/README.md, "Attribution"). Each patch is applied
# to the working tree, velmora is rebuilt incrementally and copied to
# BUILD/bench/variants/NAME, and the patch is taken back out; the last step rebuilds velmora as
# it is. Prints one --variant option per build, for bench/run.sh.
#
#   bench/variants.sh [NAME...]        default: every patch in bench/variants/
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${VELMORA_BUILD_DIR:-build}"
out="$build/bench/variants"
mkdir -p "$out"
# Each build finds the web-process module beside itself, as velmora does.
ln -sfn ../../web-extensions "$out/web-extensions"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for patch in bench/variants/*.patch; do names+=("$(basename "$patch" .patch)"); done
fi

options=()
for name in "${names[@]}"; do
  patch="bench/variants/$name.patch"
  git apply --check "$patch"
  git apply "$patch"
  # The patch comes back out whatever the build does.
  if ! cmake --build "$build" -j2 --target velmora >"$out/$name.log" 2>&1; then
    git apply -R "$patch"
    echo "building variant $name failed; see $out/$name.log" >&2
    exit 1
  fi
  git apply -R "$patch"
  cp "$build/velmora" "$out/$name"
  options+=("--variant" "$name=$out/$name")
done
cmake --build "$build" -j2 --target velmora >/dev/null
echo "${options[@]}"
