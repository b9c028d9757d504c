#!/usr/bin/env bash
# Sets up (dependencies, build) and runs every test: ctest on the build,
# with beside it each fuzz target for a few seconds as a smoke test
# (scripts/fuzz.sh, niced: the tests mostly wait on sockets and timers);
# then the release packages are made from that same build (scripts/package.sh)
# and tested as installed (tests/package/package_test.sh).
#
# The linux-arm64 packages (a cross build, and their tests under qemu-user)
# are made and tested when CI is set, as .ci/run sets it, or PACKAGE_ARM64=1;
# PACKAGE_ARM64=0 leaves them out even then. PACKAGE_TEST=0 skips the
# packages, e.g. for a sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

# step NAME COMMAND...: runs the command, then says how long it took, so
# that the log shows where the time of a run goes.
step() {
  local name=$1 started=$SECONDS
  shift
  "$@"
  echo "test: $name took $((SECONDS - started)) s"
}

# ctest_and_fuzz: ctest, and the fuzz smoke runs beside it at low priority;
# fails when either does.
ctest_and_fuzz() {
  local fuzz_log="$build/fuzz-smoke.log" fuzz_pid fuzz_status=0 ctest_status=0
  FUZZ_SECONDS="${FUZZ_SECONDS:-3}" nice -n 10 scripts/fuzz.sh >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
  (cd "$build" && ctest --output-on-failure -j2 --timeout 300) || ctest_status=$?
  wait "$fuzz_pid" || fuzz_status=$?
  echo "test: fuzz smoke runs (beside ctest):"
  sed 's/^/  /' "$fuzz_log"
  ((ctest_status == 0 && fuzz_status == 0))
}

build="${BUILD_DIR:-build}"
arm64="${PACKAGE_ARM64:-}"
[ -n "$arm64" ] || { [ -n "${CI:-}" ] && arm64=1 || arm64=0; }
export PACKAGE_ARM64="$arm64"

# The arm64 libraries come first: installing them may upgrade the machine's
# own to their version, which the build must then be made with.
if ((arm64)) && [ "${PACKAGE_TEST:-1}" != 0 ]; then
  step "arm64 packages' set-up" scripts/package.sh --packages-only
fi
step "setup and build" scripts/setup.sh
step "ctest and fuzz smoke runs" ctest_and_fuzz
if [ "${PACKAGE_TEST:-1}" != 0 ]; then
  # The packages come from the tested build, unless that is a sanitizer's.
  packages_build="$build"
  [ -z "${SANITIZE:-}" ] || packages_build=build-portable
  step "release packages" env PACKAGE_BUILD_DIR="$packages_build" scripts/package.sh
  step "package test" timeout 600 tests/package/package_test.sh dist "$packages_build"
fi
echo "test: all done in $SECONDS s"
