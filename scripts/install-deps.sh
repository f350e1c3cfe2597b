#!/usr/bin/env bash
# Installs every Debian package that building, testing and demonstrating the
# gateway needs. Idempotent; prints nothing on success unless something fails.
#
#   install-deps.sh          everything
#   install-deps.sh demo     only what scripts/demo.sh needs: building the
#                            program and running lighttpd, Python and curl
set -euo pipefail

DEMO_PACKAGES=(
  build-essential cmake pkg-config libplist-dev libavahi-client-dev
  python3 curl lighttpd
)

PACKAGES=(
  # build
  build-essential cmake pkg-config git
  libplist-dev libavahi-client-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm ccache
  # process-level and end-to-end tests
  python3 curl lighttpd apache2 libfcgi-bin wrk
  nginx-light fcgiwrap spawn-fcgi busybox python3-flask
  avahi-daemon avahi-utils dbus iproute2 procps psmisc strace
  chromium chromium-driver
  # the upload benchmark's peer (bench/upload.sh)
  libcgi-pm-perl
)

if [[ ${1:-} == demo ]]; then
  PACKAGES=("${DEMO_PACKAGES[@]}")
elif ! command -v npm >/dev/null; then
  # The browser test installs its driver with npm. Machines of this kind
  # usually come with Node.js; Debian's own is enough where they do not.
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp)
  if ! { $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "install-deps: apt-get failed for: ${missing[*]}" >&2
    exit 1
  fi
  rm -f "$log"
fi

# Debian installs these daemons enabled; the tests start private instances of
# their own, so stop any copy the package scripts may have launched. The demo
# stops only a daemon it has just installed, never one already in use.
daemons=(lighttpd apache2 nginx avahi-daemon)
[[ ${1:-} == demo ]] && daemons=($(printf '%s\n' "${missing[@]}" | grep -x lighttpd || true))
if command -v service >/dev/null 2>&1; then
  for svc in "${daemons[@]}"; do
    service "$svc" stop >/dev/null 2>&1 || true
  done
fi
