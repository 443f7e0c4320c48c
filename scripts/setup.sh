#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Kelvora needs.
# Non-interactive and idempotent; run as root on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  # build and test
  cmake ninja-build g++ pkg-config git clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libsqlite3-dev sqlite3 libzstd-dev libssl-dev libsodium-dev libargon2-dev libxxhash-dev
  nlohmann-json3-dev libre2-dev libicu-dev libfmt-dev libboost-dev libarchive-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libtsk-dev libblkid-dev libx11-dev
  # disk-image fixtures and file attributes
  tzdata gdisk fdisk ntfs-3g dosfstools mtools attr util-linux btrfs-progs
  # removable media: FAT and exFAT through FUSE where the kernel has neither
  fusefat exfat-fuse exfatprogs
  # dialogs and X11 window tests
  zenity yad xvfb x11-utils
  # SMB test server and client
  samba smbclient smbnetfs fuse3 cifs-utils libsmbclient-dev
  # the apps' browser windows, Japanese text in them, and their tests
  chromium fonts-ipafont-gothic openbox xdotool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js for the browser tests (the machine's own when it has one), and
# playwright-core from the committed lock file into tests/browser/node_modules.
node_missing=()
command -v node >/dev/null || node_missing+=(nodejs)
command -v npm >/dev/null || node_missing+=(npm)
if ((${#node_missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${node_missing[@]}"
fi
(cd "$(dirname "$0")/../tests/browser" && npm ci --no-audit --no-fund --loglevel=error)

# The tree grid of spyglass's page, from npm into the project (built into spyglass).
wunderbaum_dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/wunderbaum"
if ! grep -qs '"version": "0.14.1"' "$wunderbaum_dir/node_modules/wunderbaum/package.json"; then
  (cd "$wunderbaum_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
