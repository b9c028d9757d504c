#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in their own tree and runs each one for a
# bounded time, starting from its seeds in fuzz/corpus/<target>/. Fails on
# any crash, leak, undefined behaviour or broken check; the input that caused
# it is kept as build-fuzz/findings/<target>-crash-...
#
#   scripts/fuzz.sh                       # a few seconds per target
#   FUZZ_SECONDS=600 scripts/fuzz.sh      # long runs
#   scripts/fuzz.sh records proxy_reply   # only these targets
#
# Inputs found to reach new code collect in build-fuzz/corpus/<target>/ and
# are reused by later runs; the seeds in the repository stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --packages-only

build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
seconds="${FUZZ_SECONDS:-5}"
targets=("$@")
((${#targets[@]})) || targets=(records local_request http_answer proxy_reply signature)

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANEL_FUZZ=ON >/dev/null
cmake --build "$build_dir" ${BUILD_JOBS:+-j "$BUILD_JOBS"} \
  --target "${targets[@]/#/fuzz_}"

# Largest input per target: an answer may hold a 64 KiB header.
max_len() {
  case "$1" in
    http_answer) echo 70000 ;;
    *) echo 8192 ;;
  esac
}

mkdir -p "$build_dir/findings" "$build_dir/logs"
status=0
for target in "${targets[@]}"; do
  corpus="$build_dir/corpus/$target"
  log="$build_dir/logs/$target.log"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s"
  if ! "$build_dir/fuzz/fuzz_$target" "$corpus" "fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$(max_len "$target")" -print_final_stats=1 \
      -artifact_prefix="$build_dir/findings/$target-" >"$log" 2>&1; then
    echo "fuzz: $target FAILED, see $log:" >&2
    grep -E 'ERROR|check failed|runtime error|Test unit written' "$log" >&2 || tail -n 30 "$log" >&2
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
  echo "fuzz: $target ok: $runs runs, $cov, corpus $(ls "$corpus" | wc -l) inputs"
done
exit "$status"
