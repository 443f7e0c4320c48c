#!/usr/bin/env bash
# Side-by-side benchmark of anvil against restic and borg on one 1 GiB NTFS image.
#
# Makes a GPT disk image whose 1 GiB NTFS partition holds about 578 MB of binaries,
# text, random and compressed data, then times with each program:
#   - a first backup,
#   - an unchanged re-run (restic with --force, borg without its files cache, so
#     that both read everything again, as anvil does),
#   - a full verification that reads all data (restic check --read-data, borg
#     check --verify-data).
# Prints wall time, peak memory and CPU time of every step and anvil's ratio to each peer.
# restic and borg back up the disk image as one file; anvil backs up drive C: of a
# machine description whose disk is that image, through its shadow copy.
#
# Usage (as root, after bench/setup.sh and a build of the project):
#   bench/side_by_side.sh [BUILD_FOLDER] [WORK_FOLDER]
# BUILD_FOLDER defaults to ./build; WORK_FOLDER to a new folder under /var/tmp,
# removed at the end unless KEEP=1. Not run by CI.
set -euo pipefail

build=$(realpath "${1:-build}")
anvil=$build/cmd/anvil/anvil
tool=$build/bench/kv_bench_tool
for b in "$anvil" "$tool"; do
  [[ -x $b ]] || { echo "missing $b: build the project first" >&2; exit 1; }
done
for t in restic borg mkntfs ntfs-3g sfdisk python3 /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "missing $t: run bench/setup.sh" >&2; exit 1; }
done
if [[ -n ${2:-} ]]; then
  work=$(realpath "$2")
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/kv_bench.XXXXXX)
fi
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
  [[ ${KEEP:-0} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT

disk=$work/disk0.img
echo "== making the image in $work"
# The volume: 1 GiB of NTFS, filled through ntfs-3g.
volume=$work/c.img
rm -f "$volume" "$disk"
truncate -s 1G "$volume"
mkntfs -F -Q -f -L Windows "$volume" >/dev/null 2>&1
mkdir -p "$work/mnt"
ntfs-3g "$volume" "$work/mnt"
mkdir -p "$work/mnt/Windows" "$work/mnt/bin" "$work/mnt/text" "$work/mnt/random" "$work/mnt/packed"
# Binaries: programs and libraries of this system, about 200 MB.
find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +64k -print0 2>/dev/null |
  sort -z | python3 -c '
import os, shutil, sys
budget = 200 * 10**6
for i, path in enumerate(sys.stdin.buffer.read().split(b"\0")):
    if not path or budget <= 0:
        continue
    try:
        size = os.path.getsize(path)
        if size > budget:
            continue
        shutil.copyfile(path, os.path.join(sys.argv[1], "%05d_%s" % (i, os.path.basename(path).decode(errors="replace"))))
        budget -= size
    except OSError:
        pass
' "$work/mnt/bin"
# Text (about 130 MB) and gzip-compressed text (about 65 MB): words in a seeded order.
python3 - "$work/mnt/text" "$work/mnt/packed" <<'PY'
import gzip, os, random, sys
rng = random.Random(1234)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 10)))
         for _ in range(5000)]
def chunk(n):
    return (' '.join(rng.choices(words, k=n)) + '\n').encode()
for i in range(22):
    with open(os.path.join(sys.argv[1], 'doc%02d.txt' % i), 'wb') as f:
        for _ in range(50):
            f.write(chunk(17000))
for i in range(10):
    with gzip.open(os.path.join(sys.argv[2], 'archive%02d.gz' % i), 'wb', compresslevel=6) as f:
        for _ in range(150):
            f.write(chunk(17000))
PY
# Random data, about 150 MB.
for i in 0 1 2; do head -c 50M /dev/urandom >"$work/mnt/random/blob$i.bin"; done
sync
used=$(df -B1 --output=used "$work/mnt" | tail -1)
umount "$work/mnt"
# The disk: GPT with the volume as its only partition, 1 MiB in.
truncate -s $((1024 + 2))M "$disk"
sfdisk -q --no-reread --no-tell-kernel "$disk" >/dev/null <<'TABLE'
label: gpt
unit: sectors
start=2048, size=2097152, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
TABLE
dd if="$volume" of="$disk" bs=1M seek=1 conv=notrunc,sparse status=none
rm -f "$volume"
echo "image: $(du -h --apparent-size "$disk" | cut -f1) disk, NTFS volume with $((used / 1000000)) MB used"

mkdir -p "$work/c"
cat >"$work/machine.json" <<JSON
{
  "computer_name": "kelvora-bench",
  "drives": [{"path": "$disk", "vendor": "Kelvora", "product": "Bench disk", "bus": "sata"}],
  "letters": [{"letter": "C", "root": "$work/c", "disk": 0, "partition": 1,
               "label": "Windows", "file_system": "NTFS"}],
  "firmware": {"type": "uefi"},
  "shadow_folder": "$work/shadow",
  "machine_key_file": "$work/machine.key"
}
JSON

# calc EXPRESSION: the value of an arithmetic expression, as awk computes it.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

declare -A wall peak cpu
# measure NAME COMMAND...: runs the command, keeps its wall time (s), peak RSS (KiB)
# and CPU time (user + system, s).
measure() {
  local name=$1
  shift
  if ! /usr/bin/time -f '%e %M %U %S' -o "$work/time.txt" "$@" >"$work/$name.log" 2>&1; then
    echo "$name failed:" >&2
    tail -20 "$work/$name.log" >&2
    exit 1
  fi
  local user system
  read -r wall[$name] peak[$name] user system <"$work/time.txt"
  cpu[$name]=$(calc "$user + $system")
  printf '  %-14s %8.2f s %8.1f MiB %8.2f s CPU\n' "$name" "${wall[$name]}" \
    "$(calc "${peak[$name]} / 1024")" "${cpu[$name]}"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== anvil"
export KELVORA_DATA_DIR=$work/data KELVORA_MACHINE=$work/machine.json SystemDrive=C:
"$tool" register "$work/anvil-repo" >/dev/null
measure anvil-first "$anvil" -source 'C:\' -destination "$work/anvil-repo"
measure anvil-rerun "$anvil" -source 'C:\' -destination "$work/anvil-repo"
measure anvil-verify "$tool" verify "$work/anvil-repo"

echo "== restic $(restic version | cut -d' ' -f2)"
export RESTIC_REPOSITORY=$work/restic-repo RESTIC_PASSWORD=bench-only RESTIC_CACHE_DIR=$work/restic-cache
restic init >/dev/null
measure restic-first restic backup --quiet "$disk"
measure restic-rerun restic backup --quiet --force "$disk"
measure restic-verify restic check --read-data

echo "== borg $(borg --version | cut -d' ' -f2)"
export BORG_REPO=$work/borg-repo BORG_PASSPHRASE=bench-only BORG_BASE_DIR=$work/borg-home
borg init --encryption=repokey-blake2 >/dev/null 2>&1
measure borg-first borg create --compression zstd,3 ::first "$disk"
measure borg-rerun borg create --compression zstd,3 --files-cache=disabled ::second "$disk"
measure borg-verify borg check --verify-data

echo
echo "== anvil against the peers (ratio = anvil / peer; below 1 is faster or smaller)"
printf '%-22s %10s %10s %10s %14s %12s\n' step anvil restic borg "anvil/restic" "anvil/borg"
row() {
  local label=$1 key=$2 unit=$3 scale=$4
  local -n table=$5
  local a=${table[anvil-$key]} r=${table[restic-$key]} b=${table[borg-$key]}
  printf '%-22s %10.2f %10.2f %10.2f %14.2f %12.2f\n' "$label ($unit)" \
    "$(calc "$a / $scale")" "$(calc "$r / $scale")" "$(calc "$b / $scale")" \
    "$(calc "$a / $r")" "$(calc "$a / $b")"
}
row "first backup" first s 1 wall
row "first backup peak" first MiB 1024 peak
row "unchanged re-run" rerun s 1 wall
row "re-run peak" rerun MiB 1024 peak
row "full verification" verify s 1 wall
row "verification peak" verify MiB 1024 peak
row "first backup CPU" first s 1 cpu
row "re-run CPU" rerun s 1 cpu
row "verification CPU" verify s 1 cpu
echo "repository size: anvil $(du -sm "$work/anvil-repo" | cut -f1) MiB," \
  "restic $(du -sm "$work/restic-repo" | cut -f1) MiB, borg $(du -sm "$work/borg-repo" | cut -f1) MiB"
echo "cores: $(nproc); load average before and after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg)"
