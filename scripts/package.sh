#!/usr/bin/env bash
# Builds the Debian package of the desktop agent: a Release build of its own in build/package
# (no tests; hardening flags as Debian builds its packages), then CPack's DEB generator on the
# install of that build. Prints the package's path on its last line; on standard error it says
# which service settings the package carries, and ends with a one-line warning when they are
# missing (or the address is not https://).
# Install it with: sudo apt-get install ./build/package/kelvra-agent_*.deb
# Usage: scripts/package.sh   (any extra arguments go to the configure step, e.g.
#        -DKELVRA_DEFAULT_SUPABASE_URL=https://... -DKELVRA_DEFAULT_ANON_KEY=...)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELVRA_PACKAGE_BUILD:-build/package}

./scripts/install-deps.sh --package >&2

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cxxflags=${cxxflags//-g /}  # the package is stripped: no debug information to build
ldflags=$(dpkg-buildflags --get LDFLAGS)
launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  "${launcher[@]}" "$@" >&2
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
cmake --build "$build" -j "$jobs" >&2
rm -f "$build"/kelvra-agent_*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$build"/kelvra-agent_*.deb

# The settings the package carries: those given now, else those kept in the build's cache from
# an earlier run (pass -DNAME= to clear one). Without a usable service address and key the agent
# starts with "Setup isn't complete" until a config.json is put in place.
setting() { cmake -N -L "$build" 2>/dev/null | sed -n "s/^$1:[A-Z]*=//p"; }
url=$(setting KELVRA_DEFAULT_SUPABASE_URL)
key=$(setting KELVRA_DEFAULT_ANON_KEY)
extra_root=$(setting KELVRA_EXTRA_ROOT_CERTIFICATE)
echo "service settings in this package (from $build/CMakeCache.txt): KELVRA_DEFAULT_SUPABASE_URL=${url:-(empty)}," \
  "KELVRA_DEFAULT_ANON_KEY ${key:+set (${#key} characters)}${key:-(empty)}${extra_root:+, KELVRA_EXTRA_ROOT_CERTIFICATE=$extra_root}" >&2
if [[ $url != https://* || -z $key ]]; then
  echo "warning: built without service settings: this package shows \"Setup isn't complete\" until each user puts a config.json in ~/.local/share/Kelvra (pass -DKELVRA_DEFAULT_SUPABASE_URL=https://... -DKELVRA_DEFAULT_ANON_KEY=...; to try the agent, use scripts/demo.sh)" >&2
fi
