#include "internal/repository/info.h"

#include <fcntl.h>

#include "internal/base/beneath.h"
#include "internal/base/wipe.h"

#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/base/uuid.h"
#include "internal/repository/tree.h"

namespace kv::repository {

std::string EncodeInfo(const Info& info) {
  OrderedJson j = OrderedJson::object();
  j["repository_id"] = info.RepositoryID;
  j["format_version"] = info.FormatVersion;
  j["created_at"] = FormatRFC3339Nano(info.CreatedAt);
  j["write_mode"] = info.WriteMode;
  return JsonIndent(j);
}

Result<Info> DecodeInfo(std::string_view text) {
  KV_ASSIGN_OR_RETURN(JsonValue v, ParseJson(text), "decode repository info");
  Info info;
  if (v.is_null()) return info;
  if (!v.is_object()) return Error("decode repository info: not a JSON object");
  KV_TRY_CTX(ReadField(v, "repository_id", info.RepositoryID), "decode repository info");
  KV_TRY_CTX(ReadField(v, "format_version", info.FormatVersion), "decode repository info");
  KV_TRY_CTX(ReadField(v, "write_mode", info.WriteMode), "decode repository info");
  std::string created;
  KV_TRY_CTX(ReadField(v, "created_at", created), "decode repository info");
  if (const JsonValue* c = v.Find("created_at"); c && !c->is_null()) {
    auto at = ParseRFC3339(created);
    // The parser's text quotes the value: the file's content stays out of errors.
    if (!at) return Error("decode repository info: created_at: invalid RFC 3339 time");
    info.CreatedAt = *at;
  }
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
