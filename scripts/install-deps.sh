#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Usage: scripts/install-deps.sh [--desktop] [--bench] [--fuzz]
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libboost1.81-dev libssl-dev openssl
  libcurl4-openssl-dev nlohmann-json3-dev libqrencode-dev libpng-dev uuid-dev libspdlog-dev
  libfmt-dev ca-certificates cups cups-client cups-bsd cups-ipp-utils python3-aiohttp python3-pytest
  python3-pytest-xdist
  # The desktop facilities (GIO, Secret Service, notifications) and the services their tests
  # run on private buses.
  libglib2.0-dev libsecret-1-dev libnotify-dev
  dbus-daemon gnome-keyring libsecret-tools python3-dbusmock python3-gi
  # QR codes read back in the pairing tests.
  librsvg2-bin zbar-tools
)
for option in "$@"; do
  case "$option" in
    --desktop) packages+=(libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
                          libnotify-dev xvfb xauth dbus imagemagick webkit2gtk-driver python3-selenium
                          x11-utils python3-xlib gir1.2-glib-2.0) ;;
    --bench) packages+=(libbenchmark-dev hyperfine curl time) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "unknown option: $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
