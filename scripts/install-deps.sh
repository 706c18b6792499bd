#!/usr/bin/env bash
# Installs every package the build and the tests need on Debian 12; quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config iproute2 libcap2-bin ccache lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfmt-dev libssl-dev libcpprest-dev
  libcrypto++-dev libopus-dev libspeex-dev libspeexdsp-dev libsamplerate0-dev
  libspandsp-dev libgsm1-dev libwebrtc-audio-processing-dev
  libre-dev baresip-core
  openssl sox
  libboost-system-dev curl jq
  wrk nginx-light
  qt6-base-dev libldap-dev fonts-dejavu-core poppler-utils xvfb xauth imagemagick
  libjsoncpp-dev nodejs chromium
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev libgstreamer-plugins-bad1.0-dev gstreamer1.0-nice
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-libav gstreamer1.0-tools
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# npm comes with some builds of nodejs; Debian's own is a package of its own.
command -v npm >/dev/null || missing+=(npm)

# Browser-side test tools from npm (tests/support/browser), once the packages are in.
install_npm_tools() {
  local status=$?
  ((status == 0)) || return "$status"
  local tools
  tools="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/support/browser"
  [[ -f "$tools/node_modules/.package-lock.json" && "$tools/node_modules/.package-lock.json" -nt "$tools/package-lock.json" ]] ||
    (cd "$tools" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
}
trap install_npm_tools EXIT

[[ ${#missing[@]} -eq 0 ]] && exit 0

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
