#!/usr/bin/env bash
# Installs each release artefact of dist/ into a temporary place and runs the
# client from there, as users would: the npm tarballs with `npm install
# --offline` into a temporary prefix (then through npx and through the
# installed bin), the .deb files with `dpkg -x`. Checks --version, --help and
# the exit status of a usage error; the shared libraries and the glibc the
# programs need; the .deb's control fields, man pages and copyright file; the
# licence and the third-party notices of every package; which platform package npm picks for each
# processor; and whole sessions against the development relay of the relay
# .deb: banner, one webhook answered, then Ctrl+C (SIGINT to the process
# group, as a terminal sends it) or SIGTERM, giving the goodbye line, status 0
# and no process left. Over wss:// too, and refused when the relay's CA is
# not trusted. On x86-64 the cross-built linux-arm64 packages run under
# qemu-user (qemu-aarch64 with Debian's arm64 C library, libc6:arm64, as
# scripts/package.sh installs them): the same checks of the files, the
# client's --version and --help, the relay's --help, and sessions of the
# arm64 client against the arm64 relay. Loopback only, nothing fetched.
#
#   tests/package/package_test.sh [DIST_DIR [BUILD_DIR]]
#   PACKAGE_ARM64=0 tests/package/package_test.sh   # as scripts/package.sh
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
# The cross-built packages and how this machine runs their programs: the
# loader and C library of libc6:arm64 (multiarch), where an arm64 machine
# has them, as the build does (cmake/aarch64-linux-gnu.cmake).
emulated_arm64=0
if [ "$arch" = amd64 ] && [ "${PACKAGE_ARM64:-1}" != 0 ]; then
  emulated_arm64=1
fi
qemu_arm64=(qemu-aarch64 -L /)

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
debs=("$deb_client" "$deb_relay")
npm_platforms=("$platform")
if ((emulated_arm64)); then
  debs+=("$dist/getquorvanel_${version}_arm64.deb"
    "$dist/getquorvanel-relay_${version}_arm64.deb")
  npm_platforms+=(linux-arm64)
  for program in "${qemu_arm64[0]}" /lib/ld-linux-aarch64.so.1; do
    command -v "$program" >/dev/null ||
      die "no $program to run the arm64 programs: run scripts/package.sh first"
  done
fi
npm_tarballs=("$npm_main")
for p in "${npm_platforms[@]}"; do
  npm_tarballs+=("$dist/getquorvanel-$p-$version.tgz")
done
for artefact in "${npm_tarballs[@]}" "${debs[@]}"; do
  [ -f "$artefact" ] || die "no $artefact: run scripts/package.sh first"
done
sample_server="$build/tools/sample_server/getquorvanel-sample-server"
tls_front="$build/tests/package/getquorvanel-tls-front"
for program in "$sample_server" "$tls_front"; do
  [ -x "$program" ] || die "no $program: run scripts/setup.sh first"
done

# --- Installing -------------------------------------------------------------

# The licence as Debian's copyright file holds it: LICENSE's notice from
# "Permission", each line indented by one space, blank lines as " .".
license_notice="$(sed -n '/^Permission /,$p' LICENSE)"
license_copyright="$(sed -n 's/^Copyright (c) //p' LICENSE)"
[ -n "$license_notice" ] && [ -n "$license_copyright" ] ||
  die "LICENSE has no copyright line or no permission notice"
copyright_format='Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
# copyright_notice FILE: the text of the last "License: MIT" paragraph.
copyright_notice() {
  awk '/^License: MIT$/ { text = ""; in_mit = 1; next }
    in_mit && /^ / { line = substr($0, 2); text = text (line == "." ? "" : line) "\n"; next }
    { in_mit = 0 }
    END { printf "%s", text }' "$1"
}

# The third-party notices: each library linked in under the version of the
# Debian package that the build of that architecture compiled against (the
# epoch, the Debian revision and repacking suffixes left out), the full
# Apache licence that OpenSSL's notice refers to, and the GCC runtime
# exception.
# notices_ok FILE ARCH: passes when FILE holds that architecture's notices.
notices_ok() {
  local file=$1 notices_arch=$2 gcc=g++ want
  [ "$notices_arch" = arm64 ] && [ "$arch" != arm64 ] && gcc=aarch64-linux-gnu-g++
  upstream() {
    dpkg-query -W -f='${Version}' "$1:$notices_arch" |
      sed -E 's/^[0-9]+://; s/[-+~].*//; s/\.dfsg.*//'
  }
  [ -s "$file" ] || return 1
  for want in "OpenSSL $(upstream libssl-dev) (Apache License 2.0)" \
    "Boost $(upstream libboost-json1.81-dev) (Boost Software License 1.0)" \
    "zlib $(upstream zlib1g-dev) (zlib License)" \
    "{fmt} $(upstream libfmt-dev) (MIT License)" \
    "GCC $("$gcc" -dumpfullversion) runtime: libstdc++ and libgcc (GPL 3 with the GCC Runtime Library Exception 3.1)" \
    "Version 2.0, January 2004" "GCC RUNTIME LIBRARY EXCEPTION" \
    "Boost Software License - Version 1.0 - August 17th, 2003"; do
    grep -qF -- "$want" "$file" || { echo "  $file lacks: $want" >&2; return 1; }
  done
}

# Each .deb into a folder of its architecture's: $tmp/deb (this machine's),
# $tmp/deb-arm64 (emulated).
deb_dir() { if [ "$1" = "$arch" ]; then echo "$tmp/deb"; else echo "$tmp/deb-$1"; fi; }
for deb in "${debs[@]}"; do
  name="${deb##*/}"
  package="${name%%_*}"
  deb_arch="${name##*_}" deb_arch="${deb_arch%.deb}"
  depends="$(dpkg-deb -f "$deb" Depends)"
  check "$name depends on libc6 only ($depends)" \
    grep -Eqx 'libc6( \(>= [0-9.]+\))?' <<<"$depends"
  check "$name is version $version" \
    test "$(dpkg-deb -f "$deb" Version)" = "$version"
  check "$name is for $deb_arch" \
    test "$(dpkg-deb -f "$deb" Architecture)" = "$deb_arch"
  maintainer="$(dpkg-deb -f "$deb" Maintainer)"
  check "$name: the project maintains it ($maintainer)" \
    grep -Eq '^getquorvanel developers <[^@ ]+@[^> ]+>$' <<<"$maintainer"
  dir="$(deb_dir "$deb_arch")"
  dpkg -x "$deb" "$dir" || die "dpkg -x $name"
  copyright="$dir/usr/share/doc/$package/copyright"
  if [ -f "$copyright" ]; then
    check "$name: copyright file in the machine-readable format" \
      test "$(head -n 1 "$copyright")" = "$copyright_format"
    check "$name: copyright file names LICENSE's holder, MIT" \
      eval 'grep -qx "Copyright: $license_copyright" "$copyright" &&
        grep -qx "License: MIT" "$copyright"'
    check "$name: copyright file holds LICENSE's notice" \
      test "$(copyright_notice "$copyright")" = "$license_notice"
  else
    fail "$name has no /usr/share/doc/$package/copyright"
  fi
  check "$name: third-party notices of its libraries" \
    notices_ok "$dir/usr/share/doc/$package/THIRD-PARTY-NOTICES" "$deb_arch"
done

for tarball in "${npm_tarballs[@]}"; do
  name="${tarball##*/}"
  check "$name: licence MIT in package.json" eval 'tar -xOzf "$tarball" package/package.json |
    node -e "process.exit(JSON.parse(require(\"fs\").readFileSync(0)).license === \"MIT\" ? 0 : 1)"'
  check "$name: holds LICENSE" eval 'tar -xOzf "$tarball" package/LICENSE | cmp -s - LICENSE'
  # The launcher package is packed from this machine's build.
  notices_arch=$arch
  [[ "$name" == *-linux-arm64-* ]] && notices_arch=arm64
  tar -xOzf "$tarball" package/THIRD-PARTY-NOTICES >"$tmp/notices" 2>/dev/null || true
  check "$name: third-party notices of its libraries" \
    notices_ok "$tmp/notices" "$notices_arch"
done

# The man pages: the client's from its help text and the README, the relay's
# from its help text (every option of it). The arm64 ones, written under
# emulation, are the same.
manpage="$tmp/deb/usr/share/man/man1/getquorvanel.1.gz"
relay_manpage="$tmp/deb/usr/share/man/man1/getquorvanel-relay.1.gz"
for page in "$manpage" "$relay_manpage"; do
  [ -f "$page" ] || fail "no ${page#"$tmp"/}"
done
if [ -f "$manpage" ]; then
  zcat "$manpage" >"$tmp/getquorvanel.1"
  for want in "^\.TH GETQUORVANEL 1 .*getquorvanel $version" '^\.SH SYNOPSIS' \
    '^\.SH OPTIONS' '^\.SH ENVIRONMENT' 'QUORVANEL_SERVER' 'SSL_CERT_FILE' \
    '^\\fB\\-\\-inspect\[' 'QUORVANEL_INSPECT'; do
    check "man page has $want" grep -q "$want" "$tmp/getquorvanel.1"
  done
  check "man page names the command without npx" \
    bash -c '! grep -q npx "$1"' _ "$tmp/getquorvanel.1"
fi
if [ -f "$relay_manpage" ]; then
  zcat "$relay_manpage" >"$tmp/getquorvanel-relay.1"
  for want in "^\.TH GETQUORVANEL\\\\-RELAY 1 .*getquorvanel $version" \
    '^getquorvanel\\-relay \\- development relay' '^\.SH SYNOPSIS' \
    '^\.SH DESCRIPTION' '^\.SH OPTIONS'; do
    check "relay man page has $want" grep -q "$want" "$tmp/getquorvanel-relay.1"
  done
  # Every option of the help text, in roff (hyphens escaped), opens a tag.
  for option in $("$tmp/deb/usr/bin/getquorvanel-relay" --help |
    sed -n 's/^  \(-[^ ]*\) .*/\1/p' | tr -d ,); do
    check "relay man page has $option" \
      grep -qF -- "\\fB$(sed 's/-/\\-/g' <<<"$option")" "$tmp/getquorvanel-relay.1"
  done
fi
if ((emulated_arm64)); then
  for page in getquorvanel getquorvanel-relay; do
    check "the arm64 $page man page is this machine's" eval 'cmp -s \
      <(zcat "$tmp/deb-arm64/usr/share/man/man1/$page.1.gz") "$tmp/$page.1"'
  done
fi

if npm install --prefix "$tmp/npm" "$npm_main" "$npm_platform" \
  >"$tmp/npm-install.log" 2>&1; then
  pass "npm install --offline of both tarballs"
else
  cat "$tmp/npm-install.log" >&2
  die "npm install --offline of both tarballs"
fi

# npm's choice: the main package alone (its optional dependencies resolved
# to the tarballs here), installed as for another processor (npm's --cpu,
# --os and --libc), brings exactly that processor's platform package.
if npm install --help 2>/dev/null | grep -q -- '--cpu'; then
  for p in "${npm_platforms[@]}"; do
    cpu="${p#linux-}" dir="$tmp/npm-$cpu"
    mkdir -p "$dir"
    {
      printf '{"private": true,\n "dependencies": {"getquorvanel": "file:%s"},\n' "$npm_main"
      printf ' "overrides": {'
      sep=""
      for q in "${npm_platforms[@]}"; do
        printf '%s"@getquorvanel/%s": "file:%s"' "$sep" "$q" "$dist/getquorvanel-$q-$version.tgz"
        sep=", "
      done
      printf '}}\n'
    } >"$dir/package.json"
    if (cd "$dir" && npm install --cpu="$cpu" --os=linux --libc=glibc) \
      >"$tmp/npm-install-$cpu.log" 2>&1; then
      picked="$(ls "$dir/node_modules/@getquorvanel" 2>/dev/null | tr '\n' ' ')"
      check "npm install --cpu=$cpu picks $p alone (${picked% })" test "$picked" = "$p "
    else
      cat "$tmp/npm-install-$cpu.log" >&2
      fail "npm install --cpu=$cpu of the main package"
    fi
  done
else
  echo "skip  npm's choice per processor: npm $(npm --version) has no --cpu"
  if ((emulated_arm64)); then
    # The arm64 program as npm would install it, for the checks below.
    tar -xzf "$dist/getquorvanel-linux-arm64-$version.tgz" -C "$tmp" &&
      mkdir -p "$tmp/npm-arm64/node_modules/@getquorvanel" &&
      mv "$tmp/package" "$tmp/npm-arm64/node_modules/@getquorvanel/linux-arm64"
  fi
fi

# --- The programs -----------------------------------------------------------

# Only glibc's own libraries, and no symbol newer than the floor: ldd for
# this machine's programs; the arm64 ones' NEEDED entries, which must be
# libc and the loader alone (the loader resolves nothing else for them).
glibc_libs='linux-vdso.so.1|ld-linux-x86-64.so.2|ld-linux-aarch64.so.1|libc.so.6|libm.so.6|libdl.so.2|libpthread.so.0|librt.so.1'
# newest_glibc PROGRAM: the newest GLIBC_ version that PROGRAM needs.
newest_glibc() {
  readelf -W -V "$1" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/.*GLIBC_//' |
    sort -uV | tail -n 1
}
programs=("$tmp/deb/usr/bin/getquorvanel" "$tmp/deb/usr/bin/getquorvanel-relay"
  "$tmp/npm/node_modules/@getquorvanel/$platform/bin/getquorvanel")
arm64_npm_program="$tmp/npm-arm64/node_modules/@getquorvanel/linux-arm64/bin/getquorvanel"
((emulated_arm64)) && programs+=("$tmp/deb-arm64/usr/bin/getquorvanel"
  "$tmp/deb-arm64/usr/bin/getquorvanel-relay" "$arm64_npm_program")
for program in "${programs[@]}"; do
  name="${program#"$tmp"/}"
  if [ ! -f "$program" ]; then
    fail "$name: not installed"
    continue
  fi
  machine="$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')"
  case "$name" in
    deb-arm64/* | npm-arm64/*)
      check "$name is for AArch64 ($machine)" test "$machine" = AArch64
      needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')"
      check "$name needs only libc and the loader ($needed)" \
        test "$needed" = "ld-linux-aarch64.so.1 libc.so.6 "
      ;;
    *)
      others="$(ldd "$program" | awk '{print $1}' | sed 's#.*/##' | grep -Evx "$glibc_libs" || true)"
      check "$name: ldd lists only glibc's libraries${others:+ (also: $others)}" \
        test -z "$others"
      ;;
  esac
  newest="$(newest_glibc "$program")"
  check "$name needs glibc $newest, at most $glibc_floor" \
    eval 'test -n "$newest" &&
      test "$(printf "%s\n%s\n" "$newest" "$glibc_floor" | sort -V | tail -n 1)" = "$glibc_floor"'
done

# The ways to start the client: the .deb's, npm's installed bin, npx (from
# the folder npm installed into). Sets client_dir and client_command.
client() {
  client_dir="$tmp"
  case "$1" in
    deb) client_command=("$tmp/deb/usr/bin/getquorvanel") ;;
    bin) client_command=("$tmp/npm/node_modules/.bin/getquorvanel") ;;
    npx) client_dir="$tmp/npm" client_command=(npx getquorvanel) ;;
    # The arm64 programs under emulation: the .deb's, npm's platform package's.
    deb-arm64) client_command=("${qemu_arm64[@]}" "$tmp/deb-arm64/usr/bin/getquorvanel") ;;
    npm-arm64) client_command=("${qemu_arm64[@]}" "$arm64_npm_program") ;;
  esac
}
contains() { grep -qF -- "$2" <<<"$1"; }

# run ARGS...: runs the client as client() set it; sets out and status.
run() {
  status=0
  out="$(cd "$client_dir" && timeout 60 "${client_command[@]}" "$@" 2>&1)" || status=$?
}

hows=(deb bin npx)
((emulated_arm64)) && hows+=(deb-arm64 npm-arm64)
for how in "${hows[@]}"; do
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
if ((emulated_arm64)); then
  status=0
  out="$(timeout 60 "${qemu_arm64[@]}" "$tmp/deb-arm64/usr/bin/getquorvanel-relay" --help 2>&1)" ||
    status=$?
  check "deb-arm64: the relay's --help (status $status)" \
    eval 'test "$status" = 0 && contains "$out" "usage: getquorvanel-relay"'
fi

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
if ((emulated_arm64)); then
  start_background "$tmp/relay-arm64.log" "relay listening on" \
    "${qemu_arm64[@]}" "$tmp/deb-arm64/usr/bin/getquorvanel-relay" --addr 127.0.0.1:0
  relay_arm64_port="$(sed -n 's/.*relay listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/relay-arm64.log")"
fi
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
  local log="$tmp/session-$name.log" pid tunnel code want=0 started
  client "$how"
  started="$(date +%s%N)"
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
  pass "$name: banner (after $((($(date +%s%N) - started) / 1000000)) ms)"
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
if ((emulated_arm64)); then
  # The arm64 client against the arm64 relay, both under emulation.
  ws_arm64="ws://127.0.0.1:$relay_arm64_port/tunnel"
  session deb-arm64-sigterm    deb-arm64  sigterm  "$ws_arm64"
  session npm-arm64-ctrl-c     npm-arm64  ctrl-c   "$ws_arm64"
  session deb-arm64-wss        deb-arm64  sigterm  "$wss"  SSL_CERT_FILE="$tls_ca"
fi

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
