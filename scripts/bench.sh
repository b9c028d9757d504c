#!/usr/bin/env bash
# Sets up the release build (scripts/setup.sh) and runs every benchmark: micro benchmarks, the
# whole-program load benchmark and the footprint benchmark. Benchmarks share
# the machine with whatever else runs: check the load average they print.
#
#   scripts/bench.sh                       # build in build/
#   BUILD_DIR=build-x scripts/bench.sh     # another build dir
#   LOAD_ARGS="--events=5000" scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

export BUILD_DIR="${BUILD_DIR:-build}"
scripts/setup.sh

echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "== open-file hard limit: $(ulimit -Hn)"
echo
echo "== micro benchmarks"
timeout 300 "$BUILD_DIR/getquorvanel-micro" ${MICRO_ARGS:-}
echo
echo "== whole-program load"
# The drivers bound themselves; timeout is the last resort.
timeout 1200 "$BUILD_DIR/getquorvanel-load" ${LOAD_ARGS:-}
echo
echo "== footprint"
timeout 900 "$BUILD_DIR/getquorvanel-footprint" ${FOOTPRINT_ARGS:-}
