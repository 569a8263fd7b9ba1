#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking Zelto need, only when
# some are missing. Runs as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3 git clang-format
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libicu-dev libsecret-1-dev libglib2.0-dev
  libtorrent-rasterbar-dev
  qt6-base-dev libxcb1-dev qt6-svg-dev qt6-charts-dev libqt6opengl6-dev qt6-l10n-tools
  desktop-file-utils xdg-utils xvfb xauth
  dbus dbus-x11 gnome-keyring gsettings-desktop-schemas
  openssl curl nginx aria2 axel
  fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >&2
