/*
 * Compares a generation's catalog file with the digest its manifest recorded and then opens it,
 * keeping passed checks in a process-wide set. One descriptor supplies both the file's identity
 * and the bytes to hash, and the identity together with the expected digest forms the set's key.
 * Only a match adds a key, so a mismatching file is hashed again on the next call.
 */
#include "internal/repository/catalog_integrity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "internal/base/encoding.h"
#include "internal/base/native_file.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/tree.h"

namespace kv::repository {
namespace {

// The identity of one file's bytes as the system sees them, with the digest that
// was checked against it.
using CheckedFile =
    std::tuple<std::string, dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::string>;

// Held for the lookup and the insert but not while hashing, so a large catalog does not block
// other threads. Two threads may then hash the same file; the second insert changes nothing.
std::mutex checked_mu;
// Guarded by checked_mu.
std::set<CheckedFile>& Checked() {
  // Never deleted, so no destructor can run at exit while another thread still uses the set.
  static auto* checked = new std::set<CheckedFile>();
  return *checked;
}

// Because `digest` is part of the key, a file that passed against one manifest digest is still
// hashed when another is expected.
Result<CheckedFile> Identify(const std::string& path, int fd, const std::string& digest) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::FromErrno(errno, "stat " + path);
  return CheckedFile{path,  st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     digest};
}

// Reads from the descriptor's current position, so `fd` must stand at the start of the file.
// `path` serves only the error texts.
Result<std::string> DigestOf(int fd, const std::string& path) {
  struct Ctx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Ctx> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256: cannot start");
  }
  Bytes buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any byte was read, so retrying skips nothing.
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::uint8_t digest[32];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != 32) {
    return Error("sha256: cannot finish");
  }
  return HexEncode(ByteView(digest, 32));
}

}  // namespace

Result<std::string> catalogSHA256(const std::string& path) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDONLY));
  return DigestOf(fd.get(), path);
}

Result<sqlitecrypto::Database> openGenerationCatalog(const Generation& generation,
                                                     ByteView metadata_key) {
  const std::string path = CatalogPath(generation.Path);
  const std::string& want = generation.Manifest.CatalogSHA256;
  if (!want.empty()) {
    KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDONLY));
    KV_ASSIGN_OR_RETURN(CheckedFile id, Identify(path, fd.get(), want));
    bool known;
    {
      std::lock_guard lock(checked_mu);
      known = Checked().contains(id);
    }
    if (!known) {
      KV_ASSIGN_OR_RETURN(const std::string got, DigestOf(fd.get(), path));
      if (got != want) {
        return Error(ErrCatalogMismatch, "catalog " + path + " does not match its manifest");
      }
      std::lock_guard lock(checked_mu);
      Checked().insert(std::move(id));
    }
  }
  return OpenCatalog(path, metadata_key);
}

}  // namespace kv::repository
