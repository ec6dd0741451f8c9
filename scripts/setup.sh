#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent; run as root
# (or with sudo available) on Debian 12.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libsecret-1-dev
  libcurl4-openssl-dev libssl-dev libcrypt-dev libicu-dev
  nlohmann-json3-dev libfmt-dev libre2-dev libyaml-cpp-dev
  libzip-dev libbz2-dev libarchive-dev libzstd-dev zlib1g-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  openssl procps psmisc
  php-cli
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "[setup] all packages present"
fi
