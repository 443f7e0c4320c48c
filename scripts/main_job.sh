#!/usr/bin/env bash
# The main job: a sample PC with one GPT disk image (an EFI partition and an NTFS C:
# with a few files) runs the backup service vigil. A client saves the settings over
# the service's pipe (destination D:\Repository, source C:\, verification after
# backup), tests the destination and starts a backup, as the settings app does; the
# service prepares the keys, takes a shadow copy of C: and writes and verifies the
# generation. A second start runs incremental. The repository is then listed and
# the newest generation verified in full with the keys the service registered.
# Usage: main_job.sh [BUILD_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-./build}")
vigil=$build/cmd/vigil/vigil
client=$build/tools/pipeclient/kv_pipeclient
check=$build/tools/repocheck/kv_repocheck

work=$(mktemp -d)
vigil_pid=
cleanup() {
  if [[ -n $vigil_pid ]]; then
    kill "$vigil_pid" 2>/dev/null || true
    wait "$vigil_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
disk=$work/disk0.img

# C: holds NTFS with some files: random data, text, and a copy (deduplicated).
source scripts/lib/sample_disk.sh
sample_disk "$work" 8 copy
umask 077

# How this Linux host looks as that PC; C:\Windows marks the system volume and D:
# is a plain folder that holds the repository.
mkdir -p "$work/c/Windows" "$work/d" "$work/pipes"
cat >"$work/machine.json" <<JSON
{
  "computer_name": "kelvora-demo",
  "drives": [{"path": "$disk", "vendor": "Kelvora", "product": "Sample disk", "bus": "sata"}],
  "letters": [{"letter": "C", "root": "$work/c", "disk": 0, "partition": 2,
               "label": "Windows", "file_system": "NTFS"},
              {"letter": "D", "root": "$work/d", "label": "Backup"}],
  "firmware": {"type": "uefi"},
  "shadow_folder": "$work/shadow",
  "machine_key_file": "$work/machine.key",
  "installation_file": "$work/installation.json",
  "pipe_folder": "$work/pipes"
}
JSON
export KELVORA_MACHINE=$work/machine.json KELVORA_DATA_DIR=$work/data SystemDrive=C:

"$vigil" 2>"$work/vigil.stderr" &
vigil_pid=$!
"$client" -timeout 30 -wait-serving || { cat "$work/vigil.stderr" >&2; exit 1; }
echo "vigil is serving"

call() {
  local reply
  reply=$("$client" "$1") || { echo "request failed: $1" >&2; echo "$reply" >&2; return 1; }
  echo "$reply"
}
field() { grep -o "\"$1\":[^,}]*" <<<"$2" | head -n1; }

settings='{"type":"SaveSettings","settings":{"schema_version":1,
  "connection":{"backend":"local","unc_or_path":"D:\\Repository"},
  "source_paths":["C:\\"],"verify_after_backup":true,
  "schedule":{"enabled":false,"weekdays":[false,false,false,false,false,false,false],
              "time":"09:00"}}}'
reply=$(call "$settings")
echo "settings saved: $(field type "$reply")"
reply=$(call '{"type":"TestConnection"}')
echo "connection test: $(field message "$reply")"
reply=$(call '{"type":"GetEncryptionStatus"}')
echo "encryption status before the first backup: $reply"

for run in 1 2; do
  reply=$(call '{"type":"StartBackupNow","current_password":""}')
  echo "backup $run: $(field message "$reply")"
  status=$("$client" -timeout 300 -wait-job) || { echo "$status" >&2; exit 1; }
  echo "backup $run ended: $(field last_result "$status"), $(field last_job "$status")"
done
reply=$(call '{"type":"GetEncryptionStatus"}')
echo "encryption status after: $reply"
kill "$vigil_pid"
wait "$vigil_pid" || true
vigil_pid=

"$check" "$work/d/Repository"
