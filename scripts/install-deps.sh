#!/usr/bin/env bash
# Installs the Debian packages that building, packaging, testing and
# demonstrating the gateway need. Idempotent; quiet when all is there.
#
#   install-deps.sh          building and every test (what scripts/test.sh
#                            runs); the "tests only" group below brings web
#                            servers, Avahi, HAProxy and Chromium, which a
#                            production machine does not need
#   install-deps.sh build    only what building the programs and the Debian
#                            package (scripts/package.sh) needs
#   install-deps.sh demo     only what scripts/demo.sh needs: building the
#                            program and running lighttpd, Python and curl
#   install-deps.sh list     prints each group and its packages, installs
#                            nothing
#
# It never stops or restarts a service that was there before it ran: the
# daemons it installs are kept from starting while they are installed (a
# policy-rc.d of its own, when the machine has none), and only a daemon it
# installed in this run is stopped afterwards. Tests start private
# instances of their own.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake pkg-config git
  libplist-dev libavahi-client-dev
  python3 dpkg-dev
)

# For the tests and benchmarks only.
TEST_PACKAGES=(
  # unit tests, sanitizers, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm ccache
  # process-level and end-to-end tests: private web servers on 127.0.0.1,
  # Avahi and HAProxy inside network namespaces the tests make
  curl lighttpd apache2 libfcgi-bin wrk
  nginx-light fcgiwrap spawn-fcgi busybox python3-flask
  avahi-daemon avahi-utils dbus iproute2 procps psmisc strace haproxy
  # the browser tests
  chromium chromium-driver
  # the upload benchmark's peer (bench/upload.sh)
  libcgi-pm-perl
  # the web-application benchmark's daemon, for context (bench/webapp.sh)
  gunicorn
)

DEMO_PACKAGES=(
  build-essential cmake pkg-config libplist-dev libavahi-client-dev
  python3 curl lighttpd
)

# Daemons that Debian starts when it installs them.
DAEMONS=(lighttpd apache2 nginx avahi-daemon haproxy)

case ${1:-} in
  "") PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
      # The browser test installs its driver with npm. Machines of this
      # kind usually come with Node.js; Debian's own is enough where not.
      command -v npm >/dev/null || PACKAGES+=(nodejs npm) ;;
  build) PACKAGES=("${BUILD_PACKAGES[@]}") ;;
  demo) PACKAGES=("${DEMO_PACKAGES[@]}") ;;
  list) echo "build: ${BUILD_PACKAGES[*]}"
        echo "tests only: ${TEST_PACKAGES[*]} (nodejs npm without npm)"
        echo "demo: ${DEMO_PACKAGES[*]}"
        exit 0 ;;
  *) echo "usage: install-deps.sh [build|demo|list]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
((${#missing[@]})) || exit 0

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

test_only=()
for p in "${missing[@]}"; do
  [[ " ${TEST_PACKAGES[*]} nodejs npm " == *" $p "* ]] && test_only+=("$p")
done
((${#test_only[@]})) && echo "install-deps: installing for the tests only: ${test_only[*]}" >&2

# Keep the package scripts from starting the daemons being installed (on a
# machine without a policy of its own): nothing new listens, nothing that
# was running is touched.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
  $SUDO sh -c "printf '#!/bin/sh\nexit 101\n' >$policy && chmod 755 $policy"
  made_policy=1
fi
log=$(mktemp)
cleanup() {
  rm -f "$log"
  if ((made_policy)); then $SUDO rm -f "$policy"; fi
}
trap cleanup EXIT

if ! { $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get failed for: ${missing[*]}" >&2
  exit 1
fi

# Where a policy of the machine's own let a daemon start, stop it only if it
# was installed just now.
if ! ((made_policy)) && command -v service >/dev/null 2>&1; then
  for svc in "${DAEMONS[@]}"; do
    [[ " ${missing[*]} " == *" $svc "* ]] || continue
    $SUDO service "$svc" stop >/dev/null 2>&1 || true
  done
fi
