#!/bin/sh
# keyring_integration.sh TEST_BINARY: runs the Secret Service test against a private,
# unlocked gnome-keyring on a private session bus, with a throw-away home folder.
set -eu
binary=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
export HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data"
export ZELTO_REQUIRE_KEYRING=1
exec dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
   exec "$0" --gtest_filter="KeyringIntegration.*"' "$binary"
