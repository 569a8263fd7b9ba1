#!/usr/bin/env bash
# desktop_entry_test.sh SOURCE_DIR BUILD_DIR: the generated launcher entry validates, and the
# per-user install writes the entry and the icon into the XDG folders it is given and makes
# Zelto the zelto: handler there, also when run twice.
set -euo pipefail
src=$1
build=$2
entry="$build/zelto.desktop"
fail() { echo "FAIL: $*" >&2; exit 1; }

desktop-file-validate "$entry" || fail "desktop-file-validate"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for run in 1 2; do
  XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" HOME="$tmp/home" \
    "$src/scripts/install-desktop.sh" "$build"
done
installed="$tmp/data/applications/zelto.desktop"
[ -f "$installed" ] || fail "no entry in XDG_DATA_HOME"
[ -f "$tmp/data/icons/hicolor/scalable/apps/zelto.svg" ] || fail "no icon in XDG_DATA_HOME"
grep -qx "Exec=$build/bin/zelto %U" "$installed" || fail "Exec does not name the built program"
grep -qx "TryExec=$build/bin/zelto" "$installed" || fail "TryExec does not name the built program"
grep -qx "Icon=zelto" "$installed" || fail "Icon"
grep -q "x-scheme-handler/zelto=zelto.desktop" "$tmp/config/mimeapps.list" ||
  fail "zelto: links are not Zelto's"
if grep -q "magnet=zelto.desktop" "$tmp/config/mimeapps.list"; then
  fail "magnet links were taken over"
fi
[ ! -e "$tmp/home/.local" ] || fail "wrote into the home folder"
echo "ok"
