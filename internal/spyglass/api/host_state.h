#pragma once

// The record of one host, shared by the route files of the package. Not exported.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/appdata/paths.h"
#include "internal/base/wipe.h"
#include "internal/exploreraccess/access.h"
#include "internal/repository/catalog_rows.h"
#include "internal/repository/reader.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/images.h"
#include "internal/spyglass/api/jobs.h"
#include "internal/spyglass/api/restore_selection.h"
#include "internal/spyglass/api/restore_tokens.h"
#include "internal/spyglass/api/server.h"

namespace kv::spyglass::api {

// The one-entry catalog cache: every row of one generation, without chunks. Built
// once and replaced whole.
struct CatalogCache {
  std::string machine;
  std::string generation;
  std::vector<repository::FileEntry> files;
};

struct HostState {
  HostOptions options;
  appdata::Paths paths;
  // This PC's machine ID; written once by New.
  std::string machine;
  // Ends every restore stream of the host when the host closes.
  std::stop_source restore_stop;

  mutable std::shared_mutex mu;
  // Guarded by mu.
  std::string root;
  std::string token;
  std::string unlocked_machine;
  exploreraccess::Connection access;
  repository::Reader reader;
  std::function<void()> smb_disconnect;
  bool closed = false;

  // The restore tokens, the confirmation tokens and the jobs of this host; each is
  // thread-safe on its own.
  RestoreAuthorizations restore_tokens{[] { return randomToken(); }};
  AdminConfirmations confirmations{[] { return randomToken(); }};
  JobRegistry jobs{[] { return randomToken(); }};
  // Held for the whole of a garbage collection or a deletion.
  std::mutex maintenance_mu;
  // Cancels the running jobs when restore_stop is requested (the host closes).
  // Declared after jobs and restore_stop, so it goes before either.
  std::stop_callback<std::function<void()>> cancel_jobs{
      restore_stop.get_token(), std::function<void()>([this] { jobs.CancelAll(); })};

  std::mutex catalog_mu;
  // Guarded by catalog_mu.
  std::shared_ptr<const CatalogCache> catalog;

  std::shared_ptr<ImageBrowser> images;

  // The image selection a restore preflight keeps for its copy; dropped with the
  // browse caches.
  KeptSelections kept_image;

  ~HostState() {
    WipeReaderKeysLocked();
    Wipe(token);
  }

  // Zeroes and empties the reader's two keys; the caller holds mu exclusively.
  void WipeReaderKeysLocked() {
    Wipe(reader.ObjectKey);
    reader.ObjectKey.clear();
    Wipe(reader.MetadataKey);
    reader.MetadataKey.clear();
  }
  // Replaces the session token, wiping the old one; the caller holds mu exclusively.
  void SetTokenLocked(std::string fresh) {
    Wipe(token);
    token = std::move(fresh);
  }
};

// A copy of the host's reader, unlocked machine and session token taken under the
// read lock of mu, whose keys and token are wiped when it goes.
struct ReaderSnapshot {
  repository::Reader reader;
  std::string unlocked_machine;
  std::string session;

  explicit ReaderSnapshot(const HostState& host) {
    std::shared_lock lock(host.mu);
    reader = host.reader;
    unlocked_machine = host.unlocked_machine;
    session = host.token;
  }
  ~ReaderSnapshot() {
    Wipe(reader.ObjectKey);
    Wipe(reader.MetadataKey);
    Wipe(session);
  }
  ReaderSnapshot(const ReaderSnapshot&) = delete;
  ReaderSnapshot& operator=(const ReaderSnapshot&) = delete;
};

// Forgets the catalog cache, then closes the cached browse volume and the kept
// image selection. Never called with mu held.
void invalidateBrowseCaches(HostState& host);

// May this session use `machine_id`: a plain path element, and the connection
// reaches it (ModeAdmin, this PC's own machine), or something is attached and the
// machine's key slot needs a password or it has a recovery slot. Takes the read
// lock of mu for the whole check.
bool authorizedMachine(const HostState& host, const std::string& machine_id);

// The service's destination may be attached by this session: the session is
// privileged, or `path` (trimmed) equals the service's destination (trimmed).
bool mayAttachPath(const HostState& host, const std::string& path);

}  // namespace kv::spyglass::api
