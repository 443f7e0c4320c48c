#pragma once

// Details of the encrypted VFS that its tests reach directly.

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/sqlitecrypto/page_cipher.h"

namespace kv::sqlitecrypto::internal {

inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::size_t kJournalUnit = 512;

inline constexpr Sentinel ErrShortWrite{"short write"};

// The file kind (1 to 6) that SQLite's open flags select: main database, main
// journal, write-ahead log, temporary database, temporary journal, sub-journal;
// anything else (transient and super-journal files) counts as a main database.
int KindFromFlags(int flags);

// The data unit of a file kind: the page size for databases, 512 otherwise.
std::size_t CryptUnitSize(int kind);

// The XTS data-unit number of unit `index` of a file of `kind`: the kind in the
// top 8 bits, the low 56 bits of the index below it.
inline std::uint64_t XtsSector(int kind, std::uint64_t index) {
  return (static_cast<std::uint64_t>(kind) << 56) | (index & ((std::uint64_t{1} << 56) - 1));
}

// One open file of the encrypted VFS. On disk it is a sequence of whole data units,
// each the XTS encryption of the plaintext bytes it covers. Every operation holds
// the file's mutex, so the read-modify-write of a unit never interleaves with
// another operation on the same file. Owns the descriptor.
class EncFile {
 public:
  EncFile(const PageCipher& cipher, int fd, int kind, std::string path, bool delete_on_close);
  ~EncFile();
  EncFile(const EncFile&) = delete;
  EncFile& operator=(const EncFile&) = delete;

  // Reads plaintext at `offset`. Returns the number of bytes read; fewer than the
  // buffer's length means the file ended there. I/O failures are errors.
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset);
  // Writes plaintext at `offset` by rewriting every unit it touches. Bytes of those
  // units that neither the caller nor the old file supplied become plaintext zeros.
  // Fails with ErrShortWrite when the system writes less than asked.
  Result<std::size_t> WriteAt(std::span<const std::uint8_t> buf, std::uint64_t offset);
  // Cuts the file to `size` rounded up to a whole unit.
  Result<> Truncate(std::int64_t size);
  Result<> Sync();
  // The size on disk, always a whole number of units.
  Result<std::int64_t> Size();
  // Closes the descriptor and, for delete-on-close files, removes the file
  // (ignoring a removal failure). Returns the result of the close.
  Result<> Close();

  int kind() const { return kind_; }
  std::size_t unit() const { return unit_; }
  const std::string& path() const { return path_; }

 private:
  Result<> CryptUnits(bool encrypt, std::span<std::uint8_t> data, std::uint64_t first_unit);

  const PageCipher& cipher_;
  const int kind_;
  const std::size_t unit_;
  const std::string path_;
  const bool delete_on_close_;
  std::mutex mu_;  // Guards fd_ and every operation on the file.
  int fd_;         // Guarded by mu_; -1 once closed.
};

}  // namespace kv::sqlitecrypto::internal
