#include "internal/platform/disk/testing/sample_pc.h"

#include <fcntl.h>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/native_file.h"
#include "internal/platform/proc/testing/run_tool.h"

namespace kv::platform::testing {

Result<> MakeSampleDisk(const std::string& work, const std::string& fill) {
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
  KV_TRY_CTX(RunTool({"bash", "-c", script, "bash", work}), "make the sample disk");
  return {};
}

std::string SampleMachineJSON(const std::string& work, const std::string& computer_name,
                              const std::string& more_letters, const std::string& more) {
  return "{\n  \"computer_name\": \"" + computer_name + "\",\n" +
         "  \"drives\": [{\"path\": \"" + work +
         "/disk0.img\", \"vendor\": \"Kelvora\", \"product\": \"Sample disk\", \"bus\": \"sata\"}],\n" +
         "  \"letters\": [{\"letter\": \"C\", \"root\": \"" + work +
         "/c\", \"disk\": 0, \"partition\": 2, \"label\": \"Windows\", \"file_system\": \"NTFS\"}" +
         more_letters + "],\n  \"firmware\": {\"type\": \"uefi\"}" + more + "\n}\n";
}

Result<> WriteSampleInstallation(const std::string& path, char escrow_byte, char material) {
  const std::string text = R"({"EscrowPublicKey": ")" +
                           Base64Encode(AsBytes(std::string(32, escrow_byte))) +
                           R"(", "RepositoryKeyWrapMaterial": ")" + std::string(32, material) +
                           "\"}";
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  KV_TRY(WriteAll(fd.get(), AsBytes(text), path));
  return fd.Close();
}

}  // namespace kv::platform::testing
