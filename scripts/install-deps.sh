#!/usr/bin/env bash
# Installs every Debian package the project needs; a no-op when all are there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  clang libclang-rt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 openssl libnss3-tools
  unicode-data
  nlohmann-json3-dev
  libcurl4-openssl-dev
  zlib1g-dev
  libudev-dev libusb-1.0-0-dev libsystemd-dev umockdev libumockdev-dev
  libasound2-dev libssl-dev libcpp-httplib-dev
  qtbase5-dev qtdeclarative5-dev qtquickcontrols2-5-dev libqt5svg5-dev qtwebengine5-dev
  qtkeychain-qt5-dev qttools5-dev-tools libqt5quicktest5
  qtbase5-private-dev qtdeclarative5-private-dev
  qml-module-qtquick2 qml-module-qtquick-controls2 qml-module-qtquick-controls
  qml-module-qtquick-layouts qml-module-qtquick-window2 qml-module-qtquick-dialogs
  qml-module-qtgraphicaleffects qml-module-qttest qml-module-qtqml-models2
  qml-module-qt-labs-platform qml-module-qt-labs-folderlistmodel qml-module-qtwebengine
  gnome-keyring dbus dbus-x11 xvfb xauth libgl1-mesa-dri fonts-roboto-unhinted
)

# One query for all of them: this runs at every start of scripts/run.sh.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
