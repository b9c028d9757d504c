#!/usr/bin/env bash
# Sets up (dependencies, build) and runs every test, then each fuzz target
# for a few seconds (scripts/fuzz.sh) as a smoke test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j2 --timeout 300)
FUZZ_SECONDS="${FUZZ_SECONDS:-3}" scripts/fuzz.sh
