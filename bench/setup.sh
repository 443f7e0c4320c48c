#!/usr/bin/env bash
# Installs what bench/side_by_side.sh needs besides the project itself: the two peer
# backup programs it compares against, and the tools that make its NTFS image.
# Non-interactive and idempotent; run as root on Debian 12. Not part of CI.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(restic borgbackup ntfs-3g time python3)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
