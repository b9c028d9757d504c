#!/usr/bin/env bash
# Runs the whole thing on this machine: builds, starts a development relay
# and a sample local server in the background, then the client in the
# foreground with its inspector on. Ctrl+C stops everything.
#
#   scripts/demo.sh                          # relay on 8787, local server on 3000
#   RELAY_PORT=9000 LOCAL_PORT=4000 scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# The command printed below sends the demo webhook with curl; the project
# itself does not use it.
if ! command -v curl >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends curl >/dev/null
fi

build="${BUILD_DIR:-build}"
relay_port="${RELAY_PORT:-8787}"
local_port="${LOCAL_PORT:-3000}"
logs="$build/demo"
mkdir -p "$logs"
: >"$logs/relay.log"
: >"$logs/sample-server.log"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Waits (at most 10 s) for a line in a background program's log.
wait_for_line() {
  local log="$1" text="$2" pid="$3"
  for _ in $(seq 100); do
    grep -q "$text" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: $(basename "$log" .log) did not start:" >&2
  cat "$log" >&2
  exit 1
}

"$build/tools/relay/getquorvanel-relay" --addr "127.0.0.1:$relay_port" >"$logs/relay.log" 2>&1 &
pids+=($!)
wait_for_line "$logs/relay.log" "relay listening on" "$!"

"$build/tools/sample_server/getquorvanel-sample-server" --port "$local_port" \
  >"$logs/sample-server.log" 2>&1 &
pids+=($!)
wait_for_line "$logs/sample-server.log" "sample server listening on" "$!"

cat <<INFO

demo: a development relay listens on 127.0.0.1:$relay_port and a sample web
demo: server on localhost:$local_port (logs in $logs/). The client below connects
demo: to the relay; a webhook sent to its Forwarding URL travels relay ->
demo: client -> localhost:$local_port and the answer comes back to the sender.
demo: The curl command to try and the inspector's address appear once the
demo: tunnel is up. Ctrl+C stops all.
INFO

# The client shows its Forwarding URL and its inspector's address; a copy of
# its output (colours stripped) gives the ready-made command and the page to
# open. The relay's log shows only the first characters of a token, which is
# the tunnel's only credential.
: >"$logs/client.log"
(
  # banner_value LABEL: the address after LABEL in the client's banner.
  banner_value() {
    sed -e 's/\x1b\[[0-9;]*m//g' "$logs/client.log" |
      sed -n "s/^ *$1  *\\(http[^ ]*\\).*/\\1/p" | head -n 1
  }
  for _ in $(seq 300); do
    # The whole banner first: its last line is the stop hint.
    url=""
    grep -q "Press Ctrl+C to stop" "$logs/client.log" && url="$(banner_value Forwarding)"
    if [ -n "$url" ]; then
      printf '\ndemo: in another terminal, send a webhook:\n\n'
      printf "  curl -X POST -H 'Content-Type: application/json' -H 'X-GitHub-Event: push' -d '{\"hello\":\"world\"}' %s/webhooks\n\n" "$url"
      inspect="$(banner_value Inspect)"
      if [ -n "$inspect" ]; then
        printf 'demo: and open the inspector in a browser on this machine to see it\n'
        printf 'demo: arrive, look at its request and answer, and send it again:\n\n'
        printf '  %s\n\n' "$inspect"
      else
        printf 'demo: the inspector did not start (see the line above).\n\n'
      fi
      exit 0
    fi
    sleep 0.1
  done
) &
pids+=($!)

# tee -i: Ctrl+C stops the client, which still gets to print its last lines.
QUORVANEL_SERVER="ws://127.0.0.1:$relay_port/tunnel" \
  "$build/getquorvanel" listen "$local_port" --inspect |
  tee -i "$logs/client.log"
