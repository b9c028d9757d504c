#!/usr/bin/env bash
# Start to banner of the npm package: how long from starting the client until
# its banner's Forwarding line, through `npx getquorvanel`, through the bin
# that npm installed (the launcher, which execs the program) and the program
# itself, against the development relay. Median of RUNS runs each.
#
#   bench/package_startup.sh [RUNS]      # default 11
#
# Needs scripts/package.sh's dist/ and a normal build (the relay and the
# sample server in build/; BUILD_DIR for another). Installs the tarballs
# offline into a temporary prefix.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-11}"
build="${BUILD_DIR:-build}"
version="$(sed -n 's/^project(getquorvanel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
platform=linux-x64
[ "$(uname -m)" = aarch64 ] && platform=linux-arm64

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

export NO_COLOR=1 npm_config_cache="$tmp/npm-cache" npm_config_offline=true \
  npm_config_update_notifier=false npm_config_audit=false \
  npm_config_fund=false npm_config_loglevel=error npm_config_yes=false
npm install --prefix "$tmp/npm" "$PWD/dist/getquorvanel-$version.tgz" \
  "$PWD/dist/getquorvanel-$platform-$version.tgz" >/dev/null

# start NAME COMMAND...: starts a helper (in this shell, so that cleanup
# stops it) and sets port from its "listening on" line.
start() {
  local log="$tmp/$1.log"; shift
  "$@" >"$log" 2>&1 </dev/null &
  pids+=("$!")
  for _ in $(seq 100); do
    grep -q "listening on" "$log" && break
    sleep 0.1
  done
  port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1)"
}
start relay "$build/tools/relay/getquorvanel-relay" --addr 127.0.0.1:0
relay_port="$port"
start sample "$build/tools/sample_server/getquorvanel-sample-server" --port 0
local_port="$port"
[ -n "$relay_port" ] && [ -n "$local_port" ] || { echo "helpers did not start" >&2; exit 1; }
export QUORVANEL_SERVER="ws://127.0.0.1:$relay_port/tunnel"

# Prints the milliseconds from start to the Forwarding line of one run.
once() {
  local fifo="$tmp/out" start_us end_us="" line pid
  rm -f "$fifo" && mkfifo "$fifo"
  start_us="${EPOCHREALTIME/./}"
  (cd "$tmp/npm" && exec "$@" listen "$local_port") >"$fifo" 2>&1 </dev/null &
  pid=$!
  {
    while IFS= read -r -t 30 line; do
      if [[ "$line" == *Forwarding* ]]; then
        end_us="${EPOCHREALTIME/./}"
        break
      fi
    done
    kill -TERM "$pid" 2>/dev/null || true
    timeout 10 cat >/dev/null || true  # until the client has gone
  } <"$fifo"
  wait "$pid" || true
  [ -n "$end_us" ] || { echo "no banner from $*" >&2; exit 1; }
  echo $(((end_us - start_us) / 1000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "start to banner, median of $runs runs (load average $(cut -d' ' -f1 /proc/loadavg), $(nproc) cores):"
for how in npx bin program; do
  case "$how" in
    npx) command=(npx getquorvanel) ;;
    bin) command=("$tmp/npm/node_modules/.bin/getquorvanel") ;;
    program) command=("$tmp/npm/node_modules/@getquorvanel/$platform/bin/getquorvanel") ;;
  esac
  once "${command[@]}" >/dev/null  # warm the page cache
  times="$(for _ in $(seq "$runs"); do once "${command[@]}"; done)"
  printf '  %-8s %5s ms   (runs: %s)\n' "$how" "$(median <<<"$times")" "$(echo $times)"
done
