#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need, then
# configures and builds. Safe to run again: it installs only what is missing.
# The build is the release packages' own (Release, QUORVANEL_PORTABLE: all
# but glibc linked in) with the tests and benchmarks beside the programs; a
# sanitizer build links the system's shared libraries instead.
#
#   scripts/setup.sh            # everything, in build/
#   scripts/setup.sh getquorvanel getquorvanel-relay   # only these targets
#   BUILD_DIR=build-asan SANITIZE=address scripts/setup.sh
#   BUILD_TYPE=RelWithDebInfo scripts/setup.sh   # another build type
#   CMAKE_ARGS="-DQUORVANEL_TUNNEL_HOST=..." scripts/setup.sh   # more cache variables
#   scripts/setup.sh --packages-only   # install, build nothing
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev zlib1g-dev
  libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev file  # the .deb packages' dependencies (CPack runs dpkg-shlibdeps)
  clang-16 libclang-rt-16-dev
  chromium fonts-dejavu-core curl  # the inspector page test: browser, a font, curl
  python3 python3-jsonschema  # the JSON lines checked against their schema
)
# That test runs on Node with npm; ones already installed (any source) are kept.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page test's modules, exactly as the lock file pins them; again only
# when the lock file changed since the last install.
browser_tests=tests/browser
if [ ! -f "$browser_tests/node_modules/.package-lock.json" ] ||
   [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
  echo "setup: npm ci in $browser_tests"
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

if [ "${1:-}" = "--packages-only" ]; then exit 0; fi

build_dir="${BUILD_DIR:-build}"
portable=ON
[ -z "${SANITIZE:-}" ] || portable=OFF
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DQUORVANEL_PORTABLE="$portable" \
  -DQUORVANEL_SANITIZE="${SANITIZE:-}" ${CMAKE_ARGS:-} >/dev/null
targets=()
for target; do targets+=(--target "$target"); done
cmake --build "$build_dir" "${targets[@]}"
