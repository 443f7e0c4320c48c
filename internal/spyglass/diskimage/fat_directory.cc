#include "internal/spyglass/diskimage/fat_reader.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "internal/base/unicode.h"

namespace kv::spyglass::diskimage {
namespace {

// Short names are stored in the OEM code page of the PC that wrote them; Japanese
// PCs use code page 932. ASCII needs no converter.
std::string DecodeOem(std::string_view raw) {
  if (std::all_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(raw);
  }
  struct Close {
    void operator()(UConverter* c) const { ucnv_close(c); }
  };
  thread_local std::unique_ptr<UConverter, Close> conv;
  UErrorCode status = U_ZERO_ERROR;
  if (!conv) {
    conv.reset(ucnv_open("windows-932", &status));
    if (U_FAILURE(status) || !conv) return ToValidUtf8(raw);
  }
  std::u16string out(raw.size() * 2 + 2, u'\0');
  const int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(out.data()),
                                  static_cast<int32_t>(out.size()), raw.data(),
                                  static_cast<int32_t>(raw.size()), &status);
  if (U_FAILURE(status) || n < 0) return ToValidUtf8(raw);
  out.resize(static_cast<std::size_t>(n));
  return FromUtf16(out);
}

std::string ShortName(const std::uint8_t* e) {
  char base[8];
  std::memcpy(base, e, 8);
  if (static_cast<std::uint8_t>(base[0]) == 0x05) base[0] = static_cast<char>(0xE5);
  std::string_view b(base, 8), x(reinterpret_cast<const char*>(e + 8), 3);
  while (!b.empty() && b.back() == ' ') b.remove_suffix(1);
  while (!x.empty() && x.back() == ' ') x.remove_suffix(1);
  std::string name = DecodeOem(b);
  std::string ext = DecodeOem(x);
  // Windows NT keeps an all-lower-case base or extension as flags instead of a long name.
  if (e[12] & 0x08) name = AsciiLower(name);
  if (e[12] & 0x10) ext = AsciiLower(ext);
  return ext.empty() ? name : name + "." + ext;
}

Time DosTime(std::uint16_t date, std::uint16_t time) {
  if (date == 0) return Time();
  CivilTime c;
  c.year = 1980 + (date >> 9);
  c.month = std::clamp((date >> 5) & 0x0F, 1, 12);
  c.day = std::clamp(date & 0x1F, 1, 31);
  c.hour = std::min(time >> 11, 23);
  c.minute = std::min((time >> 5) & 0x3F, 59);
  c.second = std::min((time & 0x1F) * 2, 59);
  // FAT keeps the local wall-clock time of the PC that wrote the entry. The
  // offset from UTC is looked up once per day and hour (mktime reads the zone
  // file on every call), which holds wherever offsets change on the hour.
  thread_local std::unordered_map<std::uint32_t, std::chrono::nanoseconds> offsets;
  const std::uint32_t key =
      (static_cast<std::uint32_t>(date) << 5) | static_cast<std::uint32_t>(c.hour);
  auto it = offsets.find(key);
  if (it == offsets.end()) {
    if (offsets.size() >= 4096) offsets.clear();
    CivilTime hour = c;
    hour.minute = 0;
    hour.second = 0;
    it = offsets.emplace(key, FromCivilUTC(hour) - FromCivilLocal(hour)).first;
  }
  return FromCivilUTC(c) - it->second;
}

}  // namespace

bool fatEntryHiddenOrSystem(const FatDirEntry& entry) {
  return (entry.attributes & (kFatAttrHidden | kFatAttrSystem | kFatAttrVolumeLabel)) != 0;
}

std::uint8_t fatShortNameChecksum(const std::uint8_t* short_name) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) {
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + short_name[i]);
  }
  return sum;
}

std::vector<FatDirEntry> fatDecodeDirectory(ByteView raw) {
  std::vector<FatDirEntry> out;
  std::u16string lfn;  // 13 characters per long-name entry, in order
  int lfn_expect = 0;  // the ordinal the next long-name entry must have
  std::uint8_t lfn_sum = 0;
  bool lfn_ok = false;  // a complete long name waits for its short entry
  for (std::size_t at = 0; at + 32 <= raw.size(); at += 32) {
    const std::uint8_t* e = raw.data() + at;
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5) {
      lfn_expect = 0;
      lfn_ok = false;
      continue;
    }
    if ((e[11] & 0x3F) == kFatAttrLongName) {
      const int ordinal = e[0] & 0x1F;
      if (e[0] & 0x40) {
        if (ordinal == 0) {
          lfn_expect = 0;
          continue;
        }
        lfn.assign(static_cast<std::size_t>(ordinal) * 13, u'\xFFFF');
        lfn_sum = e[13];
        lfn_expect = ordinal;
      } else if (lfn_expect == 0 || ordinal != lfn_expect || e[13] != lfn_sum) {
        lfn_expect = 0;
        lfn_ok = false;
        continue;
      }
      static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      const std::size_t base = static_cast<std::size_t>(ordinal - 1) * 13;
      for (int i = 0; i < 13; ++i) lfn[base + i] = GetLE16(e + kOffsets[i]);
      --lfn_expect;
      lfn_ok = lfn_expect == 0;
      continue;
    }
    FatDirEntry d;
    d.short_name = ShortName(e);
    d.name = d.short_name;
    if (lfn_ok && fatShortNameChecksum(e) == lfn_sum) {
      std::u16string name = lfn;
      if (const std::size_t end = name.find(u'\0'); end != std::u16string::npos) name.resize(end);
      while (!name.empty() && name.back() == u'\xFFFF') name.pop_back();
      if (!name.empty()) d.name = FromUtf16(name);
    }
    lfn_expect = 0;
    lfn_ok = false;
    d.attributes = e[11];
    d.first_cluster = (static_cast<std::uint32_t>(GetLE16(e + 20)) << 16) | GetLE16(e + 26);
    d.size = GetLE32(e + 28);
    d.modified_at = DosTime(GetLE16(e + 24), GetLE16(e + 22));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kv::spyglass::diskimage
