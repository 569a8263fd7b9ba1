#!/usr/bin/env bash
# build.sh BUILD_DIR [SANITIZERS]: configures and builds one tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
san=${2:-}
jobs=$(nproc)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTO_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j "$jobs"
