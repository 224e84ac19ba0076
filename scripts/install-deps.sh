#!/usr/bin/env bash
# Installs every Debian package that Rovak needs to build, test and run.
# Idempotent: packages that are already present are skipped by apt-get.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git curl python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcurl4-openssl-dev libsqlite3-dev libpq-dev postgresql libzstd-dev
  libcpp-httplib-dev nlohmann-json3-dev rapidjson-dev
  libtomlplusplus-dev libcli11-dev gettext
  libimgui-dev libglfw3-dev libgl-dev libstb-dev libfreetype-dev libgtk-3-dev libdbus-1-dev dbus-daemon
  libfontconfig-dev libx11-dev libxtst-dev
  fonts-dejavu-core fonts-symbola
  xvfb xauth xdotool x11-utils imagemagick
  clang libclang-rt-14-dev lld
  unison rclone time hyperfine haproxy
  scdoc fish zsh librsvg2-bin desktop-file-utils dpkg-dev file lintian openssl
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: everything is already installed"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
