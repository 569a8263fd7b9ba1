#!/usr/bin/env bash
# Installs what is missing, builds, and starts Zelto.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build/normal" ""
app="$root/build/normal/app/zelto"
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "The desktop application is not part of this build yet; the core, helpers and benchmarks are built in build/normal." >&2
