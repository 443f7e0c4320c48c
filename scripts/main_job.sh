#!/usr/bin/env bash
# The main job: a sample PC with one GPT disk image (an EFI partition and an NTFS C:
# with a few files) is backed up through a shadow copy into a new local repository,
# which is then listed and verified. Usage: main_job.sh [KV_DEMO_BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
demo=${1:-./build/tools/demo/kv_demo}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
disk=$work/disk0.img
volume=$work/c.img

# The disk: 64 MiB, GPT, a 1 MiB EFI system partition and a 60 MiB basic data partition.
truncate -s 64M "$disk"
sfdisk -q --no-reread --no-tell-kernel "$disk" >/dev/null <<'TABLE'
label: gpt
unit: sectors
start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system partition"
start=4096, size=122880, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
TABLE

# C: holds NTFS with some files: random data, text, and a copy (deduplicated).
truncate -s 60M "$volume"
mkntfs -F -Q -f -L Windows "$volume" >/dev/null 2>&1
head -c 6M /dev/urandom >"$work/random.bin"
head -c 8M < <(yes "Kelvora sample volume: compressible text.") >"$work/notes.txt"
ntfscp -f "$volume" "$work/random.bin" random.bin >/dev/null
ntfscp -f "$volume" "$work/notes.txt" notes.txt >/dev/null
ntfscp -f "$volume" "$work/random.bin" copy-of-random.bin >/dev/null
dd if="$volume" of="$disk" bs=512 seek=4096 conv=notrunc status=none
rm -f "$volume" "$work/random.bin" "$work/notes.txt"

# How this Linux host looks as that PC; C:\Windows marks the system volume.
mkdir -p "$work/c/Windows"
cat >"$work/machine.json" <<JSON
{
  "computer_name": "kelvora-demo",
  "drives": [{"path": "$disk", "vendor": "Kelvora", "product": "Sample disk", "bus": "sata"}],
  "letters": [{"letter": "C", "root": "$work/c", "disk": 0, "partition": 2,
               "label": "Windows", "file_system": "NTFS"}],
  "firmware": {"type": "uefi"},
  "shadow_folder": "$work/shadow",
  "machine_key_file": "$work/machine.key"
}
JSON

KELVORA_MACHINE=$work/machine.json KELVORA_DATA_DIR=$work/data SystemDrive=C: \
  "$demo" "$work/repository"
