/*
 * Runs tables of cases through ntfsEntryName and ntfsEntryMetadata, each pinning one step of their
 * fallback order. Most name cases share one list of record names, while the metadata cases bring
 * their own streams and are all asked about the same entry name.
 */
#include "internal/spyglass/diskimage/ntfs_names.h"

#include <gtest/gtest.h>

namespace kv::spyglass::diskimage {
namespace {

FileName Name(std::string name, NameSpace ns, std::uint64_t parent) {
  FileName fn;
  fn.name = std::move(name);
  fn.name_space = static_cast<std::uint8_t>(ns);
  fn.parent_ref = parent;
  return fn;
}

TEST(NtfsEntryNameTest, Table) {
  // Sets the top 16 bits, so 7 | kSeq must compare equal to 7 once the reference is masked.
  constexpr std::uint64_t kSeq = 3ULL << 48;  // sequence bits do not count
  // The order matters. For parent 7 the blank name is skipped, "Elsewhere.txt" is held as a
  // fallback and the last name wins; for parent 0 "Elsewhere.txt" is the first usable long name
  // and is returned at once.
  const std::vector<FileName> names{
      Name("LONGFI~1.TXT", NameSpace::kDos, 7),
      Name(" ", NameSpace::kWin32, 7),
      Name("Elsewhere.txt", NameSpace::kWin32, 9),
      Name("Long File Name.txt", NameSpace::kWin32, 7 | kSeq),
  };
  struct Case {
    std::string name;
    FileName index;
    std::vector<FileName> record;
    std::string want;
  } cases[] = {
      {"long index name is used", Name("  Own.txt\0", NameSpace::kPosix, 7), names, "Own.txt"},
      {"DOS+Win32 index name is used", Name("SHORT.TXT", NameSpace::kDosWin32, 7), names,
       "SHORT.TXT"},
      {"DOS index name: long name of the same parent",
       Name("LONGFI~1.TXT", NameSpace::kDos, 7 | kSeq), names, "Long File Name.txt"},
      {"parent 0 matches every parent", Name("LONGFI~1.TXT", NameSpace::kDos, 0), names,
       "Elsewhere.txt"},
      {"no long name under the parent: any parent", Name("X~1", NameSpace::kDos, 8), names,
       "Elsewhere.txt"},
      {"only DOS names: the one of the parent",
       Name("", NameSpace::kWin32, 7),
       {Name("A~1", NameSpace::kDos, 6), Name("B~1", NameSpace::kDos, 7)},
       "B~1"},
      {"nothing found: the index name",
       Name("C~1", NameSpace::kDos, 7),
       {Name("A~1", NameSpace::kDos, 6)},
       "C~1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ntfsEntryName(c.index, c.record), c.want);
  }
}

TEST(NtfsEntryMetadataTest, Table) {
  // Two distinct times show that a named stream counts for the time though not for the size:
  // "A.TXT" with "a.txt:ads" gives size 5 but time t2.
  const Time t1 = Time::FromUnix(100), t2 = Time::FromUnix(200);
  struct Case {
    std::string name;
    std::vector<StreamInfo> streams;
    EntryMetadata want;
  } cases[] = {
      {"no streams", {}, {false, 0, Time()}},
      {"folder", {{"d", 0, true, t2}}, {true, 0, t2}},
      {"the stream named like the entry, ignoring case",
       {{"A.TXT", 5, false, t1}, {"a.txt:ads", 99, false, t2}, {"other", 50, false, t1}},
       {false, 5, t2}},
      {"the last of several with the name",
       {{"a.txt", 5, false, t1}, {"A.txt", 3, false, t1}},
       {false, 3, t1}},
      {"else the largest unnamed",
       {{"x", 5, false, t1}, {"y", 8, false, t1}, {"y:s", 80, false, t1}},
       {false, 8, t1}},
      {"folder records do not count for the size",
       {{"a.txt", 0, true, t1}, {"z", 4, false, t1}},
       {true, 4, t1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry name is fixed, so the streams alone decide between a match and the fallback. In
    // the last case the folder record has the right name but is passed over, and "z" supplies the
    // 4.
    const EntryMetadata got = ntfsEntryMetadata("a.txt", c.streams);
    EXPECT_EQ(got.is_dir, c.want.is_dir);
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.modified_at, c.want.modified_at);
  }
}

}  // namespace
}  // namespace kv::spyglass::diskimage
