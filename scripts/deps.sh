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
  # the web page's tests: a real browser driven by Node.js
  # (this machine's nodejs package brings npm; Debian's own nodejs needs its npm package too)
  chromium nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
npm_missing=0
command -v npm >/dev/null 2>&1 || npm_missing=1
[ ${#missing[@]} -eq 0 ] && [ $npm_missing -eq 0 ] && exit 0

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
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
fi
