#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing. Quick when
# everything is there: it asks dpkg first and calls apt-get only for gaps.
set -euo pipefail
packages=(cmake ninja-build g++ g++-multilib clang libgtest-dev libgmock-dev libbenchmark-dev
          libpcap-dev libcli11-dev pkg-config tcpdump
          liblwip-dev libvdeplug-dev vde-switch libtomlplusplus-dev python3-scapy
          iputils-ping curl netcat-openbsd iproute2 librsvg2-bin zlib1g-dev
          libisal-dev help2man nlohmann-json3-dev python3-jsonschema)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
