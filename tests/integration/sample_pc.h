#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"

// The sample PC of the integration tests: a 64 MiB GPT disk image with a 1 MiB EFI
// system partition and an NTFS C: (60 MiB, label "Windows") holding one text file.
namespace kv::integration {

// The default content of the sample C:: a 1 MiB notes.txt at its root, copied in
// without mounting the volume.
inline constexpr char kSampleNotesStep[] = R"(
head -c 1M < <(yes "Kelvora sample volume.") >"$work/notes.txt"
ntfscp -f "$volume" "$work/notes.txt" notes.txt >/dev/null
rm -f "$work/notes.txt"
)";

// Makes `work`/disk0.img and the folder `work`/c/Windows (the system volume's
// marker) with the disk tools; false when a tool fails. `fill` is a bash step that
// puts the files of C: on the formatted volume image "$volume" ("$work" is
// `work`) before the image is copied into the disk.
inline bool MakeSampleDisk(const std::string& work, const std::string& fill = kSampleNotesStep) {
  const std::string script = R"(set -e
work="$1"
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
)" + fill + R"(
dd if="$volume" of="$disk" bs=512 seek=4096 conv=notrunc status=none
rm -f "$volume"
mkdir -p "$work/c/Windows"
)";
  std::ofstream(work + "/make_disk.sh") << script;
  return std::system(("bash " + work + "/make_disk.sh " + work).c_str()) == 0;
}

// The members of a machine description for the sample disk in `work`: the
// computer name, the drive, C: on its second partition and the firmware; a caller
// adds the rest (letters after C: in `more_letters`, then `more` members), each
// list starting with a comma when not empty.
inline std::string SampleMachineJSON(const std::string& work, const std::string& computer_name,
                                     const std::string& more_letters, const std::string& more) {
  return "{\n  \"computer_name\": \"" + computer_name + "\",\n" +
         "  \"drives\": [{\"path\": \"" + work +
         "/disk0.img\", \"vendor\": \"Kelvora\", \"product\": \"Sample disk\", \"bus\": \"sata\"}],\n" +
         "  \"letters\": [{\"letter\": \"C\", \"root\": \"" + work +
         "/c\", \"disk\": 0, \"partition\": 2, \"label\": \"Windows\", \"file_system\": \"NTFS\"}" +
         more_letters + "],\n  \"firmware\": {\"type\": \"uefi\"}" + more + "\n}\n";
}

// Writes the installation file at `path` (mode 0600): an escrow public key of 32
// bytes `escrow_byte` and a key-wrap material of 32 characters `material`; false
// when it cannot be written.
inline bool WriteSampleInstallation(const std::string& path, char escrow_byte, char material) {
  std::ofstream(path) << R"({"EscrowPublicKey": ")"
                      << Base64Encode(AsBytes(std::string(32, escrow_byte)))
                      << R"(", "RepositoryKeyWrapMaterial": ")" << std::string(32, material)
                      << "\"}";
  return ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace kv::integration
