#!/usr/bin/env bash
# checksum.sh [BUILD_DIR]: SHA-256 of a 1 GiB random file, Checksum::sha256 (bench program
# `checksum`) against `openssl dgst -sha256`, both timed as whole processes from a warm page
# cache, alternating, best of three runs each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/normal}
prog=$build/bench/checksum
[ -x "$prog" ] || { echo "build first: scripts/build.sh $build" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
file=$tmp/random.bin
openssl rand -out "$file" $((1 << 30))
cat "$file" >/dev/null

now() { date +%s.%N; }
ours=()
theirs=()
for run in 1 2 3; do
  t0=$(now)
  ours_digest=$("$prog" "$file" | cut -d' ' -f1)
  t1=$(now)
  openssl_digest=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
  t2=$(now)
  if [ "$ours_digest" != "$openssl_digest" ]; then
    echo "digests differ: $ours_digest vs $openssl_digest" >&2
    exit 1
  fi
  ours+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  theirs+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')")
done

best() { printf '%s\n' "$@" | sort -g | head -1; }
o=$(best "${ours[@]}")
t=$(best "${theirs[@]}")
awk -v o="$o" -v t="$t" -v cpu="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)" 'BEGIN {
  printf "file: 1 GiB random, warm page cache, best of 3;%s\n", cpu
  printf "Checksum::sha256:     %.3f s  %7.1f MiB/s\n", o, 1024 / o
  printf "openssl dgst -sha256: %.3f s  %7.1f MiB/s\n", t, 1024 / t
  printf "ratio (our speed / openssl speed): %.3f (goal >= 0.9)\n", t / o
}'
