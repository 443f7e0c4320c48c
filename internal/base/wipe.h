#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kv {

// Overwrites `data` with zeros in a way the compiler may not elide.
void Wipe(std::span<std::uint8_t> data);
void Wipe(std::string& s);
inline void Wipe(std::vector<std::uint8_t>& v) { Wipe(std::span<std::uint8_t>(v)); }
// A UTF-16 buffer, such as one a credential dialog filled in.
inline void Wipe(std::vector<char16_t>& v) {
  Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(v.data()),
                               v.size() * sizeof(char16_t)));
}

// A move-only byte buffer for key material that is zeroed when it dies. Its bytes
// live in pages of their own that are left out of core dumps (MADV_DONTDUMP).
// Allocation failure throws std::bad_alloc, as a vector's does.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `n` zero bytes.
  explicit SecretBytes(std::size_t n);
  // A copy of `data`, which is wiped.
  explicit SecretBytes(std::vector<std::uint8_t> data);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        mapped_(std::exchange(o.mapped_, 0)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Clear();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      mapped_ = std::exchange(o.mapped_, 0);
    }
    return *this;
  }
  ~SecretBytes() { Clear(); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> view() const { return {data_, size_}; }
  SecretBytes Clone() const;
  // Wipes and releases the bytes; the buffer is then empty.
  void Clear();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes of the private mapping that holds data_
};

}  // namespace kv
