/*
 * Sets up a folder that other accounts can enter and copies programs into it. The constructor
 * picks a base, lets everyone read and search the new folder, and then records why it may still be
 * out of reach. That last walk also covers /tmp, since the fallback is taken unchecked.
 */
#include "internal/platform/fs/testing/shared_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/base/testing/temp_dir.h"

namespace kv::platform::testing {
namespace {

// The base of a shared folder: $TMPDIR when other accounts reach it, else /tmp.
std::string SharedBase() {
  const std::string base = kv::testing::TempDir::DefaultBase();
  return OthersCannotReach(base).empty() ? base : "/tmp";
}

}  // namespace

std::string OthersCannotReach(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return "other accounts cannot reach " + path + ": " + ec.message();
  std::filesystem::path folder;
  for (const auto& part : full) {
    folder /= part;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      return "other accounts cannot reach " + path + ": " + folder.string() + " does not exist";
    }
    // A non-folder ends the walk without a look at its own mode; only the folders above it count.
    if (!S_ISDIR(st.st_mode)) break;
    if ((st.st_mode & S_IXOTH) == 0) {
      return "other accounts cannot reach " + path + ": " + folder.string() + " is mode " +
             fmt::format("{:04o}", static_cast<unsigned>(st.st_mode & 07777));
    }
  }
  return "";
}

SharedDir::SharedDir() : dir_(SharedBase()) {
  if (::chmod(path().c_str(), 0755) != 0) {
    std::perror("chmod");
    std::abort();
  }
  // Must follow the chmod: a folder still at 0700 would be reported as unreachable.
  unreachable_ = OthersCannotReach(path());
}

std::string SharedDir::CopyProgram(const std::string& program) const {
  const std::string target = Join(std::filesystem::path(program).filename().string());
  std::error_code ec;
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing,
                             ec);
  // copy_file carries over the source's mode, so a 0700 program needs the chmod before others can
  // run it.
  if (ec || ::chmod(target.c_str(), 0755) != 0) return "";
  return target;
}

}  // namespace kv::platform::testing
