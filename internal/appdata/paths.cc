/*
 * Works out where the data directory and its entries lie and makes sure the directory is fit for
 * use. Resolve turns the environment into a Paths value without touching the disk; Ensure then
 * creates the folders and ends with CheckPrivate, so success covers both.
 */
#include "internal/appdata/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/base/native_file.h"

namespace kv::appdata {
namespace {

// An unset variable and an empty one both give "", which lets Resolve treat them alike.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Without this case "" and "x" would join to the absolute "/x" instead of "x".
  if (dir.empty()) return CleanNativePath(name);
  return CleanNativePath(dir + "/" + name);
}

Paths Resolve() {
  std::string root = Getenv(kDataDirEnv);
  if (root.empty()) {
    std::string program_data = Getenv("ProgramData");
    root = program_data.empty() ? std::string(kDefaultDataDir) : JoinPath(program_data, "Kelvora");
  }
  Paths p;
  p.Root = root;
  p.Logs = JoinPath(root, "logs");
  p.Settings = JoinPath(root, "settings.json");
  p.Secret = JoinPath(root, "secret_default.blob");
  p.MasterKey = JoinPath(root, "master.key");
  p.MachineID = JoinPath(root, "machine_id");
  p.RestorePending = JoinPath(root, "restore_pending");
  p.SchedulerAddr = JoinPath(root, "scheduler.addr");
  p.LastBackupAt = JoinPath(root, "last_backup_at");
  return p;
}

Result<> Paths::Ensure() const { return Ensure(platform::LocalFileSystem()); }

Result<> Paths::Ensure(platform::FileSystem& fs) const {
  KV_TRY(fs.MakeFolders(Logs, 0700));
  // The check comes after the creation so that it also judges a folder that was there before.
  return CheckPrivate();
}

Result<> Paths::CheckPrivate() const {
  struct stat st {};
  if (::stat(Root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // nothing is read from a folder that is not there
    return Error::FromErrno(errno, "data directory " + Root);
  }
  std::string why;
  // The first reason found is the one reported. Only write bits count: 0755 passes, while 0770
  // fails on its group bit.
  if (!S_ISDIR(st.st_mode)) {
    why = "not a folder";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    why = "owned by uid " + std::to_string(st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "writable by other users";
  }
  if (why.empty()) return {};
  return Error(ErrDataDirNotPrivate,
               std::string(ErrDataDirNotPrivate.text) + ": " + Root + ": " + why);
}

}  // namespace kv::appdata
