// The server side of shared folders: libsmbclient sessions for the shares that
// the FUSE client mounted, and the local equivalents elsewhere.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <libsmbclient.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

#include "internal/base/native_file.h"
#include "internal/base/wipe.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/file_lock.h"
#include "internal/platform/smb/shared_file.h"

namespace kv::platform {
namespace {

// The libsmbclient calls used here. The library is loaded when a session first
// needs it: with the hundred or so libraries it brings it would cost every
// program some 40 ms at start, and most runs never talk to a server.
struct SmbClient {
  // Each pointer takes its type from the header's declaration through decltype, which needs no
  // link against the library.
  decltype(&smbc_new_context) new_context;
  decltype(&smbc_free_context) free_context;
  decltype(&smbc_init_context) init_context;
  decltype(&smbc_getOptionUserData) get_user_data;
  decltype(&smbc_setOptionUserData) set_user_data;
  decltype(&smbc_setFunctionAuthDataWithContext) set_auth;
  decltype(&smbc_setOptionUseKerberos) set_use_kerberos;
  decltype(&smbc_setOptionFallbackAfterKerberos) set_fallback_after_kerberos;
  decltype(&smbc_setOptionNoAutoAnonymousLogin) set_no_auto_anonymous_login;
  decltype(&smbc_setTimeout) set_timeout;
  decltype(&smbc_setPort) set_port;
  decltype(&smbc_setOptionOpenShareMode) set_share_mode;
  // From here on the entries are getters: each returns the function that a context uses for the
  // operation. A call therefore has two steps, as in open(ctx)(ctx, url, flags, mode).
  decltype(&smbc_getFunctionOpen) open;
  decltype(&smbc_getFunctionRead) read;
  decltype(&smbc_getFunctionWrite) write;
  decltype(&smbc_getFunctionClose) close;
  decltype(&smbc_getFunctionUnlink) unlink;
  decltype(&smbc_getFunctionStat) stat;
};

// The library's calls, or null when it cannot be loaded (the share is then
// unreachable, as a server that does not answer).
const SmbClient* Client() {
  // The initializer runs once, even with several threads arriving together, and its result is kept
  // for the life of the process. A failed load is thus remembered too: later sessions get null
  // without another attempt.
  static const SmbClient* const client = []() -> const SmbClient* {
    // RTLD_NOW makes unresolved function symbols fail here, where null can be returned, instead of
    // at a later call. RTLD_LOCAL keeps the library's symbols out of the lookup of libraries
    // loaded afterwards.
    void* library = ::dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static SmbClient calls;
    bool found = true;
    auto bind = [&](auto& call, const char* name) {
      void* symbol = ::dlsym(library, name);
      // One missing symbol is enough to turn the whole result into null, so callers never have to
      // test a single entry. A new field in SmbClient needs its own bind line below, or it stays
      // null while found is still true.
      found = found && symbol != nullptr;
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(symbol);
    };
    bind(calls.new_context, "smbc_new_context");
    bind(calls.free_context, "smbc_free_context");
    bind(calls.init_context, "smbc_init_context");
    bind(calls.get_user_data, "smbc_getOptionUserData");
    bind(calls.set_user_data, "smbc_setOptionUserData");
    bind(calls.set_auth, "smbc_setFunctionAuthDataWithContext");
    bind(calls.set_use_kerberos, "smbc_setOptionUseKerberos");
    bind(calls.set_fallback_after_kerberos, "smbc_setOptionFallbackAfterKerberos");
    bind(calls.set_no_auto_anonymous_login, "smbc_setOptionNoAutoAnonymousLogin");
    bind(calls.set_timeout, "smbc_setTimeout");
    bind(calls.set_port, "smbc_setPort");
    bind(calls.set_share_mode, "smbc_setOptionOpenShareMode");
    bind(calls.open, "smbc_getFunctionOpen");
    bind(calls.read, "smbc_getFunctionRead");
    bind(calls.write, "smbc_getFunctionWrite");
    bind(calls.close, "smbc_getFunctionClose");
    bind(calls.unlink, "smbc_getFunctionUnlink");
    bind(calls.stat, "smbc_getFunctionStat");
    return found ? &calls : nullptr;
  }();
  return client;
}

// The calls of a library already loaded: a session that has a context.
const SmbClient& Loaded() { return *Client(); }

// libsmbclient keeps process-wide state (its configuration) behind every
// context, so all calls into it, on any session, hold this one lock.
std::mutex& LibraryLock() {
  static std::mutex mu;
  return mu;
}

// One share's server session.
struct Session {
  ServerShare share;
  // A reference to the one library mutex, not a mutex per session. A slow server therefore holds
  // up the calls of other sessions as well, and locking the mu of two sessions in one thread would
  // deadlock.
  std::mutex& mu = LibraryLock();
  SMBCCTX* ctx = nullptr;  // Guarded by mu; made on first use.

  ~Session() {
    std::lock_guard lock(mu);
    // A context exists only if the library was loaded, so Loaded() is valid here. The 1 asks for a
    // forced shutdown, which also closes files and connections still open on the context.
    if (ctx != nullptr) Loaded().free_context(ctx, 1);
  }
};

// May be held while LibraryLock is taken, since replacing a registry entry can destroy a session.
// The reverse order must not occur: Find releases this mutex before its callers lock session->mu.
std::mutex registry_mu;
// Guarded by registry_mu: the sessions by their native folder.
std::map<std::string, std::shared_ptr<Session>>& Registry() {
  // Allocated once and never deleted, so lookups made while static objects are being destroyed
  // still find a live map.
  static auto* registry = new std::map<std::string, std::shared_ptr<Session>>();
  return *registry;
}

// Copies as much of `text` as fits and always terminates it: with size 4, "abcdef" becomes "abc"
// and a zero byte. A size of 0 must return first, as size - 1 would turn into a huge unsigned
// limit and the terminator would have no room.
void CopyText(char* out, int size, ByteView text) {
  if (size <= 0) return;
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The library calls this back when it needs credentials, from inside an operation whose caller
// already holds the session's mu. It must not lock that mutex again. The server and share names
// are ignored because the context belongs to a single session, found through the user data set in
// ContextOf.
void Authenticate(SMBCCTX* ctx, const char*, const char*, char* workgroup, int workgroup_len,
                  char* user, int user_len, char* password, int password_len) {
  auto* session = static_cast<Session*>(Loaded().get_user_data(ctx));
  if (session == nullptr) return;
  CopyText(workgroup, workgroup_len, AsBytes(session->share.domain));
  CopyText(user, user_len, AsBytes(session->share.user));
  CopyText(password, password_len, session->share.password.view());
}

// The session's context, made on first use. Requires session.mu.
SMBCCTX* ContextOf(Session& session) {
  // A context is reused for all later operations of the session. After a failure ctx stays null,
  // so the next operation tries again from the start.
  if (session.ctx != nullptr) return session.ctx;
  const SmbClient* client = Client();
  if (client == nullptr) return nullptr;
  SMBCCTX* ctx = client->new_context();
  if (ctx == nullptr) return nullptr;
  // The context keeps a plain pointer to the session, so the Session must stay at its address
  // while the context lives; it is held by shared_ptr and frees the context in its destructor.
  client->set_user_data(ctx, &session);
  client->set_auth(ctx, Authenticate);
  client->set_use_kerberos(ctx, false);
  client->set_fallback_after_kerberos(ctx, true);
  // With a user name given, a rejected login must fail instead of quietly continuing as an
  // anonymous one. Without a name the anonymous login stays allowed, which a guest session needs.
  client->set_no_auto_anonymous_login(ctx, !session.share.user.empty());
  client->set_timeout(ctx, session.share.timeout_ms);
  if (session.share.port != 0) client->set_port(ctx, session.share.port);
  if (client->init_context(ctx) == nullptr) {
    // Initialization failed, so the context is freed without the forced shutdown and is not stored
    // in the session.
    client->free_context(ctx, 0);
    return nullptr;
  }
  session.ctx = ctx;
  return ctx;
}

// The session whose folder holds `path`, and the rest of the path below it.
std::shared_ptr<Session> Find(const std::string& path, std::string& rest) {
  std::lock_guard lock(registry_mu);
  for (const auto& [mount, session] : Registry()) {
    if (path == mount) {
      rest.clear();
      return session;
    }
    // The slash test keeps sibling names apart: for the mount "/mnt/a", the path "/mnt/a/x" gives
    // the rest "x", while "/mnt/ab" does not match.
    if (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
        path[mount.size()] == '/') {
      rest = path.substr(mount.size() + 1);
      return session;
    }
  }
  return nullptr;
}

// Percent-encodes every byte of a path component that is not unreserved in a URL.
std::string Encode(const std::string& rest) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes above 127: a negative value would be invalid for isalnum
  // and would index before kHex. The space 0x20 gives "%20", and the two bytes C3 A9 give
  // "%C3%A9". A slash is kept, so `rest` can hold several components, and a literal percent sign
  // becomes "%25".
  for (unsigned char c : rest) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The port is not part of the URL; ContextOf sets it on the context.
std::string UrlOf(const Session& session, const std::string& rest) {
  return "smb://" + session.share.host + "/" + Encode(session.share.share) + "/" + Encode(rest);
}

// The Windows view of a failed libsmbclient call: a sharing conflict (EBUSY, or
// the access refusal that some servers give for it) as `conflict`.
Error ServerError(int err, std::uint32_t conflict, const std::string& context) {
  // Callers choose the code for a conflict: leases pass ERROR_LOCK_VIOLATION, while create, read,
  // remove and stat pass ERROR_SHARING_VIOLATION.
  if (err == EBUSY || err == ETXTBSY) return Win32Error(conflict, context);
  return ErrorFromErrno(err, context);
}

class ServerFile final : public WritableFile {
 public:
  ServerFile(std::shared_ptr<Session> session, SMBCFILE* file, std::string path)
      : session_(std::move(session)), file_(file), path_(std::move(path)) {}
  // An error from closing is lost here; a caller that needs to know about it calls Close itself
  // first.
  ~ServerFile() override { (void)Close(); }

  Result<> Write(ByteView bytes) override {
    std::lock_guard lock(session_->mu);
    if (file_ == nullptr) return Win32Error(ERROR_INVALID_HANDLE, "write " + path_);
    smbc_write_fn write = Loaded().write(session_->ctx);
    std::size_t done = 0;
    // The server may take fewer bytes than offered: if 6 of 10 are written, the next round sends 4
    // from offset 6. After an error the bytes counted in `done` are already in the file. Empty
    // input makes no call and succeeds.
    while (done < bytes.size()) {
      ssize_t n = write(session_->ctx, file_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrorFromErrno(errno, "write " + path_);
      }
      // Without this a call that makes no progress would repeat forever while holding the library
      // lock.
      if (n == 0) return Win32Error(ERROR_WRITE_FAULT, "write " + path_);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<> SetPermission(int) override { return {}; }

  // Every write has been acknowledged by the server when it returned.
  Result<> Flush() override { return {}; }

  Result<> Close() override {
    std::lock_guard lock(session_->mu);
    if (file_ == nullptr) return {};
    // The handle is cleared before the close, so a failed close is not repeated on a stale handle
    // and a second Close, such as the destructor's, returns success at once.
    SMBCFILE* file = std::exchange(file_, nullptr);
    if (Loaded().close(session_->ctx)(session_->ctx, file) != 0) {
      return ErrorFromErrno(errno, "close " + path_);
    }
    return {};
  }

 private:
  std::shared_ptr<Session> session_;
  SMBCFILE* file_;  // Guarded by session_->mu.
  std::string path_;
};

class ServerLease final : public FileLease {
 public:
  ServerLease(std::shared_ptr<Session> session, SMBCFILE* file)
      : session_(std::move(session)), file_(file) {}
  ~ServerLease() override {
    // The lock ends with the destructor body, before session_ is released. That order is needed
    // because dropping the last reference runs ~Session, which locks the same mutex.
    std::lock_guard lock(session_->mu);
    (void)Loaded().close(session_->ctx)(session_->ctx, file_);
  }

 private:
  std::shared_ptr<Session> session_;
  SMBCFILE* file_;
};

// Owns the descriptor and nothing else: the lock ends when fd_ is closed on destruction.
class LocalLease final : public FileLease {
 public:
  explicit LocalLease(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// Opens `rest` on the session's server with `flags` and the sharing `mode`.
Result<SMBCFILE*> OpenOnServer(Session& session, const std::string& path, const std::string& rest,
                               int flags, smbc_share_mode mode, std::uint32_t conflict) {
  SMBCCTX* ctx = ContextOf(session);
  if (ctx == nullptr) return Win32Error(ERROR_BAD_NETPATH, "open " + path);
  const SmbClient& client = Loaded();
  client.set_share_mode(ctx, mode);
  SMBCFILE* file = client.open(ctx)(ctx, UrlOf(session, rest).c_str(), flags, 0600);
  // Saved at once, because the option call that follows may change errno.
  const int err = errno;
  client.set_share_mode(ctx, SMBC_SHAREMODE_DENY_NONE);
  if (file == nullptr) return ServerError(err, conflict, "open " + path);
  return file;
}

}  // namespace

void RegisterServerShare(const std::string& mount, ServerShare share) {
  // Static because SetServerCreate receives its address, which has to stay valid after this
  // function returns. Repeated registrations pass the same route.
  static const ServerCreate route{&OnServerShare, &CreateServerFile};
  SetServerCreate(&route);
  auto session = std::make_shared<Session>();
  session->share = std::move(share);
  std::lock_guard lock(registry_mu);
  // A session replaced here lives on while open files or leases still refer to it.
  Registry()[mount] = std::move(session);
}

void UnregisterServerShare(const std::string& mount) {
  // Declared before the lock so that it is destroyed after the unlock: closing the session can
  // wait for the library lock, and lookups should not be blocked meanwhile.
  std::shared_ptr<Session> gone;
  std::lock_guard lock(registry_mu);
  auto it = Registry().find(mount);
  if (it == Registry().end()) return;
  gone = std::move(it->second);
  Registry().erase(it);
}

std::unique_ptr<FileLease> HeldLock(UniqueFd fd) {
  return std::make_unique<LocalLease>(std::move(fd));
}

bool OnServerShare(const std::string& path) {
  std::string rest;
  return Find(path, rest) != nullptr;
}

Result<std::unique_ptr<WritableFile>> CreateServerFile(const std::string& path) {
  std::string rest;
  std::shared_ptr<Session> session = Find(path, rest);
  if (!session) return Win32Error(ERROR_NOT_SUPPORTED, "create " + path);
  // Declared after `session`, so it unlocks before that reference is dropped. If the share was
  // unregistered meanwhile, the reference may be the last one and ~Session will take this same
  // mutex. The other operations below keep the same order.
  std::lock_guard lock(session->mu);
  // O_EXCL leaves the existence check to the server, and DENY_ALL keeps others out from the first
  // moment the file exists.
  KV_ASSIGN_OR_RETURN(SMBCFILE * file,
                      OpenOnServer(*session, path, rest, O_WRONLY | O_CREAT | O_EXCL,
                                   SMBC_SHAREMODE_DENY_ALL, ERROR_SHARING_VIOLATION));
  return std::unique_ptr<WritableFile>(new ServerFile(session, file, path));
}

Result<> DeleteServerFile(const std::string& path) {
  std::string rest;
  std::shared_ptr<Session> session = Find(path, rest);
  if (!session) return Win32Error(ERROR_NOT_SUPPORTED, "remove " + path);
  std::lock_guard lock(session->mu);
  SMBCCTX* ctx = ContextOf(*session);
  if (ctx == nullptr) return Win32Error(ERROR_BAD_NETPATH, "remove " + path);
  if (Loaded().unlink(ctx)(ctx, UrlOf(*session, rest).c_str()) != 0) {
    return ServerError(errno, ERROR_SHARING_VIOLATION, "remove " + path);
  }
  return {};
}

Result<Bytes> ReadServerFile(const std::string& path) {
  std::string rest;
  std::shared_ptr<Session> session = Find(path, rest);
  if (!session) return Win32Error(ERROR_NOT_SUPPORTED, "read " + path);
  std::lock_guard lock(session->mu);
  KV_ASSIGN_OR_RETURN(SMBCFILE * file,
                      OpenOnServer(*session, path, rest, O_RDONLY, SMBC_SHAREMODE_DENY_NONE,
                                   ERROR_SHARING_VIOLATION));
  SMBCCTX* ctx = session->ctx;
  Bytes out;
  Result<Bytes> result;
  // Grows the buffer by 1 MiB, reads into the new part and cuts it back to what arrived. A short
  // read does not end the loop, only a read of 0 does: a file of 1.5 MiB may arrive as 1048576,
  // 524288 and then 0 bytes. Leaving by break, also on an error, makes sure that the file is
  // closed below.
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + (1 << 20));
    const ssize_t n = Loaded().read(ctx)(ctx, file, out.data() + at, 1 << 20);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(at);
        continue;
      }
      result = ServerError(errno, ERROR_SHARING_VIOLATION, "read " + path);
      break;
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) {
      result = std::move(out);
      break;
    }
  }
  (void)Loaded().close(ctx)(ctx, file);
  return result;
}

Result<std::uint64_t> ServerFileSize(const std::string& path) {
  std::string rest;
  std::shared_ptr<Session> session = Find(path, rest);
  if (!session) return Win32Error(ERROR_NOT_SUPPORTED, "stat " + path);
  std::lock_guard lock(session->mu);
  SMBCCTX* ctx = ContextOf(*session);
  if (ctx == nullptr) return Win32Error(ERROR_BAD_NETPATH, "stat " + path);
  struct stat st {};
  if (Loaded().stat(ctx)(ctx, UrlOf(*session, rest).c_str(), &st) != 0) {
    return ServerError(errno, ERROR_SHARING_VIOLATION, "stat " + path);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::unique_ptr<FileLease>> LeaseFile(const std::string& path, bool exclusive) {
  std::string rest;
  if (std::shared_ptr<Session> session = Find(path, rest)) {
    std::lock_guard lock(session->mu);
    // Shared leases open for reading and deny only writing, so they coexist. An exclusive one asks
    // for write access, which an existing shared lease denies, and itself denies everyone.
    KV_ASSIGN_OR_RETURN(
        SMBCFILE * file,
        OpenOnServer(*session, path, rest, exclusive ? O_RDWR : O_RDONLY,
                     exclusive ? SMBC_SHAREMODE_DENY_ALL : SMBC_SHAREMODE_DENY_WRITE,
                     ERROR_LOCK_VIOLATION));
    return std::unique_ptr<FileLease>(new ServerLease(session, file));
  }
  // An exclusive open file description lock needs a descriptor open for writing.
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, exclusive ? O_RDWR : O_RDONLY));
  std::uint32_t flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  // If the lock is refused, the early return destroys fd and so closes the file.
  KV_TRY(LockFileEx(fd.get(), flags, 0, 1));
  return std::unique_ptr<FileLease>(new LocalLease(std::move(fd)));
}

}  // namespace kv::platform
