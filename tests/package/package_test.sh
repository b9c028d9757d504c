#!/usr/bin/env bash
# Installs each release artefact of dist/ into a temporary place and runs the
# client from there, as users would: the npm tarballs with `npm install
# --offline` into a temporary prefix (then through npx and through the
# installed bin), the .deb files with `dpkg -x`. Checks --version, --help and
# the exit status of a usage error; the shared libraries and the glibc the
# programs need; the .deb's Depends and man page; and whole sessions against
# the development relay of the relay .deb: banner, one webhook answered, then
# Ctrl+C (SIGINT to the process group, as a terminal sends it) or SIGTERM,
# giving the goodbye line, status 0 and no process left. Over wss:// too, and
# refused when the relay's CA is not trusted. Loopback only, nothing fetched.
#
#   tests/package/package_test.sh [DIST_DIR [BUILD_DIR]]
#
# DIST_DIR holds what scripts/package.sh built (default dist); BUILD_DIR is a
# normal build with the tests (default build): the sample server and the TLS
# front come from it.
set -euo pipefail
cd "$(dirname "$0")/../.."

dist="$(cd "${1:-dist}" && pwd)"
build="$(cd "${2:-build}" && pwd)"
version="$(sed -n 's/^project(getquorvanel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
# The newest glibc the programs may need (README, "Release packages").
glibc_floor=2.34
arch="$(dpkg --print-architecture)"
case "$arch" in
  amd64) platform=linux-x64 ;;
  arm64) platform=linux-arm64 ;;
  *) echo "package test: no npm platform for $arch" >&2; exit 1 ;;
esac

tmp="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
pass() { echo "ok    $*"; }
fail() { echo "FAIL  $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL  $*" >&2; exit 1; }
# check DESCRIPTION COMMAND...: passes when COMMAND succeeds.
check() {
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# Nothing from the caller's environment may steer the client or npm.
unset QUORVANEL_API_KEY QUORVANEL_SERVER SSL_CERT_FILE SSL_CERT_DIR \
  HTTPS_PROXY HTTP_PROXY https_proxy http_proxy ALL_PROXY all_proxy
export NO_COLOR=1
export npm_config_cache="$tmp/npm-cache" npm_config_offline=true \
  npm_config_update_notifier=false npm_config_audit=false \
  npm_config_fund=false npm_config_loglevel=error npm_config_yes=false

npm_main="$dist/getquorvanel-$version.tgz"
npm_platform="$dist/getquorvanel-$platform-$version.tgz"
deb_client="$dist/getquorvanel_${version}_$arch.deb"
deb_relay="$dist/getquorvanel-relay_${version}_$arch.deb"
for artefact in "$npm_main" "$npm_platform" "$deb_client" "$deb_relay"; do
  [ -f "$artefact" ] || die "no $artefact: run scripts/package.sh first"
done
sample_server="$build/tools/sample_server/getquorvanel-sample-server"
tls_front="$build/tests/package/getquorvanel-tls-front"
for program in "$sample_server" "$tls_front"; do
  [ -x "$program" ] || die "no $program: run scripts/setup.sh first"
done

# --- Installing -------------------------------------------------------------

for deb in "$deb_client" "$deb_relay"; do
  name="${deb##*/}"
  depends="$(dpkg-deb -f "$deb" Depends)"
  check "$name depends on libc6 only ($depends)" \
    grep -Eqx 'libc6( \(>= [0-9.]+\))?' <<<"$depends"
  check "$name is version $version" \
    test "$(dpkg-deb -f "$deb" Version)" = "$version"
  dpkg -x "$deb" "$tmp/deb" || die "dpkg -x $name"
done
manpage="$tmp/deb/usr/share/man/man1/getquorvanel.1.gz"
if [ -f "$manpage" ]; then
  zcat "$manpage" >"$tmp/getquorvanel.1"
  for want in "^\.TH GETQUORVANEL 1 .*getquorvanel $version" '^\.SH SYNOPSIS' \
    '^\.SH OPTIONS' '^\.SH ENVIRONMENT' 'QUORVANEL_SERVER' 'SSL_CERT_FILE'; do
    check "man page has $want" grep -q "$want" "$tmp/getquorvanel.1"
  done
  check "man page names the command without npx" \
    bash -c '! grep -q npx "$1"' _ "$tmp/getquorvanel.1"
else
  fail "the client .deb has no man page"
fi

if npm install --prefix "$tmp/npm" "$npm_main" "$npm_platform" \
  >"$tmp/npm-install.log" 2>&1; then
  pass "npm install --offline of both tarballs"
else
  cat "$tmp/npm-install.log" >&2
  die "npm install --offline of both tarballs"
fi

# --- The programs -----------------------------------------------------------

# Only glibc's own libraries, and no symbol newer than the floor.
glibc_libs='linux-vdso.so.1|ld-linux-x86-64.so.2|ld-linux-aarch64.so.1|libc.so.6|libm.so.6|libdl.so.2|libpthread.so.0|librt.so.1'
for program in "$tmp/deb/usr/bin/getquorvanel" "$tmp/deb/usr/bin/getquorvanel-relay" \
  "$tmp/npm/node_modules/@getquorvanel/$platform/bin/getquorvanel"; do
  name="${program#"$tmp"/}"
  others="$(ldd "$program" | awk '{print $1}' | sed 's#.*/##' | grep -Evx "$glibc_libs" || true)"
  check "$name: ldd lists only glibc's libraries${others:+ (also: $others)}" \
    test -z "$others"
  newest="$(objdump -T "$program" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)"
  check "$name needs glibc $newest, at most $glibc_floor" \
    test "$(printf '%s\n%s\n' "$newest" "$glibc_floor" | sort -V | tail -n 1)" = "$glibc_floor"
done

# The ways to start the client: the .deb's, npm's installed bin, npx (from
# the folder npm installed into). Sets client_dir and client_command.
client() {
  client_dir="$tmp"
  case "$1" in
    deb) client_command=("$tmp/deb/usr/bin/getquorvanel") ;;
    bin) client_command=("$tmp/npm/node_modules/.bin/getquorvanel") ;;
    npx) client_dir="$tmp/npm" client_command=(npx getquorvanel) ;;
  esac
}
contains() { grep -qF -- "$2" <<<"$1"; }

# run ARGS...: runs the client as client() set it; sets out and status.
run() {
  status=0
  out="$(cd "$client_dir" && timeout 60 "${client_command[@]}" "$@" 2>&1)" || status=$?
}

for how in deb bin npx; do
  client "$how"
  run --version
  check "$how: --version prints the version (status $status: $out)" \
    test "$status:$out" = "0:getquorvanel v$version"
  run --help
  check "$how: --help (status $status)" \
    eval 'test "$status" = 0 && contains "$out" "getquorvanel v$version" && contains "$out" "listen <port>"'
  run frobnicate
  check "$how: a usage error exits with 1 (status $status)" \
    eval 'test "$status" = 1 && contains "$out" "Unknown command: frobnicate"'
done

# --- Sessions ---------------------------------------------------------------

# Whether PID (a child of ours) still runs; an exited one is a zombie.
running() {
  local state
  state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)"
  [ -n "$state" ] && [ "$state" != Z ]
}

# wait_for_line LOG PATTERN PID SECONDS: whether PATTERN (grep -E) shows up
# in LOG while PID runs, within SECONDS.
wait_for_line() {
  local log=$1 pattern=$2 pid=$3 seconds=$4
  for _ in $(seq $((seconds * 10))); do
    grep -Eq "$pattern" "$log" && return 0
    running "$pid" || break
    sleep 0.1
  done
  grep -Eq "$pattern" "$log"
}

# stop_and_wait PID HOW SECONDS: sends the signal (ctrl-c, ctrl-c-again:
# repeated until the exit, sigterm) and waits for the exit; sets exit_status
# (killed after SECONDS: 137).
stop_and_wait() {
  local pid=$1 how=$2 seconds=$3
  case "$how" in
    ctrl-c*) kill -INT -- "-$pid" ;;  # the whole process group, as a terminal
    sigterm) kill -TERM "$pid" ;;     # the started process only
  esac
  for _ in $(seq $((seconds * 50))); do
    running "$pid" || break
    if [ "$how" = ctrl-c-again ]; then
      # Ctrl+C again and again while the client winds up, with hardly a gap
      # (npx forwards its copy of the terminal's within a millisecond).
      for _ in $(seq 50); do kill -INT -- "-$pid" 2>/dev/null; done
      sleep 0.001
    else
      sleep 0.02
    fi
  done
  running "$pid" && kill -KILL -- "-$pid" 2>/dev/null
  exit_status=0
  wait "$pid" || exit_status=$?
}

# start_background LOG PATTERN COMMAND...: starts a helper, waits for its
# ready line.
start_background() {
  local log=$1 pattern=$2; shift 2
  "$@" >"$log" 2>&1 </dev/null &
  pids+=("$!")
  wait_for_line "$log" "$pattern" "$!" 10 || { cat "$log" >&2; die "$1 did not start"; }
}

start_background "$tmp/relay.log" "relay listening on" \
  "$tmp/deb/usr/bin/getquorvanel-relay" --addr 127.0.0.1:0
relay_port="$(sed -n 's/.*relay listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/relay.log")"
start_background "$tmp/sample.log" "sample server listening on" \
  "$sample_server" --port 0
local_port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/sample.log")"
start_background "$tmp/tls-front.log" "tls front listening on" "$tls_front" "$relay_port"
tls_port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$tmp/tls-front.log")"
tls_ca="$(sed -n 's/.* ca \(.*\)$/\1/p' "$tmp/tls-front.log")"
: >"$tmp/no-ca.pem"

# npx runs every command through npm's own `sh -c`. Where sh is dash
# (Debian, Ubuntu) that shell stays in between, dies of the signal and npm
# exits with it (130, 143) while the client still says goodbye and exits 0
# (the launcher has the kernel pass SIGTERM on when that shell dies). Where sh
# is bash, or with npm's script-shell set to bash, it execs the client and
# npx exits with the client's 0.
if sh -c 'test -n "${BASH_VERSION-}"'; then sh_is_bash=1; else sh_is_bash=0; fi
wrap=()  # a command that starts the client, for one session

# session NAME HOW STOP URL [VAR=VALUE...]: one whole session of the client
# started HOW, in a process group of its own, with the variables given.
session() {
  local name=$1 how=$2 stop=$3 url=$4; shift 4
  local log="$tmp/session-$name.log" pid tunnel code want=0
  client "$how"
  (
    cd "$client_dir"
    # Not a process group leader here, so setsid makes one without forking:
    # env, setsid and the client are one process, $!.
    exec env QUORVANEL_SERVER="$url" "$@" setsid ${wrap[@]+"${wrap[@]}"} \
      "${client_command[@]}" listen "$local_port"
  ) >"$log" 2>&1 </dev/null &
  pid=$!
  pids+=("$pid")
  if ! wait_for_line "$log" "Forwarding +http" "$pid" 30; then
    fail "$name: no banner"; cat "$log" >&2
    stop_and_wait "$pid" sigterm 5
    return
  fi
  pass "$name: banner"
  rm -f "$tmp/answer"
  tunnel="$(sed -n 's/.*Forwarding *\(http[^ ]*\).*/\1/p' "$log" | head -n 1)"
  code="$(curl -sS --noproxy '*' --max-time 20 -o "$tmp/answer" -w '%{http_code}' \
    -X POST -H 'Content-Type: application/json' -H 'X-GitHub-Event: push' \
    -d '{"hello":"world"}' "$tunnel/webhooks" || true)"
  check "$name: the webhook is answered by the local server ($code)" \
    grep -q '"ok":true' "$tmp/answer"
  check "$name: the event line" wait_for_line "$log" "push +200 " "$pid" 10
  stop_and_wait "$pid" "$stop" 15
  # What is left of the group (a client outliving npm's shell) must end too.
  for _ in $(seq 100); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$how" = npx ] && [ "$sh_is_bash" = 0 ] &&
    ! contains " $* " " npm_config_script_shell=bash "; then
    case "$stop" in ctrl-c*) want=130 ;; sigterm) want=143 ;; esac
  fi
  check "$name: $stop gives the goodbye line, status $want (status $exit_status)" \
    eval 'test "$exit_status" = "$want" && grep -qF "Goodbye!" "$log"'
  check "$name: no process of the session is left" \
    bash -c '! kill -0 -- "-$1" 2>/dev/null' _ "$pid"
  [ "$failures" = 0 ] || cat "$log" >&2
}

ws="ws://127.0.0.1:$relay_port/tunnel"
wss="wss://localhost:$tls_port/tunnel"
bash_sh=npm_config_script_shell=bash
#       name                   how  stop     relay   environment
session deb-ctrl-c             deb  ctrl-c   "$ws"
session bin-sigterm            bin  sigterm  "$ws"
session npx-ctrl-c             npx  ctrl-c   "$ws"
session npx-sigterm            npx  sigterm  "$ws"
session npx-bash-ctrl-c        npx  ctrl-c   "$ws"   "$bash_sh"
session npx-bash-sigterm       npx  sigterm  "$ws"   "$bash_sh"
session deb-wss                deb  sigterm  "$wss"  SSL_CERT_FILE="$tls_ca"
session deb-wss-ctrl-c-again   deb  ctrl-c-again  "$wss"  SSL_CERT_FILE="$tls_ca"
session npx-bash-wss-ctrl-c    npx  ctrl-c   "$wss"  SSL_CERT_FILE="$tls_ca" "$bash_sh"

# The distribution's trusted CAs, found without SSL_CERT_FILE: in a mount
# namespace of its own, /etc/ssl holds only the TLS front's CA, where Alpine
# keeps its bundle. Needs root (CI runs as root); skipped otherwise.
if unshare -m true 2>/dev/null; then
  wrap=(unshare -m sh -c 'mount -t tmpfs tmpfs /etc/ssl &&
    cp "$0" /etc/ssl/cert.pem && exec "$@"' "$tls_ca")
  session deb-wss-system-cas   deb  sigterm  "$wss"
  wrap=()
else
  echo "skip  deb-wss-system-cas: no mount namespace (not root)"
fi

# An untrusted relay certificate: the connection is refused, never used.
log="$tmp/session-untrusted.log"
(exec env QUORVANEL_SERVER="$wss" SSL_CERT_FILE="$tmp/no-ca.pem" setsid \
  "$tmp/deb/usr/bin/getquorvanel" listen "$local_port") >"$log" 2>&1 </dev/null &
pid=$!
pids+=("$pid")
check "untrusted CA: the TLS handshake fails" \
  wait_for_line "$log" "Connection failed: .*certificate verify failed" "$pid" 20
check "untrusted CA: no banner" bash -c '! grep -q Forwarding "$1"' _ "$log"
stop_and_wait "$pid" sigterm 15
check "untrusted CA: SIGTERM gives status 0 (status $exit_status)" \
  test "$exit_status" = 0

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures failed" >&2
  exit 1
fi
echo "package test: all passed"
