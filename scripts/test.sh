#!/usr/bin/env bash
# Sets up (dependencies, build) and runs every test: ctest on the normal
# build, each fuzz target for a few seconds as a smoke test (scripts/fuzz.sh),
# then the release packages are built (scripts/package.sh: linux-x64 and,
# cross-built, linux-arm64) and tested as installed, the arm64 ones under
# qemu-user (tests/package/package_test.sh). PACKAGE_TEST=0 skips the
# packages, e.g. for a sanitizer build; PACKAGE_ARM64=0 the arm64 ones.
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

build="${BUILD_DIR:-build}"
step "setup and build" scripts/setup.sh
step "ctest" bash -c "cd '$build' && ctest --output-on-failure -j2 --timeout 300"
step "fuzz build and runs" env FUZZ_SECONDS="${FUZZ_SECONDS:-3}" scripts/fuzz.sh
if [ "${PACKAGE_TEST:-1}" != 0 ]; then
  # A build of its own (build-portable/), whatever BUILD_DIR and SANITIZE say.
  step "release packages" scripts/package.sh
  step "package test" timeout 600 tests/package/package_test.sh dist "$build"
fi
echo "test: all done in $SECONDS s"
