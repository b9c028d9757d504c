#!/usr/bin/env bash
# Builds the release packages into dist/ from portable builds (nothing but
# glibc linked dynamically): the build machine's own in build/, the one
# scripts/setup.sh makes and the tests run in (only the packaged programs
# are built here), and, on x86-64, linux-arm64 cross-built with Debian's
# cross compiler and arm64 libraries (cmake/aarch64-linux-gnu.cmake) in
# build-arm64/:
#   getquorvanel-VERSION.tgz                 npm: the command (a launcher)
#   getquorvanel-linux-x64-VERSION.tgz       npm: the program for linux-x64
#   getquorvanel-linux-arm64-VERSION.tgz     npm: the program for linux-arm64
#   getquorvanel_VERSION_ARCH.deb            the client and its man page
#   getquorvanel-relay_VERSION_ARCH.deb      the development relay
# with ARCH amd64 and arm64. VERSION is project()'s in CMakeLists.txt. Safe
# to run again. Installs what it needs with apt-get, the arm64 libraries
# through dpkg's multiarch (`dpkg --add-architecture arm64`), and qemu-user,
# which runs the arm64 programs here (for their man pages, and in
# tests/package/package_test.sh).
#
#   scripts/package.sh
#   PACKAGE_BUILD_DIR=build-x DIST_DIR=out scripts/package.sh
#   PACKAGE_ARM64=0 scripts/package.sh     # the build machine's platform only
#   scripts/package.sh --packages-only     # install what it needs, build nothing
set -euo pipefail
cd "$(dirname "$0")/.."

build="${PACKAGE_BUILD_DIR:-build}"
dist="${DIST_DIR:-dist}"
host_arch="$(dpkg --print-architecture)"
cross_arm64=0
if [ "$host_arch" = amd64 ] && [ "${PACKAGE_ARM64:-1}" != 0 ]; then
  cross_arm64=1
fi
builds=("$build")
((cross_arm64)) && builds+=("$build-arm64")

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# install_packages PACKAGE...: apt-get installs those not installed yet.
install_packages() {
  local missing=() p
  for p; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "package: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

command -v npm >/dev/null || install_packages nodejs npm
if ((cross_arm64)); then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "package: adding the arm64 architecture to dpkg"
    $sudo dpkg --add-architecture arm64
  fi
  # The same libraries as the x86-64 build (scripts/setup.sh), for arm64;
  # libc6:arm64 gives dpkg-shlibdeps the arm64 C library's symbols, and
  # qemu-aarch64 the loader and C library that the arm64 programs run with.
  install_packages g++-aarch64-linux-gnu qemu-user libc6:arm64 \
    libboost1.81-dev:arm64 libboost-json1.81-dev:arm64 \
    libboost-url1.81-dev:arm64 zlib1g-dev:arm64 libssl-dev:arm64 \
    libfmt-dev:arm64
fi
# The arm64 libraries must be the same Debian versions as the machine's own,
# so installing them may upgrade those: a caller that builds first
# (scripts/test.sh) installs them before it builds.
if [ "${1:-}" = "--packages-only" ]; then exit 0; fi

# What the packages hold: the client, the relay and their man pages.
packaged=(getquorvanel getquorvanel-relay manpage relay-manpage)
started=$SECONDS
BUILD_DIR="$build" BUILD_TYPE=Release SANITIZE="" scripts/setup.sh "${packaged[@]}"
echo "package: $build built in $((SECONDS - started)) s"
if ((cross_arm64)); then
  started=$SECONDS
  # Without the tests and benchmarks: Debian has no arm64 Google libraries
  # installed here, and nothing runs them.
  cmake -S . -B "$build-arm64" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
    -DQUORVANEL_PORTABLE=ON -DBUILD_TESTING=OFF ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$build-arm64" --target "${packaged[@]}"
  echo "package: $build-arm64 built in $((SECONDS - started)) s"
fi

mkdir -p "$dist"
dist="$(cd "$dist" && pwd)"
rm -f "$dist"/getquorvanel*.tgz "$dist"/getquorvanel*.deb

export npm_config_update_notifier=false npm_config_fund=false
for dir in "${builds[@]}"; do
  # .deb packages (CPack strips the programs). dpkg-shlibdeps reads the
  # Depends from the C library of the packages' architecture.
  deb_arch="$(cat "$dir/deb-architecture")"
  rm -rf "$dir/cpack"
  (cd "$dir" && DEB_HOST_ARCH="$deb_arch" cpack -G DEB >/dev/null)
  mv "$dir"/cpack/*.deb "$dist/"

  # npm packages: the stripped client goes into the platform package; the
  # main package is the same from every build, packed from the first.
  rm -rf "$dir/stage"
  cmake --install "$dir" --component client --strip --prefix "$dir/stage" >/dev/null
  platform="$(cat "$dir/npm/platform")"
  install -D -m 755 "$dir/stage/bin/getquorvanel" \
    "$dir/npm/$platform/bin/getquorvanel"
  packages=("$platform")
  [ "$dir" = "$build" ] && packages+=(getquorvanel)
  for package in "${packages[@]}"; do
    (cd "$dir/npm/$package" && npm pack --silent --pack-destination "$dist" >/dev/null)
  done
done

echo "package: built in $dist:"
for file in "$dist"/getquorvanel*; do
  printf '  %-40s %10s bytes\n' "${file##*/}" "$(stat -c %s "$file")"
done
