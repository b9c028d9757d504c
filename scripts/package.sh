#!/usr/bin/env bash
# Builds the release packages into dist/ from a portable build (nothing but
# glibc linked dynamically) in build-portable/:
#   getquorvanel-VERSION.tgz                 npm: the command (a launcher)
#   getquorvanel-linux-x64-VERSION.tgz       npm: the program for linux-x64
#   getquorvanel_VERSION_amd64.deb           the client and its man page
#   getquorvanel-relay_VERSION_amd64.deb     the development relay
# VERSION is project()'s in CMakeLists.txt. Safe to run again.
#
#   scripts/package.sh
#   PACKAGE_BUILD_DIR=build-x DIST_DIR=out scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build="${PACKAGE_BUILD_DIR:-build-portable}"
dist="${DIST_DIR:-dist}"

BUILD_DIR="$build" BUILD_TYPE=Release SANITIZE="" \
  CMAKE_ARGS="-DQUORVANEL_PORTABLE=ON -DBUILD_TESTING=OFF" scripts/setup.sh

if ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "package: installing npm"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

mkdir -p "$dist"
dist="$(cd "$dist" && pwd)"
rm -f "$dist"/getquorvanel*.tgz "$dist"/getquorvanel*.deb

# .deb packages (CPack strips the programs).
rm -rf "$build/cpack"
(cd "$build" && cpack -G DEB >/dev/null)
mv "$build"/cpack/*.deb "$dist/"

# npm packages: the stripped client goes into the platform package.
rm -rf "$build/stage"
cmake --install "$build" --component client --strip --prefix "$build/stage" >/dev/null
platform="$(cat "$build/npm/platform")"
install -D -m 755 "$build/stage/bin/getquorvanel" \
  "$build/npm/$platform/bin/getquorvanel"
export npm_config_update_notifier=false npm_config_fund=false
for package in getquorvanel "$platform"; do
  (cd "$build/npm/$package" && npm pack --silent --pack-destination "$dist" >/dev/null)
done

echo "package: built in $dist:"
for file in "$dist"/getquorvanel*; do
  printf '  %-40s %10s bytes\n' "${file##*/}" "$(stat -c %s "$file")"
done
