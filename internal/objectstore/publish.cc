// The write side of the store: the reuse checks and exclusive publication, which
// together keep several writers of one repository (processes and PCs) safe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "internal/base/beneath.h"
#include "internal/base/eof.h"
#include "internal/base/native_file.h"
#include "internal/objectstore/errors.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store.h"
#include "internal/objectstore/store_internal.h"
#include "internal/objectstore/stream_check.h"
#include "internal/platform/fs/file_lock.h"
#include "internal/platform/smb/shared_file.h"

namespace kv::objectstore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPublishWait = seconds(5);
constexpr auto kRetryStep = milliseconds(20);
// Unchanged-size comparisons of a corrupt file before it counts as abandoned.
constexpr int kStableLooks = 5;

Error NotCompleted(const Error& cause) {
  return Error("concurrent object publication did not complete: " + cause.message(), cause);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The outcome of one publication round: done (the ID or the writer's own failure),
// or to be retried, with `result` holding the reason to look again.
struct Round {
  Result<ObjectID> result;
  bool retry = false;
};

Round Retry(const Error& cause) { return Round{cause, true}; }

// An object file's bytes: from the server for a share whose client cannot tell a
// file that another PC is still writing (it fails with a sharing violation there).
Result<Bytes> ReadObjectFile(const std::string& path) {
  if (platform::OnServerShare(path)) return platform::ReadServerFile(path);
  return ReadWholeFile(path);
}

Result<std::uint64_t> ObjectFileSize(const std::string& path) {
  if (platform::OnServerShare(path)) return platform::ServerFileSize(path);
  return FileSize(path);
}

enum class Removal { kRemoved, kReplaced };

// Removes an abandoned object file, but only when no writer holds its lock and the
// path still names the file that was locked. kReplaced: the path now names another
// file (a new writer's), which is left alone.
Result<Removal> RemoveAbandoned(const std::string& path) {
  if (platform::OnServerShare(path)) {
    // The server refuses to delete a file that its writer still holds open.
    auto removed = platform::DeleteServerFile(path);
    if (!removed && !IsNotFound(removed.error())) return removed.error();
    return Removal::kRemoved;
  }
  // An exclusive lock needs a handle open for writing.
  auto fd = OpenFile(path, O_RDWR);
  if (!fd) {
    if (IsNotFound(fd.error())) return Removal::kRemoved;
    return fd.error();
  }
  KV_TRY(platform::LockFileEx(
      fd->get(), platform::LOCKFILE_FAIL_IMMEDIATELY | platform::LOCKFILE_EXCLUSIVE_LOCK, 0, 1));
  struct stat locked, named;
  if (::fstat(fd->get(), &locked) != 0) return Error::FromErrno(errno, "stat " + path);
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return Removal::kRemoved;
    return Error::FromErrno(errno, "stat " + path);
  }
  if (!SameFile(locked, named)) return Removal::kReplaced;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno(errno, "remove " + path);
  }
  return Removal::kRemoved;
}

// Another writer's file: the same object is done, anything else is looked at again.
Round CheckExisting(const Store& store, const Header& header, const std::string& path) {
  auto existing = ReadObjectFile(path);
  if (!existing) return Retry(existing.error());
  auto decoded = store.Decode(*existing, /*verify=*/true);
  if (!decoded) return Retry(decoded.error());
  if (decoded->header.ID != header.ID) return Retry(Error(ErrExistingIDMismatch));
  return {header.ID};  // another writer published the same object
}

// Publication on a share whose client cannot create exclusively: the server
// creates the file and keeps everyone else out of it until it is complete.
Round PublishOnServer(const Store& store, ByteView bytes, const Header& header,
                      const std::string& path, const std::function<void()>& written) {
  auto created = platform::CreateServerFile(path);
  if (!created) {
    if (!IsExist(created.error())) return {created.error()};
    return CheckExisting(store, header, path);
  }
  Result<> first = (*created)->Write(bytes);
  if (first && written) written();
  if (first) first = (*created)->Flush();
  Result<> closed = (*created)->Close();
  if (first && closed) return {header.ID};
  (void)platform::DeleteServerFile(path);
  return {first ? closed.error() : first.error()};
}

// One round of publication: create and write the file, or check the existing one.
Round PublishOnce(const Store& store, ByteView bytes, const Header& header, const std::string& path,
                  const std::function<void()>& written) {
  if (platform::OnServerShare(path)) return PublishOnServer(store, bytes, header, path, written);
  auto created = OpenFileBeneath(store.Root, RelPath(header.ID), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!created) {
    if (!IsExist(created.error())) return {created.error()};
    return CheckExisting(store, header, path);
  }
  UniqueFd fd = std::move(*created);
  // Hold the file's lock while writing it, so that the corrupt-object clean-up of
  // other writers never removes it under us. A clean-up that got in between the
  // create and the lock may have removed the path: then start again.
  if (auto locked = platform::LockFileEx(fd.get(), platform::LOCKFILE_EXCLUSIVE_LOCK, 0, 1);
      !locked) {
    ::unlink(path.c_str());
    return {locked.error()};
  }
  struct stat mine, named;
  if (::fstat(fd.get(), &mine) != 0 || ::stat(path.c_str(), &named) != 0 ||
      !SameFile(mine, named)) {
    return Retry(Error("object file " + path + " was removed while it was being created"));
  }
  Result<> first = WriteAll(fd.get(), bytes, path);
  if (first && written) written();
  if (first) first = SyncFd(fd.get(), path);
  if (!first) {
    ::unlink(path.c_str());  // still under our lock
    return {first.error()};
  }
  if (auto closed = fd.Close(); !closed) {
    ::unlink(path.c_str());
    return {closed.error()};
  }
  return {header.ID};
}

// The rest of an object file, after its header, read into `file` behind the
// header's bytes; `file` grows as needed and is never cleared. The file's length.
Result<std::size_t> ReadRestInto(int fd, Bytes& file, const std::string& path) {
  std::size_t used = kHeaderSize;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // One spare byte lets the final read see the end without growing the buffer.
    const auto want = static_cast<std::size_t>(st.st_size) + 1;
    if (file.size() < want) file.resize(want);
  }
  for (;;) {
    if (used == file.size()) file.resize(file.size() + (std::size_t{1} << 16));
    ssize_t n = ::read(fd, file.data() + used, file.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) return used;
    used += static_cast<std::size_t>(n);
  }
}

}  // namespace

Result<bool> Store::ReuseExisting(const ObjectID& id, std::uint64_t logical_size,
                                  CheckBuffers* buffers) const {
  KV_TRY(internal::requireKey(*this));
  const std::string path = PathOf(id);
  if (platform::OnServerShare(path)) {
    auto whole = platform::ReadServerFile(path);
    if (!whole) {
      if (IsNotFound(whole.error())) return false;
      return whole.error();
    }
    if (whole->size() < kHeaderSize) {
      return Error(whole->empty() ? ErrEOF : ErrUnexpectedEOF).Wrap("existing object header");
    }
    if (!internal::HasEncryptedMagic(*whole)) return Error(ErrUnencryptedFormat);
    auto decoded = Decode(*whole, /*verify=*/false);
    if (!decoded) return decoded.error().Wrap("existing encrypted object is corrupt");
    if (decoded->header.ID == id && decoded->header.LogicalSize == logical_size) return true;
    return Error(ErrExistingMismatch);
  }
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) {
    if (IsNotFound(fd.error())) return false;
    return fd.error();
  }
  if (buffers && buffers->stream) {
    // One pass over the file's pieces while they are in the cache; anything out
    // of the ordinary is left to the whole-file check below, which names it.
    auto header = buffers->content_room.empty()
                      ? StreamCheckFile(*this, path, *buffers->stream, buffers->content,
                                        /*verify=*/false)
                      : StreamCheckFile(*this, path, *buffers->stream, buffers->content_room,
                                        /*verify=*/false);
    if (header) {
      if (header->ID == id && header->LogicalSize == logical_size) return true;
      return Error(ErrExistingMismatch);
    }
  }
  if (buffers) {
    Bytes& file = buffers->file;
    if (file.size() < kHeaderSize) file.resize(kHeaderSize);
    if (auto r = ReadFull(fd->get(), std::span(file).first(kHeaderSize), path); !r) {
      return r.error().Wrap("existing object header");
    }
    if (!internal::HasEncryptedMagic(file)) return Error(ErrUnencryptedFormat);
    KV_ASSIGN_OR_RETURN(std::size_t length, ReadRestInto(fd->get(), file, path));
    auto header = internal::CheckEncrypted(*this, std::span(file).first(length), buffers->content);
    if (!header) return header.error().Wrap("existing encrypted object is corrupt");
    if (header->ID == id && header->LogicalSize == logical_size) return true;
    return Error(ErrExistingMismatch);
  }
  Bytes file(kHeaderSize);
  if (auto r = ReadFull(fd->get(), file, path); !r) return r.error().Wrap("existing object header");
  if (!internal::HasEncryptedMagic(file)) return Error(ErrUnencryptedFormat);
  KV_TRY(ReadToEnd(fd->get(), file, path));
  auto decoded = Decode(file, /*verify=*/false);
  if (!decoded) return decoded.error().Wrap("existing encrypted object is corrupt");
  if (decoded->header.ID == id && decoded->header.LogicalSize == logical_size) return true;
  return Error(ErrExistingMismatch);
}

Result<bool> Store::ReuseExistingForWrite(const ObjectID& id, std::uint64_t logical_size,
                                          CheckBuffers* buffers) const {
  KV_TRY(internal::requireKey(*this));
  Clock& clock = internal::ClockOf(*this);
  const Time deadline = clock.Now() + kPublishWait;
  const std::string path = PathOf(id);
  std::int64_t last_size = -1;
  int stable = 0;
  for (;;) {
    auto reuse = ReuseExisting(id, logical_size, buffers);
    if (reuse) return *reuse;
    Error current = reuse.error();
    auto size = ObjectFileSize(path);
    if (!size) {
      if (IsNotFound(size.error())) return false;
      return reuse.error();
    }
    const auto now_size = static_cast<std::int64_t>(*size);
    if (internal::corruptObjectError(&reuse.error()) && now_size == last_size) {
      if (++stable >= kStableLooks) {
        auto removed = RemoveAbandoned(path);
        if (removed && *removed == Removal::kRemoved) return false;
        if (removed) {
          stable = 0;  // a new writer's file took its place; watch that one afresh
        } else {
          current = removed.error().Wrap("corrupt object cannot be replaced");
        }
      }
    } else {
      stable = 0;
    }
    last_size = now_size;
    if (clock.Now() > deadline) return NotCompleted(current);
    clock.Sleep(kRetryStep);
  }
}

Result<ObjectID> Store::PublishEncoded(ByteView bytes, const Header& header,
                                       const std::function<void()>& written) const {
  KV_TRY(internal::requireKey(*this));
  if (!internal::HasEncryptedMagic(bytes)) {
    return Error(ErrUnencryptedPublication);
  }
  const std::string path = PathOf(header.ID);
  KV_TRY(MakeDirsBeneath(Root, ParentDir(RelPath(header.ID)), 0700));
  Clock& clock = internal::ClockOf(*this);
  const Time deadline = clock.Now() + kPublishWait;
  for (;;) {
    Round round = PublishOnce(*this, bytes, header, path, written);
    if (!round.retry) return round.result;
    if (clock.Now() > deadline) return NotCompleted(round.result.error());
    clock.Sleep(kRetryStep);
  }
}

}  // namespace kv::objectstore
