#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need. Safe to
# run again. As an ordinary user it asks sudo for apt-get only; apt's own output goes to a log
# file, shown when the installation fails.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  libusb-1.0-0-dev libhidapi-dev
  qt6-base-dev
  # tests: emulated USB bus, unit tests, GUI off screen, servers
  umockdev libumockdev-dev libgtest-dev
  xvfb xauth fonts-wqy-microhei
  nginx openssl python3 sudo curl
  # tests: downloads through a forward proxy, in a network namespace of their own
  tinyproxy iproute2
  # tests: a test user answering sudo's password dialog; pkill for leftover IAP programmers
  xdotool passwd procps
  # fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # the Debian package: its dependencies, its checks, udev's rule engine for its rules
  dpkg-dev lintian desktop-file-utils appstream man-db udev
  # benchmarks: what the image download is compared with (curl is above)
  aria2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: installing ${#missing[@]} missing Debian packages needs root: sudo apt-get install ${missing[*]}"
  SUDO=(sudo)
else
  echo "install-deps: installing ${#missing[@]} missing Debian packages: ${missing[*]}"
fi
log=$(mktemp "${TMPDIR:-/tmp}/velmar-install-deps.XXXXXX.log")
# sudo does not pass the environment on: the frontend goes on apt-get's command line, or
# debconf would ask questions in the terminal.
# On a fresh machine an unattended upgrade may hold apt's lock for a while: wait for it.
apt=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
if ! { "${apt[@]}" update -q && "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "install-deps: apt-get failed; the last lines of its output (all of it in $log):" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
echo "install-deps: $(grep -c '^Setting up ' "$log") packages set up (apt-get's output: $log)"
