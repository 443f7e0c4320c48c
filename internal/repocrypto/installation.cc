/*
 * Loads the installation's two settings from a JSON file, after checking who owns the file and who
 * may write to it. Key material is wiped from the buffers used on the way.
 */
#include "internal/repocrypto/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/base/wipe.h"
#include "internal/platform/core/machine.h"

namespace kv::repocrypto {

InstallationSettings::~InstallationSettings() { Wipe(RepositoryKeyWrapMaterial); }

std::string InstallationSettingsPath() {
  auto machine = platform::CurrentMachine();
  return machine ? (*machine)->installation_file : std::string(kInstallationSettingsPath);
}

Result<InstallationSettings> LoadInstallationSettings() {
  return LoadInstallationSettings(InstallationSettingsPath());
}

Result<InstallationSettings> LoadInstallationSettings(const std::string& path) {
  InstallationSettings settings;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Just a missing file means empty settings; other failures, such as a denied folder, are
    // reported.
    if (errno == ENOENT) return settings;
    return Error::FromErrno(errno, "installation settings " + path);
  }
  // stat follows symbolic links, so type, owner and mode are those of the target. Mode 0644
  // passes, 0664 does not.
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error("installation settings " + path + " must be writable by its owner only");
  }
  KV_ASSIGN_OR_RETURN(Bytes data, ReadWholeFile(path));
  auto parsed = ParseJson(AsString(data));
  // Wiped before the result is examined, so a parse error does not skip it.
  Wipe(data);
  if (!parsed) return parsed.error().Wrap("installation settings " + path);
  // Wipes the parsed tree on each return below.
  JsonWipeGuard wipe_tree(*parsed);
  if (!parsed->is_object()) return Error("installation settings " + path + ": not a JSON object");
  KV_TRY_CTX(ReadField(*parsed, "EscrowPublicKey", settings.EscrowPublicKey),
             "installation settings " + path);
  KV_TRY_CTX(ReadField(*parsed, "RepositoryKeyWrapMaterial", settings.RepositoryKeyWrapMaterial),
             "installation settings " + path);
  if (!settings.RepositoryKeyWrapMaterial.empty() &&
      settings.RepositoryKeyWrapMaterial.size() != 32) {
    return Error("installation setting RepositoryKeyWrapMaterial must be 32 bytes");
  }
  return settings;
}

}  // namespace kv::repocrypto
