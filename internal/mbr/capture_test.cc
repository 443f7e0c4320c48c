/*
 * Runs Capture against boot records written by hand into a sparse in-memory disk, so that
 * partition-table rules can be broken one at a time without a real device. A test fills sectors
 * through Entry and Record, CaptureDisk passes the disk's reader, size and sector sizes to
 * Capture, and the decoded result or the exact error text is compared. The disk also injects read
 * errors and short counts and counts the reads, which shows whether a check fired before or after
 * the disk was touched. Larger layouts come from WithExtended and LongChain, which return a whole
 * disk that the test may go on editing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/mbr/mbr.h"
#include "internal/platform/core/win32.h"

namespace kv::mbr {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// A sparse in-memory disk of 512-byte sectors; unset sectors read as zeros.
class Disk {
 public:
  // The size is only a number handed to Capture; no storage is reserved for it, so a test can
  // claim a disk of terabytes. The default of 64 MiB is 131072 sectors, the limit that the extents
  // in the failure cases are measured against.
  explicit Disk(std::uint64_t size = 64 * kMiB) : size_(size) {}

  // Makes `lba` a boot record (zeros with the 0x55 0xAA signature).
  Bytes& Record(std::uint64_t lba) {
    Bytes& s = sectors_[lba];
    // Only a sector not yet written is initialised. Later calls return it as it stands, so several
    // entries can be added to one record and a deliberately broken signature stays broken.
    if (s.empty()) {
      s.assign(512, 0);
      s[510] = 0x55;
      s[511] = 0xAA;
    }
    return s;
  }
  // Writes entry `slot` of the record at `lba`. CHS bytes are filled with junk to
  // show that they are not interpreted.
  void Entry(std::uint64_t lba, int slot, std::uint8_t status, std::uint8_t type,
             std::uint32_t first, std::uint32_t sectors) {
    // The four 16-byte entries start at byte 446, so slot 3 ends at byte 510, right before the
    // signature. Going through Record also gives the sector its signature, so a test that writes
    // an entry need not add one.
    std::uint8_t* e = Record(lba).data() + 446 + 16 * slot;
    e[0] = status;
    // A type of 0 keeps these bytes zero, because an empty entry with any other content is
    // refused. Entry(0, 3, 0, 0, 0, 5) therefore differs from an empty slot in its sector count
    // alone.
    e[1] = e[2] = e[3] = e[5] = e[6] = e[7] = type == 0 ? 0 : 0xFE;
    e[4] = type;
    PutLE32(e + 8, first);
    PutLE32(e + 12, sectors);
  }

  std::uint64_t size() const { return size_; }
  int reads() const { return reads_; }
  std::optional<Error> fail;
  std::optional<std::size_t> short_count;

  // The returned function holds a pointer to this disk, so the disk must outlive it and must not
  // be moved meanwhile. Edits made to the disk after the call are still seen by later reads.
  ReadAtFunc Reader() {
    return [this](std::span<std::uint8_t> out, std::uint64_t offset) -> Result<std::size_t> {
      // Counted before the failure check, so a read that fails is included in reads().
      ++reads_;
      if (fail) return *fail;
      // Clearing first is what makes an unset sector read as zeros, whatever the caller's buffer
      // held. One stored sector is then copied, so `out` must have room for at least 512 bytes.
      std::fill(out.begin(), out.end(), 0);
      auto it = sectors_.find(offset / 512);
      if (it != sectors_.end()) std::copy(it->second.begin(), it->second.end(), out.begin());
      // short_count changes only the reported count; the buffer has been filled in full. Capture
      // must therefore go by the count and not by the data.
      return short_count.value_or(out.size());
    };
  }

 private:
  std::uint64_t size_;
  std::map<std::uint64_t, Bytes> sectors_;
  int reads_ = 0;
};

// One active primary and, from 4 MiB, an extended partition of 32 MiB.
Disk WithExtended() {
  // The primary covers [2048, 8192) and the extended partition [8192, 73728), so they touch
  // without overlapping. No record is written at 8192: the caller must add the first EBR there, or
  // the capture fails on its signature.
  Disk d;
  d.Entry(0, 0, 0x80, 0x07, 2048, 6144);
  d.Entry(0, 1, 0x00, 0x0F, 8192, 65536);
  return d;
}

Result<Metadata> CaptureDisk(Disk& d, int number = 1, std::uint32_t logical = 512,
                             std::uint32_t physical = 512) {
  return Capture(d.Reader(), number, d.size(), logical, physical);
}

TEST(Capture, PrimariesOnly) {
  Disk d(256 * kMiB);
  d.Entry(0, 0, 0x80, 0x07, 2048, 204800);
  // Slot 1 is skipped on purpose: the result must keep slot positions and not close the gap. The
  // entry starts at 2048 + 204800 = 206848, directly after the first one.
  d.Entry(0, 2, 0x00, 0x83, 206848, 4096);
  PutLE32(d.Record(0).data() + 440, 0xDEADBEEF);
  auto m = CaptureDisk(d, 3, 512, 4096);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->DiskNumber, 3);
  EXPECT_EQ(m->Size, 256 * kMiB);
  EXPECT_EQ(m->LogicalSector, 512u);
  EXPECT_EQ(m->PhysicalSector, 4096u);
  EXPECT_EQ(m->Signature, 0xDEADBEEFu);
  EXPECT_EQ(m->LBA0, d.Record(0));
  const std::array<Entry, 4> want = {Entry{0x07, 2048, 204800, true}, Entry{},
                                     Entry{0x83, 206848, 4096, false}, Entry{}};
  EXPECT_EQ(m->Primary, want);
  EXPECT_TRUE(m->EBR.empty());
  EXPECT_TRUE(m->Logical.empty());
  const std::string json = JsonCompact(ToJson(*m));
  // The quotes are part of the search, since "logical_sector" is present in the JSON and would
  // match a bare "logical".
  EXPECT_EQ(json.find("\"ebr\""), std::string::npos);
  EXPECT_EQ(json.find("\"logical\""), std::string::npos);
}

TEST(Capture, LogicalChain) {
  Disk d = WithExtended();
  // EBR 1 at 8192: logical [10240, 12288), link to the EBR at 8192 + 4096.
  d.Entry(8192, 0, 0, 0x83, 2048, 2048);
  // The two entries of an EBR count from different bases. The logical partition is relative to its
  // own EBR, the link to the start of the extended partition. The bases coincide in the first EBR
  // and separate in the second, where 12288 + 2048 gives 14336.
  d.Entry(8192, 1, 0, 0x05, 4096, 8192);
  // EBR 2 at 12288: logical [14336, 20480), end of chain.
  d.Entry(12288, 0, 0, 0x07, 2048, 6144);
  auto m = CaptureDisk(d);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->EBR.size(), 2u);
  EXPECT_EQ(m->EBR[0], (Sector{8192, d.Record(8192)}));
  EXPECT_EQ(m->EBR[1], (Sector{12288, d.Record(12288)}));
  EXPECT_EQ(m->Logical,
            (std::vector<Entry>{{0x83, 10240, 2048, false}, {0x07, 14336, 6144, false}}));
  EXPECT_EQ(m->Primary[1], (Entry{0x0F, 8192, 65536, false}));
}

TEST(Capture, Failures) {
  // One broken layout and the exact message it must give; an empty `want` means the capture must
  // succeed. Where a layout breaks more than one rule, the message also fixes the order of the
  // checks.
  struct Case {
    const char* name;
    std::function<void(Disk&)> build;
    std::string want;
  };
  // Replaces the whole disk, so a case must call it before making its own edits.
  auto base = [](Disk& d) { d = WithExtended(); };
  // A valid first EBR linking to a second one; the cases change pieces of it.
  auto chain = [base](Disk& d) {
    base(d);
    // Logical data lies at [8193, 8293) and [9193, 9293), with the second EBR at 8192 + 1000 =
    // 9192. The link announces 2000 sectors, which leaves room for the second EBR and its data.
    d.Entry(8192, 0, 0, 0x83, 1, 100);
    d.Entry(8192, 1, 0, 0x05, 1000, 2000);
    d.Entry(9192, 0, 0, 0x83, 1, 100);
  };
  const std::vector<Case> cases = {
      {"signature 55 AB", [](Disk& d) { d.Record(0)[511] = 0xAB; }, "invalid MBR/EBR signature"},
      {"status 0x01", [](Disk& d) { d.Entry(0, 1, 0x01, 0x07, 2048, 10); }, "invalid active flag"},
      {"status checked before the empty rule", [](Disk& d) { d.Entry(0, 0, 0x81, 0, 0, 0); },
       "invalid active flag"},
      {"empty entry with bytes", [](Disk& d) { d.Entry(0, 3, 0, 0, 0, 5); }, "invalid empty entry"},
      {"protective MBR", [](Disk& d) { d.Entry(0, 0, 0, 0xEE, 1, 131071); }, "invalid MBR extent"},
      {"first LBA 0", [](Disk& d) { d.Entry(0, 0, 0x80, 0x07, 0, 100); }, "invalid MBR extent"},
      {"no sectors", [](Disk& d) { d.Entry(0, 0, 0x80, 0x07, 2048, 0); }, "invalid MBR extent"},
      {"slot order: a bad slot 0 before a bad slot 1",
       [](Disk& d) {
         // Both slots are bad in different ways: slot 0 has the type of a protective MBR, slot 1
         // an illegal status. Getting the extent error shows that slot 0 is checked in full before
         // slot 1 is looked at.
         d.Entry(0, 0, 0, 0xEE, 1, 10);
         d.Entry(0, 1, 0x02, 0x07, 2048, 10);
       },
       "invalid MBR extent"},
      {"one sector past the disk", [](Disk& d) { d.Entry(0, 0, 0x80, 0x07, 2048, 131072 - 2047); },
       "partition outside disk"},
      {"overlapping primaries",
       [](Disk& d) {
         // Ends at 2048 + 2049 = 4097, one sector into the next partition. The adjacent case
         // further down ends at 4096 and is accepted.
         d.Entry(0, 0, 0x80, 0x07, 2048, 2049);
         d.Entry(0, 1, 0, 0x83, 4096, 4096);
       },
       "overlapping primary partitions"},
      {"overlap with an extended partition",
       [](Disk& d) {
         d.Entry(0, 0, 0, 0x05, 2048, 8192);
         d.Entry(0, 1, 0x80, 0x07, 4096, 100);
       },
       "overlapping primary partitions"},
      {"two extended partitions",
       [base](Disk& d) {
         base(d);
         // Placed beyond the first extended partition, which ends at 73728, so the overlap check
         // cannot fire before the one for a second extended partition.
         d.Entry(0, 2, 0, 0x85, 80000, 100);
       },
       "invalid extended partition"},
      {"active extended partition",
       [](Disk& d) {
         d.Entry(0, 0, 0x80, 0x07, 2048, 100);
         // A valid active primary sits in slot 0 and the two extents do not overlap. The
         // extended-partition error must also come before the count of active primaries.
         d.Entry(0, 1, 0x80, 0x05, 8192, 100);
       },
       "invalid extended partition"},
      {"two active primaries",
       [](Disk& d) {
         d.Entry(0, 0, 0x80, 0x07, 2048, 100);
         d.Entry(0, 1, 0x80, 0x07, 4096, 100);
       },
       "BIOS requires exactly one active primary partition"},
      {"no active primary", [](Disk& d) { d.Entry(0, 0, 0, 0x07, 2048, 100); },
       "BIOS requires exactly one active primary partition"},
      {"empty table", [](Disk& d) { d.Record(0); },
       "BIOS requires exactly one active primary partition"},
      {"EBR without signature", [base](Disk& d) { base(d); }, "invalid MBR/EBR signature"},
      {"EBR with an empty first entry",
       [base](Disk& d) {
         base(d);
         d.Record(8192);
       },
       "invalid logical partition"},
      {"EBR whose first entry is extended",
       [base](Disk& d) {
         base(d);
         d.Entry(8192, 0, 0, 0x05, 1, 100);
       },
       "invalid logical partition"},
      {"active logical partition",
       [base](Disk& d) {
         base(d);
         d.Entry(8192, 0, 0x80, 0x83, 1, 100);
       },
       "invalid logical partition"},
      {"EBR with a third entry",
       [chain](Disk& d) {
         chain(d);
         d.Entry(9192, 2, 0, 0x83, 200, 100);
       },
       "invalid logical partition"},
      {"EBR with a fourth entry",
       [chain](Disk& d) {
         chain(d);
         d.Entry(8192, 3, 0, 0x83, 200, 100);
       },
       "invalid logical partition"},
      {"logical partition past the extended one",
       [base](Disk& d) {
         base(d);
         // Starts at 8193 and ends at 73729, one sector beyond the extended partition's end at
         // 73728.
         d.Entry(8192, 0, 0, 0x83, 1, 65536);
       },
       "logical partition outside extended partition"},
      {"overlapping logical partitions, later one first",
       [base](Disk& d) {
         base(d);
         d.Entry(8192, 0, 0, 0x83, 3000, 100);   // [11192, 11292)
         d.Entry(8192, 1, 0, 0x05, 1000, 2000);  // EBR at 9192
         d.Entry(9192, 0, 0, 0x83, 2050, 100);   // [11242, 11342)
       },
       "overlapping logical partitions"},
      // The first EBR lies at the extended partition's start, so a link back to it
      // has a relative first LBA of 0, which the record check refuses first.
      {"link back to the first EBR",
       [chain](Disk& d) {
         chain(d);
         d.Entry(9192, 1, 0, 0x05, 0, 100);
       },
       "invalid MBR extent"},
      {"link back to an EBR already read",
       [chain](Disk& d) {
         chain(d);
         // Relative LBA 1000 is 8192 + 1000 = 9192, the very EBR that holds the link. Without
         // detection of repeated EBRs such a chain would loop.
         d.Entry(9192, 1, 0, 0x05, 1000, 100);
       },
       "invalid EBR chain"},
      {"logical data over a later EBR",
       [base](Disk& d) {
         base(d);
         d.Entry(8192, 0, 0, 0x83, 1, 2000);     // [8193, 10193) covers 9192
         d.Entry(8192, 1, 0, 0x05, 1000, 2000);  // EBR at 9192
         d.Entry(9192, 0, 0, 0x83, 2000, 100);   // [11192, 11292)
       },
       "EBR overlaps logical data"},
      {"link of another type",
       [chain](Disk& d) {
         chain(d);
         d.Entry(8192, 1, 0, 0x83, 1000, 2000);
       },
       "invalid EBR link"},
      {"active link",
       [chain](Disk& d) {
         chain(d);
         d.Entry(8192, 1, 0x80, 0x05, 1000, 2000);
       },
       "invalid EBR link"},
      {"link past the extended partition",
       [chain](Disk& d) {
         chain(d);
         // 1000 + 64537 = 65537, one sector more than the extended partition's 65536. The next
         // case uses one sector less and passes.
         d.Entry(8192, 1, 0, 0x05, 1000, 65536 - 999);
       },
       "invalid EBR link"},
      {"link ending at the extended partition's end",
       [chain](Disk& d) {
         chain(d);
         d.Entry(8192, 1, 0, 0x05, 1000, 65536 - 1000);
       },
       ""},
      {"primary ending at the last sector",
       [](Disk& d) { d.Entry(0, 0, 0x80, 0x07, 2048, 131072 - 2048); }, ""},
      {"adjacent primaries",
       [](Disk& d) {
         d.Entry(0, 0, 0x80, 0x07, 2048, 2048);
         d.Entry(0, 1, 0, 0x83, 4096, 4096);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh disk for each case, so that no edit carries over to the next one.
    Disk d;
    c.build(d);
    auto m = CaptureDisk(d);
    if (c.want.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().message();
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), c.want);
    }
  }
}

TEST(Capture, Geometry) {
  struct Case {
    const char* name;
    int number;
    std::uint64_t size;
    std::uint32_t logical, physical;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"4096-byte logical sectors", 0, 64 * kMiB, 4096, 4096, "unsupported BIOS sector geometry"},
      {"physical 520", 0, 64 * kMiB, 512, 520, "unsupported BIOS sector geometry"},
      {"size not a multiple of 512", 0, 1000000001, 512, 512, "unsupported BIOS sector geometry"},
      {"size 2^63", 0, std::uint64_t{1} << 63, 512, 512, "unsupported BIOS sector geometry"},
      {"negative disk number", -1, 64 * kMiB, 512, 512, "unsupported BIOS sector geometry"},
      {"size 0", 0, 0, 512, 512, "sector outside disk"},
      {"physical 4096", 0, 64 * kMiB, 512, 4096, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d(c.size);
    // A valid table, so a refusal can only come from the geometry arguments.
    d.Entry(0, 0, 0x80, 0x07, 1, 10);
    auto m = Capture(d.Reader(), c.number, c.size, c.logical, c.physical);
    if (c.want.empty()) {
      EXPECT_TRUE(m.has_value());
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), c.want);
      // These arguments must be refused before the disk is touched.
      EXPECT_EQ(d.reads(), 0);
    }
  }
  Disk d;
  auto m = CaptureDisk(d, 0, 512, 520);
  ASSERT_FALSE(m.has_value());
  // Checks the error by identity as well as by text, since callers may branch on the sentinel.
  EXPECT_TRUE(Is(m.error(), ErrUnsupportedGeometry));
}

TEST(Capture, ReadFailures) {
  Disk d;
  d.Entry(0, 0, 0x80, 0x07, 1, 10);
  d.fail = platform::Win32Error(platform::ERROR_CRC);
  auto m = CaptureDisk(d);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(),
            "short sector read: データ エラー (巡回冗長検査 (CRC) エラー) です。");
  // The prefix added to the message must not hide the cause: the Win32 code has to stay
  // retrievable from the wrapped error.
  EXPECT_EQ(platform::Win32CodeOf(m.error()), platform::ERROR_CRC);

  d.fail.reset();
  // One byte less than a sector, reported without an error. Capture has to supply the cause
  // itself, since the reader gave none.
  d.short_count = 511;
  m = CaptureDisk(d);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "short sector read: unexpected end of disk");
  EXPECT_TRUE(Is(m.error(), ErrUnexpectedEnd));
}

TEST(Capture, PrimaryAtTheLbaLimit) {
  // A disk of 2^32 + 2048 sectors (sparse, never read past LBA 0).
  const std::uint64_t sectors = (std::uint64_t{1} << 32) + 2048;
  Disk d(sectors * 512);
  d.Entry(0, 0, 0x80, 0x07, 2048, 0xFFFFF800u);  // ends at 2^32 exactly
  EXPECT_TRUE(CaptureDisk(d).has_value());
  // Ends at 2^32 + 1, which is still 2047 sectors inside this disk. The refusal therefore comes
  // from the limit of 2^32 on the end of a partition, not from the disk size.
  d.Entry(0, 0, 0x80, 0x07, 2049, 0xFFFFF800u);  // one past
  auto m = CaptureDisk(d);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "partition outside disk");
}

// A chain of `count` EBRs, each with a one-sector logical partition after it; the
// last one links to one more EBR when `extra_link`.
Disk LongChain(int count, bool extra_link) {
  Disk d(32 * kMiB);
  const std::uint32_t x = 2048;
  // Room for 4097 pairs of EBR and data sector plus a margin, so even the longest chain built here
  // stays inside the extended partition.
  const std::uint32_t length = 2 * 4097 + 10;
  d.Entry(0, 0, 0x80, 0x07, 1, 100);
  d.Entry(0, 1, 0, 0x05, x, length);
  // With `extra_link` the additional EBR is really written and valid, so the length limit is the
  // only reason left to refuse the chain.
  for (int i = 0; i < count + (extra_link ? 1 : 0); ++i) {
    const std::uint32_t at = x + 2 * i;
    d.Entry(at, 0, 0, 0x83, 1, 1);
    // Links count from the extended partition's start, so EBR i + 1 is at 2 * (i + 1). With a
    // count of 3 and no extra link, i = 0 and 1 link onward and i = 2 ends the chain.
    if (i + 1 < count || (extra_link && i + 1 == count)) d.Entry(at, 1, 0, 0x05, 2 * (i + 1), 2);
  }
  return d;
}

TEST(Capture, ChainLimit) {
  Disk full = LongChain(4096, false);
  auto m = CaptureDisk(full);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->EBR.size(), 4096u);
  // The last EBR is at 2048 + 2 * 4095 = 10238 and its partition one sector later, at 10239.
  EXPECT_EQ(m->Logical.back(), (Entry{0x83, 2048 + 2 * 4095 + 1, 1, false}));

  Disk over = LongChain(4096, true);
  m = CaptureDisk(over);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "invalid EBR chain");
  EXPECT_EQ(over.reads(), 4097);  // LBA 0 and 4096 EBRs; the 4097th is never read
}

TEST(Extended, Types) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int t = 0; t < 256; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Extended(static_cast<std::uint8_t>(t)), t == 0x05 || t == 0x0F || t == 0x85);
  }
}

}  // namespace
}  // namespace kv::mbr
