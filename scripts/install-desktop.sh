#!/usr/bin/env bash
# install-desktop.sh BUILD_DIR: installs Zelto's launcher entry and icon for this user only,
# naming the program built in BUILD_DIR, and makes Zelto the handler of zelto: links. Magnet
# and torrent defaults stay the user's choice. A rerun replaces the same files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
entry="$build/zelto.desktop"
if [ ! -f "$entry" ]; then
  echo "install-desktop: $entry is missing; build first" >&2
  exit 1
fi
data=${XDG_DATA_HOME:-}
case "$data" in
  /*) ;;
  *) data="$HOME/.local/share" ;;
esac
install -D -m 0644 "$entry" "$data/applications/zelto.desktop"
install -D -m 0644 "$root/app/resources/zelto.svg" "$data/icons/hicolor/scalable/apps/zelto.svg"
if command -v update-desktop-database >/dev/null; then
  update-desktop-database "$data/applications" || true
fi
if command -v xdg-mime >/dev/null; then
  xdg-mime default zelto.desktop x-scheme-handler/zelto || true
fi
