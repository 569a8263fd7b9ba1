#!/usr/bin/env bash
# Installs what is missing, builds, installs the launcher entry for this user, and starts Zelto.
# Arguments go to Zelto (zelto: add links, magnet links, ".torrent" files).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/normal"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$build" ""
"$root/scripts/install-desktop.sh" "$build"
exec "$build/bin/zelto" "$@"
