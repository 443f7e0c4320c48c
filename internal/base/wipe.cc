#include "internal/base/wipe.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <cstdlib>

namespace kv {

void Wipe(std::span<std::uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

namespace {

// A private mapping of at least `n` bytes (whole pages, zeroed) left out of core
// dumps; sets `mapped` to its length.
std::uint8_t* MapSecretPages(std::size_t n, std::size_t& mapped) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  mapped = (n + page - 1) / page * page;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Out of memory, as when new fails: the process cannot go on.
  if (p == MAP_FAILED) std::abort();
  // Kernels without the advice still keep the bytes; the process's own core-dump
  // switch (DisableCoreDumps) is the other guard.
  (void)::madvise(p, mapped, MADV_DONTDUMP);
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

SecretBytes::SecretBytes(std::size_t n) : size_(n) {
  if (n > 0) data_ = MapSecretPages(n, mapped_);
}

SecretBytes::SecretBytes(std::vector<std::uint8_t> data) : SecretBytes(data.size()) {
  if (!data.empty()) std::memcpy(data_, data.data(), data.size());
  Wipe(data);
}

SecretBytes SecretBytes::Clone() const {
  SecretBytes out(size_);
  if (size_ > 0) std::memcpy(out.data_, data_, size_);
  return out;
}

void SecretBytes::Clear() {
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_, size_);
    ::munmap(data_, mapped_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace kv
