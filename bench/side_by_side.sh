#!/usr/bin/env bash
# Side-by-side benchmark of Kelvora against restic and borg on NTFS disk images.
#
# For each image size (SIZES, GiB: 1 and 4) makes a GPT disk image whose one NTFS
# partition holds binaries, text, random and gzip-compressed data (the 4 GiB one also
# a 500 MiB file and a folder of 30,300 small files), then, for each core setting
# (CORES: "all" and 8, the latter as `taskset -c 0-7` for every program), runs REPS
# (at least 5) interleaved paired repetitions of
#   - a first backup into an empty repository,
#   - an unchanged re-run (restic with --force, borg without its files cache, so that
#     both read everything again, as anvil does),
#   - a full verification that reads all data (restic check --read-data, borg check
#     --verify-data),
# the programs taking turns within each repetition (the order flips every repetition).
# restic and borg back up the disk image as one file; anvil backs up drive C: of a
# machine description whose disk is that image, through its shadow copy.
#
# On the largest image it then times two restores, again interleaved REPS times:
# the 500 MiB file and the folder of small files, by Kelvora through the real
# browse-and-restore host of a running vigil (StartViewHost, preflight, copy) and the
# restore receiver writing the files, against `restic restore --include` and
# `borg extract` from file-level backups of the same volume (mounted read-only).
#
# Prints every run, then for each step the median wall time with its spread
# (min-max), the median peak memory and CPU time, and anvil's ratio to each peer,
# with the load average before and after each block.
#
# Usage (as root, after bench/setup.sh and a build of the project):
#   bench/side_by_side.sh [BUILD_FOLDER] [WORK_FOLDER]
# BUILD_FOLDER defaults to ./build; WORK_FOLDER to a new folder under /var/tmp,
# removed at the end unless KEEP=1. Settings from the environment: REPS (5), SIZES
# ("1 4"), CORES ("all 8"), BACKUP_PEERS (peers of the backup steps, "restic borg"),
# RESTORE_PEERS ("restic borg"; either set empty runs anvil alone), RESTORES (1: the
# restores on the largest image),
# REUSE_IMAGE (1: keep the image of an earlier run in WORK_FOLDER; one size only),
# BACKUPS (0: only the restores).
# Not run by CI.
set -euo pipefail

build=$(realpath "${1:-build}")
anvil=$build/cmd/anvil/anvil
vigil=$build/cmd/vigil/vigil
tool=$build/bench/kv_bench_tool
for b in "$anvil" "$vigil" "$tool"; do
  [[ -x $b ]] || { echo "missing $b: build the project first" >&2; exit 1; }
done
for t in restic borg mkntfs ntfs-3g sfdisk python3 taskset /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "missing $t: run bench/setup.sh" >&2; exit 1; }
done
reps=${REPS:-5}
sizes=${SIZES:-1 4}
cores_list=${CORES:-all 8}
backup_peers=${BACKUP_PEERS-restic borg}
restore_peers=${RESTORE_PEERS-restic borg}
if [[ -n ${2:-} ]]; then
  work=$(realpath "$2")
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/kv_bench.XXXXXX)
fi
vigil_pid=
cleanup() {
  [[ -n $vigil_pid ]] && kill "$vigil_pid" 2>/dev/null && wait "$vigil_pid" 2>/dev/null
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
  [[ ${KEEP:-0} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT

# calc EXPRESSION: the value of an arithmetic expression, as awk computes it.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# make_image GIB: the disk image $work/disk0.img with a GIB GiB NTFS partition.
make_image() {
  local gib=$1 volume=$work/c.img disk=$work/disk0.img
  echo "== making the ${gib} GiB image in $work"
  rm -f "$volume" "$disk"
  truncate -s "${gib}G" "$volume"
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
  # Text and gzip-compressed text: words in a seeded order. 1 GiB: about 130 MB of
  # text, 65 MB packed and 150 MB random; 4 GiB: 700 MB, 200 MB and 800 MB, a 500 MiB
  # file of text and random pieces, and 30,300 small files (187 MB) in 101 folders.
  python3 - "$work/mnt" "$gib" <<'PY'
import gzip, os, random, sys
root, gib = sys.argv[1], int(sys.argv[2])
rng = random.Random(1234)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 10)))
         for _ in range(5000)]
def chunk(n):
    return (' '.join(rng.choices(words, k=n)) + '\n').encode()
docs, archives, random_mb = (22, 10, 150) if gib < 4 else (118, 31, 800)
for i in range(docs):
    with open(os.path.join(root, 'text', 'doc%03d.txt' % i), 'wb') as f:
        for _ in range(50):
            f.write(chunk(17000))
for i in range(archives):
    with gzip.open(os.path.join(root, 'packed', 'archive%02d.gz' % i), 'wb', compresslevel=6) as f:
        for _ in range(150):
            f.write(chunk(17000))
for i in range(random_mb // 50):
    with open(os.path.join(root, 'random', 'blob%02d.bin' % i), 'wb') as f:
        f.write(os.urandom(50 << 20))
if gib >= 4:
    os.makedirs(os.path.join(root, 'big'))
    with open(os.path.join(root, 'big', 'movie.bin'), 'wb') as f:
        for i in range(500):  # 1 MiB pieces: two of text, one random
            f.write(os.urandom(1 << 20) if i % 3 == 2 else (chunk(200000) * 2)[:1 << 20])
    many = os.path.join(root, 'many')
    for d in range(101):
        folder = os.path.join(many, 'd%03d' % d)
        os.makedirs(folder)
        for n in range(300):
            size = rng.randint(1000, 11340)
            body = chunk(size // 5)[:size] if n % 4 else os.urandom(size)
            with open(os.path.join(folder, 'f%03d.dat' % n), 'wb') as f:
                f.write(body)
PY
  sync
  used=$(df -B1 --output=used "$work/mnt" | tail -1)
  umount "$work/mnt"
  # The disk: GPT with the volume as its only partition, 1 MiB in.
  local sectors=$((gib * 2097152))
  truncate -s $((gib * 1024 + 2))M "$disk"
  sfdisk -q --no-reread --no-tell-kernel "$disk" >/dev/null <<TABLE
label: gpt
unit: sectors
start=2048, size=$sectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
TABLE
  dd if="$volume" of="$disk" bs=1M seek=1 conv=notrunc,sparse status=none
  # The volume stays for the file-level backups of the restores.
  echo "image: $(du -h --apparent-size "$disk" | cut -f1) disk, NTFS volume with $((used / 1000000)) MB used"
}

# The PC: drive C: on the image, D: (repositories) and E: (restores) in the work
# folder, its own pipe folder, shadow folder, machine key and installation file.
mkdir -p "$work/c" "$work/d" "$work/e" "$work/pipes"
python3 - "$work/installation.json" <<'PY'
import base64, os, sys
with open(sys.argv[1], 'w') as f:
    f.write('{"EscrowPublicKey": "%s", "RepositoryKeyWrapMaterial": "%s"}'
            % (base64.b64encode(b'\x11' * 32).decode(), 'b' * 32))
os.chmod(sys.argv[1], 0o600)
PY
cat >"$work/machine.json" <<JSON
{
  "computer_name": "kelvora-bench",
  "drives": [{"path": "$work/disk0.img", "vendor": "Kelvora", "product": "Bench disk", "bus": "sata"}],
  "letters": [{"letter": "C", "root": "$work/c", "disk": 0, "partition": 1,
               "label": "Windows", "file_system": "NTFS"},
              {"letter": "D", "root": "$work/d"},
              {"letter": "E", "root": "$work/e"}],
  "firmware": {"type": "uefi"},
  "shadow_folder": "$work/shadow",
  "machine_key_file": "$work/machine.key",
  "pipe_folder": "$work/pipes",
  "installation_file": "$work/installation.json"
}
JSON
export KELVORA_DATA_DIR=$work/data KELVORA_MACHINE=$work/machine.json SystemDrive=C:
export RESTIC_PASSWORD=bench-only RESTIC_CACHE_DIR=$work/restic-cache
export BORG_PASSPHRASE=bench-only BORG_BASE_DIR=$work/borg-home
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
password=bench-password-1
results=$work/results.txt
: >"$results"

# measure LABEL COMMAND...: runs the command under the block's core setting, records
# its wall time (s), peak RSS (KiB) and CPU time (user + system, s) under LABEL
# ("size cores program step").
measure() {
  local label=$1
  shift
  local log=$work/${label// /_}.log
  if ! /usr/bin/time -f '%e %M %U %S' -o "$work/time.txt" $pin "$@" >"$log" 2>&1; then
    echo "$label failed:" >&2
    tail -20 "$log" >&2
    exit 1
  fi
  local w p u s
  read -r w p u s <"$work/time.txt"
  echo "$label $w $p $(calc "$u + $s")" >>"$results"
  printf '  %-28s %8.2f s %8.1f MiB %8.2f s CPU\n' "$label" "$w" "$(calc "$p / 1024")" \
    "$(calc "$u + $s")"
}

backup_anvil() {
  local size=$1 cores=$2
  rm -rf "$work/d/anvil-repo" "$work/data" "$work/shadow"
  "$tool" register "$work/d/anvil-repo" "$password" >/dev/null
  measure "$size $cores anvil first" "$anvil" -source 'C:\' -destination 'D:\anvil-repo'
  measure "$size $cores anvil rerun" "$anvil" -source 'C:\' -destination 'D:\anvil-repo'
  measure "$size $cores anvil verify" "$tool" verify "$work/d/anvil-repo"
}
backup_restic() {
  local size=$1 cores=$2
  export RESTIC_REPOSITORY=$work/restic-repo
  rm -rf "$RESTIC_REPOSITORY" "$RESTIC_CACHE_DIR"
  restic init >/dev/null
  measure "$size $cores restic first" restic backup --quiet "$work/disk0.img"
  measure "$size $cores restic rerun" restic backup --quiet --force "$work/disk0.img"
  measure "$size $cores restic verify" restic check --read-data
}
backup_borg() {
  local size=$1 cores=$2
  export BORG_REPO=$work/borg-repo
  rm -rf "$BORG_REPO" "$BORG_BASE_DIR"
  borg init --encryption=repokey-blake2 >/dev/null 2>&1
  measure "$size $cores borg first" borg create --compression zstd,3 ::first "$work/disk0.img"
  measure "$size $cores borg rerun" borg create --compression zstd,3 --files-cache=disabled \
    ::second "$work/disk0.img"
  measure "$size $cores borg verify" borg check --verify-data
}

# summary SIZE CORES PROGRAMS STEPS: the medians and spreads of the block and the
# ratios of anvil to each peer.
summary() {
  local size=$1 cores=$2 programs=$3 steps=$4
  awk -v size="$size" -v cores="$cores" -v programs="$programs" -v steps="$steps" '
    function median(list, n,   a, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function lo(list, n, a, i, m) { n = split(list, a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m }
    function hi(list, n, a, i, m) { n = split(list, a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m }
    $1 == size && $2 == cores { wall[$3, $4] = wall[$3, $4] " " $5; peak[$3, $4] = peak[$3, $4] " " $6; cpu[$3, $4] = cpu[$3, $4] " " $7 }
    END {
      np = split(programs, prog, " "); ns = split(steps, step, " ")
      printf "%-9s %-9s %28s %10s %9s", "step", "program", "wall median (min-max)", "peak MiB", "CPU s"
      printf "   ratios to anvil (wall, peak)\n"
      for (s = 1; s <= ns; s++) for (p = 1; p <= np; p++) {
        k = prog[p] SUBSEP step[s]
        if (!(k in wall)) continue
        w = median(wall[k]); m = median(peak[k]) / 1024
        printf "%-9s %-9s %10.2f s (%6.2f-%6.2f) %10.1f %9.2f", step[s], prog[p], w, lo(wall[k]), hi(wall[k]), m, median(cpu[k])
        a = "anvil" SUBSEP step[s]
        if (prog[p] != "anvil" && (a in wall)) printf "   anvil/%s: %.2f, %.2f", prog[p], median(wall[a]) / w, median(peak[a]) / 1024 / m
        printf "\n"
      }
    }' "$results"
}

# mount_ro: the image's volume (the partition's copy) mounted read-only at $work/mnt (the file-level view
# that restic and borg back up for the restores).
mount_ro() {
  mkdir -p "$work/mnt"
  ntfs-3g -o ro "$work/c.img" "$work/mnt"
}

start_vigil() {
  "$tool" settings 'D:\anvil-repo' >/dev/null
  rm -f "$work/pipes/"*
  "$vigil" >"$work/vigil.out" 2>"$work/vigil.err" &
  vigil_pid=$!
  # The first call fails unless vigil's pipe is there: wait for it (on a busy
  # machine vigil takes a while to start).
  local waited
  for waited in $(seq 1 300); do
    compgen -G "$work/pipes/*" >/dev/null && return 0
    kill -0 "$vigil_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "vigil did not open its pipe:" >&2
  tail -20 "$work/vigil.err" >&2
  exit 1
}

restore_block() {
  local size=$1
  pin=
  echo "== restores on the $size GiB image (load average $(loadavg))"
  # A fresh Kelvora backup with all cores, the file-level peer backups of the volume.
  rm -rf "$work/d/anvil-repo" "$work/data" "$work/shadow"
  "$tool" register "$work/d/anvil-repo" "$password" >/dev/null
  "$anvil" -source 'C:\' -destination 'D:\anvil-repo' >"$work/restore-backup.log" 2>&1
  mount_ro
  for peer in $restore_peers; do
    case $peer in
      restic)
        export RESTIC_REPOSITORY=$work/restic-files
        rm -rf "$RESTIC_REPOSITORY" && restic init >/dev/null
        (cd "$work/mnt" && restic backup --quiet .) ;;
      borg)
        export BORG_REPO=$work/borg-files
        rm -rf "$BORG_REPO" && borg init --encryption=repokey-blake2 >/dev/null 2>&1
        (cd "$work/mnt" && borg create --compression zstd,3 ::files big many) ;;
    esac
  done
  umount "$work/mnt"
  start_vigil
  local what path rep peer n=0
  # Every restore writes into a folder of its own, and all of them are removed at
  # the end: removing the last one's 30,000 files right before the next restore
  # made each create search the inodes freed in the last minute (file systems
  # without a journal keep those apart), a cost that no user's restore meets.
  rm -rf "$work"/e/out* "$work/restored"
  for rep in $(seq 1 "$reps"); do
    for what in file folder; do
      [[ $what == file ]] && path=big/movie.bin || path=many
      local order="anvil $restore_peers"
      ((rep % 2)) || order="$restore_peers anvil"
      for peer in $order; do
        n=$((n + 1))
        mkdir -p "$work/e/out$n" "$work/restored/out$n"
        # The earlier restores' files reach the disk first, not during this one.
        sync
        case $peer in
          anvil)
            # The host's peak memory: vigil's high-water mark, reset first.
            echo 5 >"/proc/$vigil_pid/clear_refs"
            measure "$size restore anvil $what" "$tool" restore "$password" "@partition/d0/p1" \
              "$path" "E:\\out$n"
            local secs host_kib
            secs=$(awk '/^restore_seconds/ { print $2 }' "$work/${size}_restore_anvil_$what.log")
            host_kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$vigil_pid/status")
            echo "$size restore anvil-stream $what $secs $host_kib 0" >>"$results"
            printf '  %-28s %8.2f s of it preflight, stream and writing; host peak %.1f MiB\n' \
              "" "$secs" "$(calc "$host_kib / 1024")"
            local phases
            phases=$(awk '/^(preflight|plan|first_file)_seconds/ { printf " %s", $2 }' \
              "$work/${size}_restore_anvil_$what.log")
            echo "$size restore anvil-phases $what$phases" >>"$results"
            printf '  %-28s preflight answered, plan and first file in at (s):%s\n' "" "$phases" ;;
          restic)
            export RESTIC_REPOSITORY=$work/restic-files
            measure "$size restore restic $what" restic restore latest --target "$work/restored/out$n" \
              --include "/$path" ;;
          borg)
            export BORG_REPO=$work/borg-files
            (cd "$work/restored/out$n" && measure "$size restore borg $what" borg extract ::files "$path") ;;
        esac
      done
    done
  done
  kill "$vigil_pid" && wait "$vigil_pid" 2>/dev/null || true
  vigil_pid=
  rm -rf "$work"/e/out* "$work/restored"
  echo "== restores on the $size GiB image: medians of $reps (ratio = anvil / peer)"
  for what in file folder; do
    echo "-- $what"
    summary "$size" restore "anvil $restore_peers" "$what"
  done
  # anvil's figure is the whole tool run (pipe, connect, unlock and the restore);
  # the part from the preflight to the last file written, and vigil's peak memory:
  awk -v size="$size" '
    $1 == size && $2 == "restore" && $3 == "anvil-stream" { n[$4]++; s[$4] = s[$4] " " $5; m[$4] = m[$4] " " $6 }
    function median(list, k, a, i, j, t) {
      k = split(list, a, " ")
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    $1 == size && $2 == "restore" && $3 == "anvil-phases" { pf[$4] = pf[$4] " " $5; pl[$4] = pl[$4] " " $6; ff[$4] = ff[$4] " " $7 }
    END {
      for (w in n) {
        printf "%-9s anvil preflight to last file: %.2f s; vigil (host) peak: %.1f MiB\n", w, median(s[w]), median(m[w]) / 1024
        if (w in pf) printf "%-9s of it: preflight answered at %.2f s, plan in at %.2f s, first file in at %.2f s\n", w, median(pf[w]), median(pl[w]), median(ff[w])
      }
    }
  ' "$results"
  echo "load average after: $(loadavg)"
}

echo "cores: $(nproc); load average at start: $(loadavg)"
largest=
for size in $sizes; do
  if [[ ${REUSE_IMAGE:-0} == 1 && -f $work/disk0.img && -f $work/c.img ]]; then
    echo "== using the image in $work"
  else
    make_image "$size"
  fi
  largest=$size
  [[ ${BACKUPS:-1} == 1 ]] || continue
  for cores in $cores_list; do
    if [[ $cores == all ]]; then pin=; else pin="taskset -c 0-$((cores - 1))"; fi
    echo "== $size GiB image, $cores cores (load average $(loadavg))"
    for rep in $(seq 1 "$reps"); do
      order="anvil $backup_peers"
      ((rep % 2)) || order="$backup_peers anvil"
      for program in $order; do "backup_$program" "$size" "$cores"; done
    done
    echo "== $size GiB image, $cores cores: medians of $reps (ratio = anvil / peer; below 1 is" \
      "faster or smaller); load average after: $(loadavg)"
    summary "$size" "$cores" "anvil $backup_peers" "first rerun verify"
    echo "repository size: anvil $(du -sm "$work/d/anvil-repo" | cut -f1) MiB," \
      "restic $(du -sm "$work/restic-repo" 2>/dev/null | cut -f1) MiB"
  done
done
if [[ ${RESTORES:-1} == 1 ]]; then restore_block "$largest"; fi
echo
echo "== all figures"
cat "$results"
echo "load average at the end: $(loadavg)"
