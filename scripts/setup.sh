#!/usr/bin/env bash
# Installs what a fresh machine lacks. Everything goes to stderr: callers of tarnel.sh read
# stdout. Usage: setup.sh [--peers]   (--peers adds the archivers the tests compare against)
set -euo pipefail
pkgs=(g++ cmake ninja-build zlib1g-dev libdeflate-dev libisal-dev libbz2-dev liblzma-dev libzstd-dev libssl-dev libgtest-dev pkg-config)
[ "${1:-}" = "--peers" ] && pkgs+=(zip unzip 7zip libarchive-tools python3 zstd pigz clang clang-format strace openjdk-17-jdk-headless golang-go)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >&2
fi
