#!/usr/bin/env bash
# Installs the Debian packages the project needs, and those named as arguments
# (scripts/fuzz.sh adds clang). Does nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config python3 openssl clang-format
  qtbase5-dev qtbase5-dev-tools
  libqt5serialport5-dev
  qttools5-dev qttools5-dev-tools
  libssl-dev
  zlib1g-dev
  libudev-dev
  libcap2-bin
  libbenchmark-dev
  xvfb xauth
  fonts-dejavu-core fonts-wqy-microhei fonts-noto-cjk
  qttranslations5-l10n
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
