#include "internal/identity/identity.h"

#include "internal/appdata/files.h"
#include "internal/base/uuid.h"

namespace kv::identity {
namespace {

Result<std::string> Validate(std::string text) {
  KV_TRY(ParseUuid(text));
  return text;
}

}  // namespace

Result<std::string> Ensure(const std::string& path) {
  return Ensure(path, platform::LocalFileSystem());
}

Result<std::string> Ensure(const std::string& path, platform::FileSystem& fs,
                           RandomSource& random) {
  auto text = appdata::ReadTrimmed(path, fs);
  if (text) return Validate(std::move(*text));
  if (!IsNotFound(text.error())) return text.error();
  // A plain replacing write would let concurrent first runs each keep an ID of their
  // own while only the last one stays on disk; publishing without replacing makes
  // the losers read the winner's file instead.
  KV_ASSIGN_OR_RETURN(std::string id, NewUuidString(random));
  const std::string content = id + "\n";
  auto created = appdata::AtomicCreate(path, AsBytes(content), 0600, fs);
  if (created) return id;
  if (!IsExist(created.error())) return created.error();
  KV_ASSIGN_OR_RETURN(std::string winner, appdata::ReadTrimmed(path, fs));
  return Validate(std::move(winner));
}

ResetResult Reset(const std::string& path) { return Reset(path, platform::LocalFileSystem()); }

ResetResult Reset(const std::string& path, platform::FileSystem& fs, RandomSource& random) {
  auto id = NewUuidString(random);
  if (!id) return ResetResult{"", id.error()};
  const std::string content = *id + "\n";
  return ResetResult{*id, appdata::AtomicWrite(path, AsBytes(content), 0600, fs)};
}

}  // namespace kv::identity
