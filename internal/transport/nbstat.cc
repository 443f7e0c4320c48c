/*
 * Builds a NetBIOS node status query and extracts a usable computer name from the reply.
 * nbStatQuery writes the request, and parseNBStatName checks the reply against the same
 * transaction ID, walks its questions and answers with skipDNSName, and hands node status data to
 * pickNetBIOSName. Positions are checked against the buffer before each read, and malformed input
 * comes back as an error.
 */
#include <string>

#include "internal/base/unicode.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

constexpr std::uint16_t kTypeNBStat = 0x0021;
constexpr std::uint16_t kClassIN = 0x0001;
// 15 name bytes, 1 suffix byte and 2 bytes of flags.
constexpr std::size_t kNameEntrySize = 18;
constexpr int kMaxLabels = 16;

// Does no bounds check: the caller must make sure that pos + 1 lies inside b.
std::uint16_t BE16(ByteView b, std::size_t pos) {
  return static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
}

void PutBE16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// Each byte becomes two letters, one per half: '*' is 0x2A, so 2 gives 'C' and 10 gives 'K'.
std::string encodeNetBIOSName(std::string_view name16) {
  std::string out;
  out.reserve(name16.size() * 2);
  for (unsigned char b : name16) {
    out.push_back(static_cast<char>('A' + (b >> 4)));
    out.push_back(static_cast<char>('A' + (b & 0x0F)));
  }
  return out;
}

Bytes nbStatQuery(std::uint16_t transaction_id) {
  Bytes out;
  // 12 header bytes, 1 length byte, 32 letters, 1 end byte and 4 for type and class.
  out.reserve(50);
  PutBE16(out, transaction_id);
  PutBE16(out, 0x0000);  // a query, no recursion wanted
  PutBE16(out, 1);       // questions
  PutBE16(out, 0);       // answers
  PutBE16(out, 0);       // authority records
  PutBE16(out, 0);       // additional records
  std::string name = encodeNetBIOSName(std::string("*") + std::string(15, ' '));
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0x00);
  PutBE16(out, kTypeNBStat);
  PutBE16(out, kClassIN);
  return out;
}

// Returns the position just after the name. A pointer ends the name and is not followed, so
// pointers cannot cause a loop.
Result<std::size_t> skipDNSName(ByteView bytes, std::size_t pos) {
  for (int labels = 0;; ++labels) {
    // Tested before the next byte is read, so 15 labels with their end byte pass and 16 do not.
    if (labels == kMaxLabels) return Error("NetBIOS name loop");
    if (pos >= bytes.size()) return Error("truncated NetBIOS name");
    std::uint8_t len = bytes[pos];
    if (len >= 0xC0) {
      if (pos + 2 <= bytes.size()) return pos + 2;
      return Error("truncated NetBIOS pointer");
    }
    if (len >= 0x40) return Error("invalid NetBIOS name");
    if (len == 0) return pos + 1;
    pos += 1 + len;
    // Equality is let through; the next pass then reports the missing end byte.
    if (pos > bytes.size()) return Error("truncated NetBIOS label");
  }
}

// Prefers the first unique name with suffix 0x20 and falls back to the first with 0x00; returns an
// empty string if there is neither.
std::string pickNetBIOSName(ByteView data) {
  if (data.empty()) return {};
  std::size_t count = data[0];
  std::size_t pos = 1;
  std::string first_choice;
  std::string fallback;
  for (std::size_t i = 0; i < count; ++i) {
    // The count may promise more entries than the data holds. pos never exceeds the size, so the
    // unsigned subtraction cannot wrap.
    if (data.size() - pos < kNameEntrySize) break;
    ByteView entry = data.subspan(pos, kNameEntrySize);
    pos += kNameEntrySize;
    bool group = (BE16(entry, 16) & 0x8000) != 0;
    if (group) continue;
    std::uint8_t suffix = entry[15];
    std::string name(TrimSpace(std::string_view(reinterpret_cast<const char*>(entry.data()), 15)));
    if (!validNetBIOSHost(name)) continue;
    if (suffix == 0x20 && first_choice.empty()) first_choice = name;
    if (suffix == 0x00 && fallback.empty()) fallback = name;
  }
  return first_choice.empty() ? fallback : first_choice;
}

Result<std::string> parseNBStatName(ByteView reply, std::uint16_t transaction_id) {
  if (reply.size() < 12) return Error("short NetBIOS response");
  if (BE16(reply, 0) != transaction_id) return Error("NetBIOS transaction mismatch");
  if ((reply[2] & 0x80) == 0) return Error("NetBIOS query echoed");
  std::uint16_t questions = BE16(reply, 4);
  std::uint16_t answers = BE16(reply, 6);
  std::size_t pos = 12;
  for (std::uint16_t i = 0; i < questions; ++i) {
    KV_ASSIGN_OR_RETURN(pos, skipDNSName(reply, pos));
    pos += 4;
    if (pos > reply.size()) return Error("truncated NetBIOS question");
  }
  for (std::uint16_t i = 0; i < answers; ++i) {
    KV_ASSIGN_OR_RETURN(pos, skipDNSName(reply, pos));
    // skipDNSName never returns a position past the end, which keeps this subtraction from
    // wrapping.
    if (reply.size() - pos < 10) return Error("truncated NetBIOS answer");
    std::uint16_t type = BE16(reply, pos);
    // The length follows type (2), class (2) and time to live (4).
    std::size_t length = BE16(reply, pos + 8);
    pos += 10;
    if (length > reply.size() - pos) return Error("truncated NetBIOS rdata");
    if (type == kTypeNBStat) {
      std::string name = pickNetBIOSName(reply.subspan(pos, length));
      // Without a usable name the search goes on with the next answer.
      if (!name.empty()) return name;
    }
    pos += length;
  }
  return Error("no unique NetBIOS name");
}

}  // namespace kv::transport
