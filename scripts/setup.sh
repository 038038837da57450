#!/usr/bin/env bash
# Installs every Debian package that building, the demo site and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config clang-format
  libwebkit2gtk-4.1-dev libgtk-3-dev libegl-dev libgles-dev libx11-dev
  nlohmann-json3-dev libsoup-3.0-dev libgnutls28-dev libsodium-dev libzip-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev
  # spell checking in text fields: the library WebKit checks with (its hunspell provider comes
  # with it) and the dictionary the demo and the tests write in
  libenchant-2-dev libenchant-2-2 hunspell-en-us
  # fuzzing (libFuzzer ships with clang)
  clang libclang-rt-14-dev
  # demo site and signing
  python3 openssl minisign makeself zip
  # packaging: desktop files and their validators, the Debian package and its checker
  desktop-file-utils appstream gtk-update-icon-cache file lintian
  # end-to-end tests: display, window manager, session bus, input
  xvfb openbox dbus dbus-x11 xdotool x11-utils imagemagick
  # end-to-end tests on Wayland: a headless compositor
  weston
  python3-pytest python3-selenium webkit2gtk-driver
  # end-to-end tests: a notification server on the test bus, reading widgets over AT-SPI
  python3-gi gir1.2-atspi-2.0 at-spi2-core
  # the web process's sandbox: bubblewrap, and the D-Bus filter WebKit puts in front of it
  bubblewrap xdg-dbus-proxy
  # end-to-end tests: the demo site makes its short test video with GStreamer (VP8 in WebM,
  # which WebKit plays through the same plugins)
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # the Windows build: cross compiler, Wine to run its tests, what the third-party libraries'
  # Debian sources need to build, the installer compiler, and node for the WebView2 page script
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64
  autoconf automake libtool dpkg-dev nsis nodejs
  # benchmarks
  surf chromium hyperfine python3-xlib fonts-lato fonts-font-awesome
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
