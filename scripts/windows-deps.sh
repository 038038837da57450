#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build (libsodium, libzip, brotli, GoogleTest)
# for x86_64-w64-mingw32 from Debian's own source packages, static, into a cache keyed by each
# package's version, and links the header-only JSON library in beside them. Fetches Microsoft's
# WebView2 SDK package (Microsoft.Web.WebView2, the version pinned below, its SHA-256 checked)
# and unpacks its headers, its x64 WebView2Loader.dll and its licence into
# <cache-folder>/webview2-<version>.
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

# Microsoft's WebView2 SDK: the package the build's headers and shipped loader come from. A newer
# version is taken by changing both lines (the SHA-256 of the .nupkg as NuGet serves it).
webview2_version=1.0.4314.35
webview2_sha256=90778deb1b77e36292828b4b5833c9255c27533f40e0ddd55891ae718944edc4

# Puts the pinned package's .nupkg at $1: through the dotnet client where there is one (it uses
# the NuGet sources configured for this machine), else straight from NuGet's public v3 API. Fails
# loudly when neither reaches the package: there is no Windows build without it.
fetch_webview2_package() { # destination
  local name="microsoft.web.webview2" work
  work="$(mktemp -d)"
  if command -v dotnet >/dev/null; then
    local framework
    framework="net$(dotnet --version | cut -d. -f1).0"
    cat >"$work/fetch.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>$framework</TargetFramework></PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="[$webview2_version]" />
  </ItemGroup>
</Project>
EOF
    if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
      dotnet restore "$work/fetch.csproj" --packages "$work/packages" >&2; then
      rm -rf "$work"
      echo "dotnet could not fetch Microsoft.Web.WebView2 $webview2_version (no network access" \
        "to a NuGet source?): the Windows build cannot go on without it" >&2
      return 1
    fi
    cp "$work/packages/$name/$webview2_version/$name.$webview2_version.nupkg" "$1"
  elif ! curl -fsSL --proto '=https' --tlsv1.2 -o "$1" \
    "https://api.nuget.org/v3-flatcontainer/$name/$webview2_version/$name.$webview2_version.nupkg"; then
    rm -rf "$work" "$1"
    echo "could not download Microsoft.Web.WebView2 $webview2_version from NuGet (no network" \
      "access?): the Windows build cannot go on without it" >&2
    return 1
  fi
  rm -rf "$work"
}

install_webview2() {
  local sdk="$cache/webview2-$webview2_version"
  [ -f "$sdk/.unpacked" ] && return 0
  local package="$cache/downloads/microsoft.web.webview2.$webview2_version.nupkg"
  mkdir -p "$cache/downloads"
  if ! echo "$webview2_sha256  $package" | sha256sum --check --status 2>/dev/null; then
    echo "fetching Microsoft.Web.WebView2 $webview2_version" >&2
    fetch_webview2_package "$package"
  fi
  if ! echo "$webview2_sha256  $package" | sha256sum --check --status; then
    echo "Microsoft.Web.WebView2 $webview2_version: the package's SHA-256 is" \
      "$(sha256sum "$package" | cut -d' ' -f1), not the pinned $webview2_sha256" >&2
    rm -f "$package"
    return 1
  fi
  rm -rf "$sdk"
  mkdir -p "$sdk/include" "$sdk/x64"
  unzip -q -j -o "$package" build/native/include/WebView2.h \
    build/native/include/WebView2EnvironmentOptions.h -d "$sdk/include"
  unzip -q -j -o "$package" build/native/x64/WebView2Loader.dll -d "$sdk/x64"
  unzip -q -j -o "$package" LICENSE.txt NOTICE.txt -d "$sdk"
  echo "$webview2_version" >"$sdk/.unpacked"
}
install_webview2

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
