#!/usr/bin/env bash
# Installs the Debian packages that building and testing Quillax need, only the missing ones.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake make pkg-config
  # libraries the program links
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libre2-dev libarchive-dev
  libpng-dev libcpp-httplib-dev libfmt-dev
  # tests and benchmarks: real servers on loopback, and the peers we measure against
  libgtest-dev libgmock-dev python3 nginx-light curl aria2 time wrk
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
# Packaged daemons must not start on install: tests start their own servers on free ports.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
