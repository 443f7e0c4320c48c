#!/usr/bin/env bash
# Makes a sample PC in folder $1: a 64 MiB GPT disk image with an EFI partition and
# an NTFS C: holding a few files, a folder that is drive D: (the backup
# destination), a BitLocker volume E:, a private pipe folder, the installation settings, and machine.json
# describing it all.
set -euo pipefail
work=$1
disk=$work/disk0.img
volume=$work/c.img
truncate -s 64M "$disk"
sfdisk -q --no-reread --no-tell-kernel "$disk" >/dev/null <<'TABLE'
label: gpt
unit: sectors
start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system partition"
start=4096, size=122880, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
TABLE
truncate -s 60M "$volume"
mkntfs -F -Q -f -L Windows "$volume" >/dev/null 2>&1
head -c 6M /dev/urandom >"$work/random.bin"
head -c 4M < <(yes "Kelvora sample volume: compressible text.") >"$work/notes.txt"
ntfscp -f "$volume" "$work/random.bin" random.bin >/dev/null
ntfscp -f "$volume" "$work/notes.txt" notes.txt >/dev/null
dd if="$volume" of="$disk" bs=512 seek=4096 conv=notrunc status=none
rm -f "$volume" "$work/random.bin" "$work/notes.txt"
# The installation settings that every PC of a repository shares (root-only file).
(umask 077; cat >"$work/installation.json" <<JSON
{
  "EscrowPublicKey": "$(head -c 32 /dev/urandom | base64 -w0)",
  "RepositoryKeyWrapMaterial": "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
}
JSON
)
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
