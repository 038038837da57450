# Sourced by bench/run.sh and bench/session.sh, from the source tree's root: installs what is
# missing, builds velmora (in VELMORA_BUILD_DIR, or build/) and the bare WebKitGTK window, and
# makes the demo's secrets and the course page's assets. Leaves the build folder in $build.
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

