#!/usr/bin/env bash
# Installs the npm packages of the page tests (playwright-core, which drives Debian's chromium)
# from the committed lock file, when they are missing or older than the lock.
set -euo pipefail
dir="$(cd "$(dirname "$0")/../tests/web" && pwd)"
stamp="$dir/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
fi
