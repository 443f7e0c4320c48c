#include "internal/repository/info.h"

#include <fcntl.h>

#include "internal/base/beneath.h"
#include "internal/base/wipe.h"

#include "internal/base/json_record.h"
#include "internal/base/native_file.h"
#include "internal/base/uuid.h"
#include "internal/repository/tree.h"

namespace kv::repository {

namespace {

// An empty "created_at" is an error, not a zero time.
Result<> ReadCreatedAt(const JsonValue& v, Info& info) {
  if (v.is_null()) return {};
  KV_ASSIGN_OR_RETURN(std::string created, v.AsString());
  auto at = ParseRFC3339(created);
  // The parser's text quotes the value: the file's content stays out of errors.
  if (!at) return Error("invalid RFC 3339 time");
  info.CreatedAt = *at;
  return {};
}

// Written in this order; "created_at" is read last.
const json::Record<Info>& InfoRecord() {
  using json::Member;
  static const json::Record<Info> record(
      {
          Member("repository_id", &Info::RepositoryID),
          Member("format_version", &Info::FormatVersion),
          json::WriteOnly(Member("created_at", &Info::CreatedAt)),
          Member("write_mode", &Info::WriteMode),
          json::Custom<Info>("created_at", nullptr, ReadCreatedAt),
      },
      {.not_object = "not a JSON object", .null_keeps = true});
  return record;
}

}  // namespace

std::string EncodeInfo(const Info& info) { return JsonIndent(InfoRecord().Encode(info)); }

Result<Info> DecodeInfo(std::string_view text) {
  Info info;
  KV_TRY_CTX(InfoRecord().Parse(text, info), "decode repository info");
  return info;
}

Result<Bytes> readInfoFile(const std::string& path) {
  // The root is the caller's; repository.json itself is never read through a link
  // (a link there could hand another file's content to whoever asked).
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFileBeneath(ParentDir(path), kInfoFile, O_RDONLY));
  Bytes data;
  auto read = ReadToEnd(fd.get(), data, path);
  if (!read) {
    Wipe(data);
    return read.error();
  }
  return data;
}

Result<> validateInfo(const Info& info) {
  if (info.FormatVersion != kFormatVersion) return Error(ErrUnsupportedFormat);
  if (!ParseUuid(info.RepositoryID)) return Error(ErrInvalidRepositoryID);
  if (info.WriteMode != kWriteModeMutable && info.WriteMode != kWriteModeAppendOnly) {
    return Error(ErrInvalidRepositoryWriteMode);
  }
  return {};
}

Result<Info> LoadInfo(const std::string& root) {
  KV_ASSIGN_OR_RETURN(Bytes data, readInfoFile(InfoPath(root)));
  KV_ASSIGN_OR_RETURN(Info info, DecodeInfo(AsString(data)));
  KV_TRY(validateInfo(info));
  return info;
}

}  // namespace kv::repository
