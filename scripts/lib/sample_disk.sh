# Sourced by the main job and the browser tests, and embedded into the test
# helpers that make the sample PC (internal/platform/disk/testing/sample_pc.cc).
#
# sample_disk_image WORK FILL...: makes WORK/disk0.img, the sample PC's disk:
# 64 MiB, GPT, a 1 MiB EFI system partition and a 60 MiB basic data partition
# holding NTFS (label "Windows"). The command FILL... puts the files of that volume
# on its formatted image "$volume" ("$work" is WORK) before the image is copied
# into the disk.
sample_disk_image() {
  local work=$1
  shift
  local disk=$work/disk0.img volume=$work/c.img
  truncate -s 64M "$disk"
  sfdisk -q --no-reread --no-tell-kernel "$disk" >/dev/null <<'TABLE'
label: gpt
unit: sectors
start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system partition"
start=4096, size=122880, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
TABLE
  truncate -s 60M "$volume"
  mkntfs -F -Q -f -L Windows "$volume" >/dev/null 2>&1
  "$@"
  dd if="$volume" of="$disk" bs=512 seek=4096 conv=notrunc status=none
  rm -f "$volume"
}

# sample_disk WORK NOTES_MIB [copy]: makes the sample disk with random.bin (6 MiB
# of random data), notes.txt (NOTES_MIB MiB of compressible text) and, with
# "copy", copy-of-random.bin (deduplicated) on its NTFS volume. Also writes
# WORK/installation.json, the installation settings that every PC of a repository
# shares: an escrow public key (any 32 bytes make an X25519 public key) and the
# repository-key wrap material, in a file only its owner may read.
sample_disk() {
  local work=$1 notes_mib=$2 copy=${3:-}
  sample_disk_image "$work" sample_disk_files "$notes_mib" "$copy"
  (umask 077; cat >"$work/installation.json" <<JSON
{
  "EscrowPublicKey": "$(head -c 32 /dev/urandom | base64 -w0)",
  "RepositoryKeyWrapMaterial": "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
}
JSON
  )
}

# sample_disk_files NOTES_MIB [copy]: the files of sample_disk's volume, put on
# "$volume" while sample_disk_image runs.
sample_disk_files() {
  local notes_mib=$1 copy=${2:-}
  head -c 6M /dev/urandom >"$work/random.bin"
  head -c "${notes_mib}M" < <(yes "Kelvora sample volume: compressible text.") >"$work/notes.txt"
  ntfscp -f "$volume" "$work/random.bin" random.bin >/dev/null
  ntfscp -f "$volume" "$work/notes.txt" notes.txt >/dev/null
  if [[ $copy == copy ]]; then
    ntfscp -f "$volume" "$work/random.bin" copy-of-random.bin >/dev/null
  fi
  rm -f "$work/random.bin" "$work/notes.txt"
}
