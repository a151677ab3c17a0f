#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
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
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: installing ${#missing[@]} missing Debian packages needs root: sudo apt-get install ${missing[*]}"
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
