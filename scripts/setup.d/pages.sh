#!/usr/bin/env bash
# The pages' tests drive Debian's chromium through the npm package puppeteer-core, pinned in
# tests/pages/package-lock.json and installed with `npm ci` (no browser download: the install
# scripts stay off). Runs again only when the lock file changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir="$root/tests/pages"
stamp="$dir/node_modules/.nim-lock-sha256"

# The machine's Node.js may carry its own npm (and conflict with Debian's), so Debian's npm is
# installed only when there is none.
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing npm"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
fi

want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
echo "setup: installing the pages' test packages (npm ci)"
(cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
echo "$want" >"$stamp"
