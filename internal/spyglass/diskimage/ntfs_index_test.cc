/*
 * Builds NTFS directory indexes byte by byte, then checks that sound ones are walked in name order
 * and damaged ones end in an error. FileNameValue makes a key, Node packs keys behind a node
 * header, and RootValue or IndexRecord wraps that node as the root or as an INDX record. Walk
 * parses a root, serves records from a map keyed by VCN and collects names in the order visited.
 * The damage cases change a field or a link in otherwise well-formed bytes, so their offsets
 * depend on the layout these builders produce.
 */
#include "internal/spyglass/diskimage/ntfs_index.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {
namespace {

// A $FILE_NAME value of `name` (ASCII) under parent 5.
Bytes FileNameValue(const std::string& name, std::uint8_t ns = 1, std::uint32_t flags = 0) {
  // The fixed part takes 0x42 bytes and the name follows at two bytes a character, so "abc" gives
  // 66 + 6 = 72 bytes. The length stored at 0x40 counts characters, here 3.
  Bytes v(0x42 + 2 * name.size(), 0);
  PutLE64(v.data(), 5);
  PutLE32(v.data() + 0x38, flags);
  v[0x40] = static_cast<std::uint8_t>(name.size());
  v[0x41] = ns;
  for (std::size_t i = 0; i < name.size(); ++i) PutLE16(v.data() + 0x42 + 2 * i, name[i]);
  return v;
}

struct E {
  std::string name;  // empty: the last entry
  std::optional<std::uint64_t> child;
};

// An index node (header and entries) with the given entries.
Bytes Node(const std::vector<E>& entries) {
  Bytes body;
  for (const E& e : entries) {
    Bytes key = e.name.empty() ? Bytes{} : FileNameValue(e.name);
    std::size_t len = 16 + key.size();
    // Entries are padded to 8 bytes and a child VCN takes 8 more at the very end: "a" needs 16 +
    // 68 = 84, padded to 88, or 96 with a child.
    len = (len + 7) / 8 * 8;
    if (e.child) len += 8;
    Bytes entry(len, 0);
    if (!e.name.empty()) PutLE64(entry.data(), 100 + e.name[0]);
    PutLE16(entry.data() + 8, static_cast<std::uint16_t>(len));
    PutLE16(entry.data() + 10, static_cast<std::uint16_t>(key.size()));
    // Bit 1 announces a child VCN and bit 2 the last entry, so {"", 4} sets both and stores 3.
    PutLE32(entry.data() + 12, (e.child ? 1u : 0u) | (e.name.empty() ? 2u : 0u));
    std::copy(key.begin(), key.end(), entry.begin() + 16);
    if (e.child) PutLE64(entry.data() + len - 8, *e.child);
    body.insert(body.end(), entry.begin(), entry.end());
  }
  Bytes node(16, 0);
  // Offsets and sizes in a node header count from the header's own start, which is why 16 is
  // included in each.
  PutLE32(node.data(), 16);
  PutLE32(node.data() + 4, static_cast<std::uint32_t>(16 + body.size()));
  PutLE32(node.data() + 8, static_cast<std::uint32_t>(16 + body.size()));
  node.insert(node.end(), body.begin(), body.end());
  return node;
}

Bytes RootValue(const std::vector<E>& entries) {
  Bytes v(16, 0);
  // These 16 bytes put the node header at 0x10 and the first entry at 0x20, the offsets
  // ParseIndexNodeTest patches. The 1024 must agree with the size of the records IndexRecord
  // builds.
  PutLE32(v.data(), 0x30);
  PutLE32(v.data() + 8, 1024);
  Bytes node = Node(entries);
  v.insert(v.end(), node.begin(), node.end());
  return v;
}

// A 1024-byte INDX record at `vcn` with fixups applied as on disk.
Bytes IndexRecord(std::uint64_t vcn, const std::vector<E>& entries) {
  Bytes r(1024, 0);
  std::memcpy(r.data(), "INDX", 4);
  PutLE16(r.data() + 4, 0x28);
  // One check value plus one saved word for each of the two 512-byte sectors makes 3.
  PutLE16(r.data() + 6, 3);
  PutLE64(r.data() + 0x10, vcn);
  Bytes node = Node(entries);
  // The node's header sits at 0x18; its entries start after the update sequence.
  PutLE32(node.data(), 0x28);
  // Moving the entries from 16 to 0x28 past the header leaves room for the update sequence, so the
  // used size has to grow with them.
  const std::size_t body = node.size() - 16;
  PutLE32(node.data() + 4, static_cast<std::uint32_t>(0x28 + body));
  std::copy(node.begin(), node.begin() + 16, r.begin() + 0x18);
  std::copy(node.begin() + 16, node.end(), r.begin() + 0x18 + 0x28);
  PutLE16(r.data() + 0x28, 0x1234);
  // Runs after the entries are copied, because it saves the real last two bytes of each sector (at
  // 510 and 1022) before overwriting them with the check value.
  for (int s = 0; s < 2; ++s) {
    std::uint8_t* tail = r.data() + (s + 1) * 512 - 2;
    r[0x2A + 2 * s] = tail[0];
    r[0x2B + 2 * s] = tail[1];
    PutLE16(tail, 0x1234);
  }
  return r;
}

std::vector<std::string> Walk(const Bytes& root_value,
                              const std::map<std::uint64_t, Bytes>& records, Result<>* result) {
  auto root = ParseIndexRoot(root_value);
  EXPECT_TRUE(root) << root.error().message();
  std::vector<std::string> names;
  *result = WalkIndex(
      *root,
      [&](std::uint64_t vcn) -> Result<Bytes> {
        auto it = records.find(vcn);
        if (it == records.end()) return Error("no such record");
        return it->second;
      },
      [&](const IndexEntry& e) {
        names.push_back(e.file_name.name);
        return true;
      });
  return names;
}

// A child is visited before the entry that points to it: record 0 gives a and b, then the root
// gives c, record 2 gives d, and its last entry leads to record 4 and e.
TEST(WalkIndexTest, InOrderThroughChildren) {
  std::map<std::uint64_t, Bytes> records{
      {0, IndexRecord(0, {{"a"}, {"b"}, {""}})},
      {2, IndexRecord(2, {{"d"}, {"", 4}})},
      {4, IndexRecord(4, {{"e"}, {""}})},
  };
  Result<> r;
  const auto names = Walk(RootValue({{"c", 0}, {"", 2}}), records, &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(WalkIndexTest, CorruptTreesEndWithAnError) {
  struct Case {
    std::string name;
    Bytes root;
    std::map<std::uint64_t, Bytes> records;
  };
  Bytes bad_fixup = IndexRecord(0, {{"a"}, {""}});
  // Turns the low byte of the second sector's check value from 0x34 into 0xCB, so it no longer
  // equals 0x1234.
  bad_fixup[1022] ^= 0xFF;
  Bytes bad_vcn = IndexRecord(7, {{"a"}, {""}});
  std::vector<Case> cases = {
      {"child loops to itself", RootValue({{"", 0}}), {{0, IndexRecord(0, {{"a"}, {"", 0}})}}},
      {"two nodes loop",
       RootValue({{"", 0}}),
       {{0, IndexRecord(0, {{"", 1}})}, {1, IndexRecord(1, {{"", 0}})}}},
      {"fixup mismatch", RootValue({{"", 0}}), {{0, bad_fixup}}},
      {"record of another VCN", RootValue({{"", 0}}), {{0, bad_vcn}}},
      {"missing record", RootValue({{"", 9}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<> r;
    Walk(c.root, c.records, &r);
    EXPECT_FALSE(r);
  }
  // A chain deeper than the bound ends too.
  std::map<std::uint64_t, Bytes> deep;
  // Each record holds just a last entry leading to the next VCN. The check for ErrCorrupt below
  // matters because record 100 is absent, and Walk's reader would report that with a plain error.
  for (std::uint64_t v = 0; v < 100; ++v) deep[v] = IndexRecord(v, {{"", v + 1}});
  Result<> r;
  Walk(RootValue({{"", 0}}), deep, &r);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCorrupt)) << r.error().message();
}

TEST(ParseIndexNodeTest, RejectsBadLengths) {
  Bytes good = RootValue({{"abc"}, {""}});
  ASSERT_TRUE(ParseIndexRoot(good));
  // `at` is an offset into the root value: 0x14 is the node's used size, 0x28 and 0x2A the first
  // entry's length and key length, 0x70 the name length inside its key. The sound entry is 88
  // bytes long with a 72-byte key.
  struct Case {
    std::string name;
    std::size_t at;
    std::uint16_t value;
  } cases[] = {
      {"entry length 0", 0x20 + 8, 0},
      {"entry length past node", 0x20 + 8, 0x1000},
      {"entry length unaligned", 0x20 + 8, 0x51},
      {"key longer than entry", 0x20 + 10, 0x200},
      {"name longer than key", 0x20 + 16 + 0x40, 0xFF},
      {"entries past node", 0x14, 0x0FFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes v = good;
    // The name length is a single byte; a 16-bit write would also overwrite the namespace byte
    // after it.
    if (c.name == "name longer than key") {
      v[c.at] = static_cast<std::uint8_t>(c.value);
    } else {
      PutLE16(v.data() + c.at, c.value);
    }
    auto r = ParseIndexRoot(v);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCorrupt)) << r.error().message();
  }
  // Cuts the value halfway through the 16-byte node header.
  EXPECT_FALSE(ParseIndexRoot(ByteView(good).first(0x18)));
}

}  // namespace
}  // namespace kv::spyglass::diskimage
