#!/usr/bin/env bash
# Makes a sample PC in folder $1: a 64 MiB GPT disk image with an EFI partition and
# an NTFS C: holding a few files, a folder that is drive D: (the backup
# destination), a BitLocker volume E:, a private pipe folder, the installation settings, and machine.json
# describing it all.
set -euo pipefail
work=$1
disk=$work/disk0.img
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/sample_disk.sh"
sample_disk "$work" 4
# E: is a BitLocker volume: its boot sector carries the "-FVE-FS-" signature.
truncate -s 1M "$work/e.img"
printf '\xeb\x58\x90-FVE-FS-' | dd of="$work/e.img" conv=notrunc status=none
mkdir -p "$work/c/Windows" "$work/d" "$work/e" "$work/pipes" "$work/data"
chmod 0755 "$work/pipes"
chmod 0700 "$work/data"
cat >"$work/machine.json" <<JSON
{
  "computer_name": "kelvora-helm",
  "drives": [{"path": "$disk", "vendor": "Kelvora", "product": "Sample disk", "bus": "sata"}],
  "letters": [{"letter": "C", "root": "$work/c", "disk": 0, "partition": 2,
               "label": "Windows", "file_system": "NTFS"},
              {"letter": "D", "root": "$work/d", "label": "Backup", "file_system": "NTFS"},
              {"letter": "E", "root": "$work/e", "device": "$work/e.img", "label": "Locked",
               "file_system": "NTFS"}],
  "firmware": {"type": "uefi"},
  "pipe_folder": "$work/pipes",
  "shadow_folder": "$work/shadow",
  "machine_key_file": "$work/machine.key",
  "installation_file": "$work/installation.json"
}
JSON
