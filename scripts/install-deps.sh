#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Usage: scripts/install-deps.sh [--desktop] [--package] [--demo] [--bench] [--fuzz]
#   (none)     building the core and running its tests
#   --desktop  also the desktop agent and its tests, and what the package step checks with
#   --package  building the desktop agent's Debian package only (scripts/package.sh)
#   --demo     building and running the demo only (scripts/demo.sh)
set -euo pipefail

# Building the agent (the core, then the desktop program, its icons).
build=(
  g++ cmake ninja-build pkg-config libboost1.81-dev libssl-dev openssl libcurl4-openssl-dev
  nlohmann-json3-dev libqrencode-dev libpng-dev uuid-dev libspdlog-dev libfmt-dev ca-certificates
  libglib2.0-dev libsecret-1-dev libnotify-dev
)
desktop_build=(libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev librsvg2-bin)
# Making and checking the Debian package (ccache: the test command builds it twice, with one
# certificate more the second time).
package=(dpkg-dev file lintian desktop-file-utils appstream ccache)
# The spooler the agent prints through.
spooler=(cups cups-client cups-bsd)

packages=(
  "${build[@]}" "${spooler[@]}" libgtest-dev libgmock-dev cups-ipp-utils python3-aiohttp python3-pytest
  python3-pytest-xdist
  # The desktop facilities (GIO, Secret Service, notifications) and the services their tests
  # run on private buses.
  dbus-daemon gnome-keyring libsecret-tools python3-dbusmock python3-gi
  # QR codes read back in the pairing tests.
  librsvg2-bin zbar-tools
)
for option in "$@"; do
  case "$option" in
    --desktop) packages+=("${desktop_build[@]}" xvfb xauth dbus imagemagick webkit2gtk-driver python3-selenium
                          x11-utils python3-xlib gir1.2-glib-2.0 "${package[@]}"
                          # the window read through the accessibility bus
                          at-spi2-core gir1.2-atspi-2.0) ;;
    --package) packages=("${build[@]}" "${desktop_build[@]}" "${package[@]}") ;;
    # The demo's stand-in service is Python with aiohttp; without a display the agent runs
    # under a virtual X server.
    --demo) packages=("${build[@]}" "${desktop_build[@]}" "${spooler[@]}" python3-aiohttp dbus libsecret-tools)
            [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]] && packages+=(xvfb xauth) ;;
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
