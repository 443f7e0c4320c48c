#pragma once

#include <string>

#include "internal/base/error.h"

// The sample PC of the end-to-end tests: a 64 MiB GPT disk image with a 1 MiB EFI
// system partition and an NTFS C: (60 MiB, label "Windows") holding its files.
namespace kv::platform::testing {

// The default content of the sample C:: a 1 MiB notes.txt at its root, copied in
// without mounting the volume.
inline constexpr char kSampleNotesStep[] = R"(
head -c 1M < <(yes "Kelvora sample volume.") >"$work/notes.txt"
ntfscp -f "$volume" "$work/notes.txt" notes.txt >/dev/null
rm -f "$work/notes.txt"
)";

// Makes `work`/disk0.img and the folder `work`/c/Windows (the system volume's
// marker) with the disk tools. `fill` is a bash step that puts the files of C: on
// the formatted volume image "$volume" ("$work" is `work`) before the image is
// copied into the disk. Fails when a tool fails.
Result<> MakeSampleDisk(const std::string& work, const std::string& fill = kSampleNotesStep);

// The members of a machine description for the sample disk in `work`: the
// computer name, the drive, C: on its second partition and the firmware; a caller
// adds the rest (letters after C: in `more_letters`, then `more` members), each
// list starting with a comma when not empty.
std::string SampleMachineJSON(const std::string& work, const std::string& computer_name,
                              const std::string& more_letters, const std::string& more);

// Writes the installation file at `path` (mode 0600): an escrow public key of 32
// bytes `escrow_byte` and a key-wrap material of 32 characters `material`.
Result<> WriteSampleInstallation(const std::string& path, char escrow_byte, char material);

}  // namespace kv::platform::testing
