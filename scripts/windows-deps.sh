#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build (libsodium, libzip, brotli, GoogleTest)
# for x86_64-w64-mingw32 from Debian's own source packages, static, into a cache keyed by each
# package's version, and links the header-only JSON library in beside them.
#
#   bash scripts/windows-deps.sh <cache-folder>
#
# Prints the install prefix (the cache folder's "prefix") on its last line. A package whose
# version is already built is not fetched again. Debian verifies the sources it hands out (the
# signed Release file covers the Sources index, which names each file's checksum), and apt-get
# checks them when it downloads. The system's apt configuration is left alone: the source list
# and apt's state live in the cache folder.
set -euo pipefail

cache="${1:?usage: windows-deps.sh <cache-folder>}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
prefix="$cache/prefix"
host=x86_64-w64-mingw32
jobs="$(nproc)"
root="$(cd "$(dirname "$0")/.." && pwd)"

apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$prefix"
# The point releases carry Debian's security fixes into bookworm itself.
cat >"$apt_dir/sources.list" <<'EOF'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
EOF
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
)

# The index is fetched once a day at most; the versions it names make the cache keys.
index_stamp="$apt_dir/index-day"
if [ "$(cat "$index_stamp" 2>/dev/null)" != "$(date +%F)" ]; then
  apt-get "${apt_options[@]}" -qq update >&2
  date +%F >"$index_stamp"
fi

source_version() { # package -> the newest version the archives offer
  local best="" v
  for v in $(apt-cache "${apt_options[@]}" showsrc --only-source "$1" | awk '/^Version:/ {print $2}'); do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
  done
  echo "$best"
}

# Fetches and unpacks a source package (Debian's patches applied) into a fresh folder, and
# prints that folder.
unpack() { # package version
  local work="$cache/src/$1-$2"
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get "${apt_options[@]}" -qq source --only-source "$1=$2" >&2)
  find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
cmake_build() { # source-folder build-folder extra-args...
  local src="$1" build="$2"
  shift 2
  cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF \
    "$@" >&2
  cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >&2
}

build_libsodium() { # source-folder
  # Debian's tarball is the upstream tree without a generated configure script.
  (cd "$1" && { [ -x configure ] || autoreconf -fi >&2; } &&
    CC="$host-gcc-posix" ./configure --host="$host" --prefix="$prefix" --disable-shared \
      --enable-static --disable-dependency-tracking >&2 &&
    make -j"$jobs" >&2 && make install >&2)
}

build_brotli() {
  cmake_build "$1" "$1/build" -DBROTLI_DISABLE_TESTS=ON
  # brotli names its static libraries "-static"; give them the names a linker looks for.
  for lib in common dec enc; do
    cp "$prefix/lib/libbrotli${lib}-static.a" "$prefix/lib/libbrotli${lib}.a"
  done
  rm -f "$prefix"/lib/libbrotli*.dll.a "$prefix"/bin/libbrotli*.dll
}

build_libzip() {
  cmake_build "$1" "$1/build" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF
}

build_googletest() {
  cmake_build "$1" "$1/build" -Dgtest_disable_pthreads=OFF
}

for package in libsodium brotli libzip googletest; do
  version="$(source_version "$package")"
  [ -n "$version" ] || { echo "no source package $package in Debian's index" >&2; exit 1; }
  stamp="$prefix/.built-$package"
  if [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
    continue
  fi
  echo "building $package $version for $host" >&2
  folder="$(unpack "$package" "$version")"
  "build_$package" "$folder"
  echo "$version" >"$stamp"
  rm -rf "$cache/src/$package-$version"
done

# Header-only: the same nlohmann-json the Linux build uses, from its Debian package.
mkdir -p "$prefix/include"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"

echo "$prefix"
