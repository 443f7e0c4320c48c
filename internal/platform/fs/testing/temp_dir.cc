/*
 * Makes temporary folders for tests and deletes them when their owner is destroyed. Both classes
 * get their folder from MakeUnder and give it up through RemoveTree. SharedDir also avoids a base
 * that other accounts cannot search, widens the folder's mode and keeps the result of a last walk
 * over the path.
 */
#include "internal/platform/fs/testing/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace kv::platform::testing {
namespace {

// A new folder made by mkdtemp under `base`; aborts when it cannot be made.
std::string MakeUnder(const std::string& base) {
  std::string pattern = base + "/kelvora-test-XXXXXX";
  // mkdtemp rewrites the X's in place and needs a writable, terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return buf.data();
}

std::string TempBase() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; a relative one is taken as it stands.
  return base && *base ? base : "/tmp";
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Read-only files and folders left by a test must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Must run before increment, which is what enters a folder: one at 0500 becomes 0700, and its
    // entries can then be removed.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path, ec);
}

}  // namespace

TempDir::TempDir() : path_(MakeUnder(TempBase())) {}

TempDir::~TempDir() { RemoveTree(path_); }

std::string OthersCannotReach(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return "other accounts cannot reach " + path + ": " + ec.message();
  std::filesystem::path folder;
  for (const auto& part : full) {
    // /srv/x/tool is tested as /, /srv, /srv/x and then the file. The first folder without the
    // search bit for others gives the reason, so 0750 fails and 0751 passes.
    folder /= part;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) {
      return "other accounts cannot reach " + path + ": " + folder.string() + " does not exist";
    }
    if (!S_ISDIR(st.st_mode)) break;
    if ((st.st_mode & S_IXOTH) == 0) {
      return "other accounts cannot reach " + path + ": " + folder.string() + " is mode " +
             fmt::format("{:04o}", static_cast<unsigned>(st.st_mode & 07777));
    }
  }
  return "";
}

SharedDir::SharedDir() {
  std::string base = TempBase();
  if (!OthersCannotReach(base).empty()) base = "/tmp";
  path_ = MakeUnder(base);
  if (::chmod(path_.c_str(), 0755) != 0) {
    std::perror("chmod");
    std::abort();
  }
  unreachable_ = OthersCannotReach(path_);
}

SharedDir::~SharedDir() { RemoveTree(path_); }

std::string SharedDir::CopyProgram(const std::string& program) const {
  // Two programs with the same file name share one target, so the later copy replaces the earlier.
  const std::string target = Join(std::filesystem::path(program).filename().string());
  std::error_code ec;
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec || ::chmod(target.c_str(), 0755) != 0) return "";
  return target;
}

}  // namespace kv::platform::testing
