#pragma once

// Builds node status replies for tests, laid out as servers send them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport::testing {

struct NameEntry {
  std::string name;  // up to 15 bytes, padded with blanks
  std::uint8_t suffix = 0;
  std::uint16_t flags = 0;  // 0x8000: a group name
};

class NBStatReply {
 public:
  explicit NBStatReply(std::uint16_t id) : id_(id) {}
  // Adds the node status answer with `names`.
  NBStatReply& Names(std::vector<NameEntry> names) {
    names_ = std::move(names);
    return *this;
  }
  // Writes `count` as the answer's name count instead of the number of names.
  NBStatReply& Count(std::uint8_t count) {
    count_ = count;
    return *this;
  }
  // Puts an answer of another type before the node status answer.
  NBStatReply& OtherAnswer() {
    other_ = true;
    return *this;
  }
  // Writes the node status answer's name as a pointer to the question's name.
  NBStatReply& PointerName() {
    pointer_ = true;
    return *this;
  }

  Bytes Build() const {
    Bytes out;
    int answers = (names_ ? 1 : 0) + (other_ ? 1 : 0);
    Put16(out, id_);
    Put16(out, 0x8400);  // a response, authoritative
    Put16(out, 1);
    Put16(out, static_cast<std::uint16_t>(answers));
    Put16(out, 0);
    Put16(out, 0);
    // The question, as in the request.
    Bytes query = nbStatQuery(id_);
    out.insert(out.end(), query.begin() + 12, query.end());
    if (other_) {
      PutWildcardName(out);
      Put16(out, 0x0020);
      Put16(out, 1);
      Put32(out, 300);
      Put16(out, 6);
      out.insert(out.end(), {0x00, 0x00, 10, 0, 0, 9});
    }
    if (names_) {
      if (pointer_) {
        out.insert(out.end(), {0xC0, 0x0C});
      } else {
        PutWildcardName(out);
      }
      Put16(out, 0x0021);
      Put16(out, 1);
      Put32(out, 0);
      Bytes data;
      data.push_back(count_ ? *count_ : static_cast<std::uint8_t>(names_->size()));
      for (const auto& e : *names_) {
        std::string padded = e.name;
        padded.resize(15, ' ');
        data.insert(data.end(), padded.begin(), padded.end());
        data.push_back(e.suffix);
        Put16(data, e.flags);
      }
      data.insert(data.end(), 46, 0x11);  // the statistics that follow the names
      Put16(out, static_cast<std::uint16_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  }

 private:
  static void Put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  static void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, static_cast<std::uint16_t>(v >> 16));
    Put16(b, static_cast<std::uint16_t>(v));
  }
  static void PutWildcardName(Bytes& b) {
    std::string name = encodeNetBIOSName("*" + std::string(15, ' '));
    b.push_back(0x20);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
  }

  std::uint16_t id_;
  std::optional<std::vector<NameEntry>> names_;
  std::optional<std::uint8_t> count_;
  bool other_ = false;
  bool pointer_ = false;
};

}  // namespace kv::transport::testing
