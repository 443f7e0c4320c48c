/*
 * Prepares the sample PC's inputs: a disk image made by a generated bash script, a JSON machine
 * description that points into the same work folder, and an installation file. MakeSampleDisk and
 * SampleMachineJSON must get the same `work` for the paths to agree.
 */
#include "internal/platform/disk/testing/sample_pc.h"

#include <fcntl.h>

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/native_file.h"
#include "internal/platform/proc/testing/run_tool.h"

namespace kv::platform::testing {
namespace internal {
// scripts/lib/sample_disk.sh, embedded when the helpers are built.
extern const std::string_view kSampleDiskScript;
}  // namespace internal

Result<> MakeSampleDisk(const std::string& work, const std::string& fill) {
  // The ":" keeps the function body valid when `fill` is empty, as bash rejects an empty one. "set
  // -e" stops the script at a failing step.
  const std::string script = "set -e\n" + std::string(internal::kSampleDiskScript) +
                             "\nsample_fill() {\n:\n" + fill + "\n}\n" +
                             "sample_disk_image \"$1\" sample_fill\nmkdir -p \"$1/c/Windows\"\n";
  // The second "bash" becomes $0 and `work` becomes $1, so the path needs no quoting inside the
  // script.
  KV_TRY_CTX(RunTool({"bash", "-c", script, "bash", work}), "make the sample disk");
  return {};
}

std::string SampleMachineJSON(const std::string& work, const std::string& computer_name,
                              const std::string& more_letters, const std::string& more) {
  // Arguments are inserted without escaping, so they must already be valid inside JSON.
  return "{\n  \"computer_name\": \"" + computer_name + "\",\n" + "  \"drives\": [{\"path\": \"" +
         work +
         "/disk0.img\", \"vendor\": \"Kelvora\", \"product\": \"Sample disk\", \"bus\": "
         "\"sata\"}],\n" +
         "  \"letters\": [{\"letter\": \"C\", \"root\": \"" + work +
         "/c\", \"disk\": 0, \"partition\": 2, \"label\": \"Windows\", \"file_system\": \"NTFS\"}" +
         more_letters + "],\n  \"firmware\": {\"type\": \"uefi\"}" + more + "\n}\n";
}

Result<> WriteSampleInstallation(const std::string& path, char escrow_byte, char material) {
  const std::string text =
      R"({"EscrowPublicKey": ")" + Base64Encode(AsBytes(std::string(32, escrow_byte))) +
      R"(", "RepositoryKeyWrapMaterial": ")" + std::string(32, material) + "\"}";
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  KV_TRY(WriteAll(fd.get(), AsBytes(text), path));
  // Returning the result of Close lets an error reported only at closing reach the caller.
  return fd.Close();
}

}  // namespace kv::platform::testing
