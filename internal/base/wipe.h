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

// A move-only byte buffer for key material that is zeroed when it dies.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n) {}
  explicit SecretBytes(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Wipe(data_);
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }
  ~SecretBytes() { Wipe(data_); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<std::uint8_t> span() { return data_; }
  std::span<const std::uint8_t> view() const { return data_; }
  SecretBytes Clone() const { return SecretBytes(data_); }
  void Clear() {
    Wipe(data_);
    data_.clear();
  }

 private:
  std::vector<std::uint8_t> data_;
};

}  // namespace kv
