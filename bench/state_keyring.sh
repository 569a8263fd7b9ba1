#!/bin/sh
# state_keyring.sh [STATE_SAVE] [COUNT]: bench/state_save --keyring against a private, unlocked
# gnome-keyring on a private session bus, with a throw-away home folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
prog=${1:-$root/build/normal/bench/state_save}
count=${2:-10000}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
export HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data" TMPDIR="$scratch"
exec dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
   exec "$0" --keyring "$1"' "$prog" "$count"
