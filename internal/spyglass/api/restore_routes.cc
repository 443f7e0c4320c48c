// POST /api/restore/preflight, /api/copy, /api/image/restore/preflight and
// /api/image/copy.

#include "internal/spyglass/api/restore_routes.h"

#include <malloc.h>

#include <functional>

#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/repocrypto/slot.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/restore_export.h"
#include "internal/spyglass/api/restore_volume.h"
#include "internal/spyglass/api/unlock.h"
#include "internal/winpath/path.h"

namespace kv::spyglass::api {

namespace {

constexpr char kMachineDenied[] = "machine access denied";

// The body of the four routes; `Image` stays empty for catalog restores, `Paths`
// and `Full` for image restores.
struct copyRequest {
  std::string Machine;
  std::string Generation;
  std::string Image;
  std::string Path;
  std::string Destination;
  std::string Password;
  std::string RestoreToken;
  std::vector<std::string> Paths;
  bool Full = false;
  std::string Conflict;
  bool Exact = false;

  ~copyRequest() { Wipe(Password); }
};

Result<> readRequest(const JsonValue& body, bool image, copyRequest& r) {
  KV_TRY(ReadField(body, "Machine", r.Machine));
  KV_TRY(ReadField(body, "Generation", r.Generation));
  if (image) KV_TRY(ReadField(body, "Image", r.Image));
  KV_TRY(ReadField(body, "Path", r.Path));
  KV_TRY(ReadField(body, "Destination", r.Destination));
  KV_TRY(ReadField(body, "password", r.Password));
  KV_TRY(ReadField(body, "restore_token", r.RestoreToken));
  KV_TRY(ReadField(body, "conflict", r.Conflict));
  KV_TRY(ReadField(body, "exact", r.Exact));
  if (image) return {};
  KV_TRY(ReadField(body, "Full", r.Full));
  if (const JsonValue* paths = body.Find("paths"); paths && !paths->is_null()) {
    if (!paths->is_array()) return Error("paths: json: cannot unmarshal into a list of texts");
    for (const auto& p : paths->items()) {
      auto text = p.AsString();
      if (!text) return text.error().Wrap("paths");
      r.Paths.push_back(*text);
    }
  }
  return {};
}

// Decodes the body (400 on failure) and checks the machine (403).
bool readAdmitted(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w, bool image,
                  copyRequest& r) {
  auto body = decode(req);
  if (!body) {
    errOut(w, 400, body.error().message());
    return false;
  }
  JsonWipeGuard wipe(*body);
  if (auto read = readRequest(*body, image, r); !read) {
    errOut(w, 400, read.error().message());
    return false;
  }
  if (r.Machine.empty() || !authorizedMachine(host, r.Machine)) {
    errOut(w, 403, kMachineDenied);
    return false;
  }
  return true;
}

// The request bound to the session that made it, without its password and token.
std::string fingerprint(HostState& host, const copyRequest& r, bool image) {
  OrderedJson req = OrderedJson::object();
  req["Machine"] = r.Machine;
  req["Generation"] = r.Generation;
  if (image) req["Image"] = r.Image;
  req["Path"] = r.Path;
  req["Destination"] = r.Destination;
  if (!image) {
    OrderedJson paths = OrderedJson::array();
    for (const auto& p : r.Paths) paths.push_back(p);
    req["paths"] = std::move(paths);
    req["Full"] = r.Full;
  }
  req["conflict"] = r.Conflict;
  req["exact"] = r.Exact;
  OrderedJson fp = OrderedJson::object();
  {
    std::shared_lock lock(host.mu);
    fp["Session"] = host.token;
  }
  fp["Req"] = std::move(req);
  return JsonCompact(fp);
}

// A backup made without a password opens on another PC only with its recovery
// password; otherwise the machine is unlocked with `password`. Holds mu
// exclusively throughout.
Result<> authorizeRestore(HostState& host, const std::string& machine,
                          const std::string& password) {
  std::lock_guard lock(host.mu);
  if (auto slot = repocrypto::Load(host.reader.Root, machine); slot && !slot->RequiresPassword() &&
                                                               machine != host.machine &&
                                                               !isRecoveryPassword(password)) {
    return Error(ErrPasswordlessOtherPC);
  }
  return applyUnlockedKeys(host, machine, password);
}

bool authorizeOrFail(HostState& host, const copyRequest& r, httpx::ResponseWriter& w) {
  auto ok = authorizeRestore(host, r.Machine, r.Password);
  if (ok) return true;
  errOut(w, Is(ok.error(), ErrPasswordlessOtherPC) ? 403 : 401, ok.error().message());
  return false;
}

bool absoluteDestination(const std::string& destination) {
  const std::string_view trimmed = TrimSpace(destination);
  return !trimmed.empty() && winpath::IsAbs(trimmed);
}

// Checks the conflict mode of the request (400).
bool conflictOrFail(const copyRequest& r, httpx::ResponseWriter& w) {
  auto ok = normalizeConflict(r.Conflict);
  if (ok) return true;
  errOut(w, 400, ok.error().message());
  return false;
}

// Spends the restore token of an admitted copy request, which must have been
// issued for this very request, whose fingerprint is `fp` (401), and checks its
// conflict mode (400).
bool spendToken(HostState& host, httpx::ResponseWriter& w, const copyRequest& r,
                const std::string& fp) {
  auto ok = host.restore_tokens.consumeAuthorization(r.RestoreToken, fp);
  if (!ok) {
    errOut(w, 401, ok.error().message());
    return false;
  }
  return conflictOrFail(r, w);
}

// Decodes and admits a copy request and spends its restore token.
bool admitCopy(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w, bool image,
               copyRequest& r) {
  return readAdmitted(host, req, w, image, r) &&
         spendToken(host, w, r, fingerprint(host, r, image));
}

// Issues a restore token bound to `fp` and answers with the preflight summary of
// `plan`; `before_reply`, when given, gets the token once the summary is built and
// before it is sent.
void issueAndReply(HostState& host, httpx::ResponseWriter& w, const transfer::Plan& plan,
                   const std::string& fp,
                   const std::function<void(const std::string&)>& before_reply = {}) {
  auto token = host.restore_tokens.issueAuthorization(fp);
  if (!token) {
    errOut(w, 500, token.error().message());
    return;
  }
  const OrderedJson reply = stagedPreflight(plan, *token);
  if (before_reply) before_reply(*token);
  Wipe(*token);
  jsonOut(w, reply);
}

// The opened volume and the plan of an image request, or the reply already sent;
// the image's catalog row goes to `row` when given.
std::optional<ImageSelection> selectImage(const repository::Reader& reader, const copyRequest& r,
                                          httpx::ResponseWriter& w, bool check_exact,
                                          repository::FileEntry* row = nullptr) {
  auto volume = restoreVolume(reader, r.Machine, r.Generation, r.Image, row);
  if (!volume) {
    errOut(w, 415, volume.error().message());
    return std::nullopt;
  }
  auto path = cleanImagePath(r.Path);
  if (!path) {
    errOut(w, 400, path.error().message());
    return std::nullopt;
  }
  auto items = resolveImageItems(**volume, *path);
  if (!items) {
    errOut(w, 404, items.error().message());
    return std::nullopt;
  }
  if (check_exact && r.Exact && (items->size() != 1 || (*items)[0].is_dir)) {
    errOut(w, 400, "exact restore requires a single file");
    return std::nullopt;
  }
  auto plan = imageRestorePlan(*items, *path, r.Exact);
  if (!plan) {
    errOut(w, 400, plan.error().message());
    return std::nullopt;
  }
  return ImageSelection{std::move(*volume), std::move(*items), std::move(*plan)};
}

}  // namespace

void restorePreflight(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  copyRequest r;
  if (!readAdmitted(host, req, w, false, r) || !authorizeOrFail(host, r, w)) return;
  const std::vector<std::string> paths = restorePathList(r.Path, r.Paths);
  bool bad = paths.empty() || !absoluteDestination(r.Destination);
  auto unusable = [](const std::string& p) {
    return winpath::IsAbs(TrimSpace(p)) || cleanRel(p).empty();
  };
  for (const auto& p : r.Paths) bad = bad || unusable(p);
  if (!TrimSpace(r.Path).empty()) bad = bad || unusable(r.Path);
  if (bad) {
    errOut(w, 400, "invalid path");
    return;
  }
  if (!conflictOrFail(r, w)) return;
  ReaderSnapshot snap(host);
  auto rows = snap.reader.ListFiles(r.Machine, r.Generation);
  if (!rows) {
    errOut(w, 404, rows.error().message());
    return;
  }
  const auto picks = collectRestorePicks(*rows, paths);
  if (picks.empty()) {
    errOut(w, 404, "file does not exist");
    return;
  }
  auto plan = catalogRestorePlan(picks, r.Exact);
  if (!plan) {
    errOut(w, 400, plan.error().message());
    return;
  }
  issueAndReply(host, w, *plan, fingerprint(host, r, false));
}

void copy(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  copyRequest r;
  if (!admitCopy(host, req, w, false, r)) return;
  StreamContext context(req.stop, host.restore_stop.get_token());
  const std::vector<std::string> paths = restorePathList(r.Path, r.Paths);
  if (paths.empty()) {
    errOut(w, 400, "invalid path");
    return;
  }
  ReaderSnapshot snap(host);
  auto rows = snap.reader.Files(r.Machine, r.Generation);
  if (!rows) {
    errOut(w, 404, rows.error().message());
    return;
  }
  const auto picks = collectRestorePicks(*rows, paths);
  auto plan = catalogRestorePlan(picks, r.Exact);
  if (!plan) {
    errOut(w, 400, plan.error().message());
    return;
  }
  (void)streamRestore(w, context.token(), *plan,
                      catalogStage(snap.reader, picks, r.Full, context.token()));
}

void imageRestorePreflight(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  copyRequest r;
  if (!readAdmitted(host, req, w, true, r) || !authorizeOrFail(host, r, w)) return;
  if (!absoluteDestination(r.Destination)) {
    errOut(w, 400, "destination must be absolute");
    return;
  }
  if (!conflictOrFail(r, w)) return;
  // This preflight's selection replaces the kept one, which goes first, so that no
  // two wait side by side; an earlier token still copies, opening the image again.
  host.kept_image.Drop();
  // Read before the reader: a repository detached or changed from here on keeps
  // what this preflight opens from being kept.
  const std::uint64_t epoch = host.kept_image.epoch();
  ReaderSnapshot snap(host);
  {
    SelectionOrigin origin;
    auto selected = selectImage(snap.reader, r, w, true, &origin.image);
    if (!selected) return;
    // Its decoded chunks go before the reply is built; the places of the listed
    // files stay for the copy.
    selected->volume->DropCaches();
    const std::string fp = fingerprint(host, r, true);
    // Kept before the reply goes, so that the copy it leads to finds it.
    issueAndReply(host, w, selected->plan, fp, [&](const std::string& token) {
      origin.token = token;
      origin.fingerprint = fp;
      origin.root = snap.reader.Root;
      origin.session = snap.session;
      host.kept_image.Keep(std::move(origin), std::move(*selected), epoch);
    });
  }
  // The listing and its reply were many small pieces: give their pages back.
  ::malloc_trim(0);
}

void imageCopy(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  copyRequest r;
  if (!readAdmitted(host, req, w, true, r)) return;
  ReaderSnapshot snap(host);
  // The selection its preflight kept goes with the token, used or not, before any
  // answer leaves.
  const std::string fp = fingerprint(host, r, true);
  auto kept = host.kept_image.Take(r.RestoreToken, fp, snap.reader.Root, snap.session);
  if (!spendToken(host, w, r, fp)) return;
  StreamContext context(req.stop, host.restore_stop.get_token());
  std::optional<ImageSelection> selected;
  if (kept) {
    // Still the image the preflight opened: its row is unchanged.
    auto row = snap.reader.File(r.Machine, r.Generation, r.Image);
    if (row && *row == kept->first.image) selected = std::move(kept->second);
    kept.reset();
  }
  if (!selected) {
    selected = selectImage(snap.reader, r, w, false);
    if (!selected) return;
  }
  ::malloc_trim(0);  // what the listing left behind, before the files are read
  (void)streamRestore(w, context.token(), selected->plan,
                      imageStage(*selected->volume, selected->items, context.token()));
  // The volume, its listing and the read buffers go back when the restore ends,
  // not at the next one (a kept listing was made by the preflight, and its pages
  // stayed resident after the copy).
  selected.reset();
  ::malloc_trim(0);
}

}  // namespace kv::spyglass::api
