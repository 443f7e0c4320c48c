/*
 * Checks browsing and row reading over whole generations: a fixture test builds catalogs in a test
 * repository, then asks a Reader about them by machine and generation ID. AddCurrent writes
 * through FileInserter, so browse_entries is filled; AddOlder writes plain SQL without that table,
 * so a listing has to come from the files rows. Both go through AddGeneration, which makes the
 * generation folder before the catalog. Listings are compared as text made by Show, so order
 * counts as much as content.
 */
#include "internal/repository/browse.h"

#include <gtest/gtest.h>

#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/catalog_test_util.h"
#include "internal/repository/generation_testing.h"
#include "internal/repository/reader.h"
#include "internal/sqlitecrypto/database.h"
#include "internal/sqlitecrypto/statement.h"

namespace kv::repository {
namespace {

using catalog_testing::HexID;
using sqlitecrypto::Exec;
using testing::kMachineA;
using testing::MachineKey;
using testing::TestRepository;

// As text kT1 is 2020-09-13T12:26:40.000000123Z and kT2 is 2020-09-13T12:28:20Z. The older
// catalogs spell out these same strings, so a change here must be made there too.
const Time kT1 = Time::FromUnix(1600000000, 123);
const Time kT2 = Time::FromUnix(1600000100);

// Leaves ObjectID and Chunks empty; callers that need them set them afterwards. The default mode
// 0644 is the 420 seen in the SQL of the older catalogs.
FileEntry Entry(std::string path, std::int64_t size, std::string version, Time t = kT2,
                std::uint32_t mode = 0644, std::uint32_t attributes = 0) {
  FileEntry e;
  e.Path = std::move(path);
  e.Size = size;
  e.Mode = mode;
  e.ModifiedAt = t;
  e.Attributes = attributes;
  e.VersionType = std::move(version);
  return e;
}

// The default zero time is what a folder gets when only a deeper path implies it.
BrowseEntry Dir(std::string name, std::string path, Time t = Time()) {
  return BrowseEntry{std::move(name), std::move(path), 0, true, t};
}
BrowseEntry File(std::string name, std::string path, std::int64_t size, Time t = kT2) {
  return BrowseEntry{std::move(name), std::move(path), size, false, t};
}

// Renders entries in list order, one line each, so a single string comparison covers order and
// every field. The folder docs at kT1 gives "D docs docs 0 2020-09-13T12:26:40.000000123Z".
std::string Show(const std::vector<BrowseEntry>& entries) {
  std::string out;
  for (const BrowseEntry& e : entries) {
    out += (e.Dir ? "D " : "F ") + e.Name + " " + e.Path + " " + std::to_string(e.Size) + " " +
           FormatRFC3339Nano(e.ModifiedAt) + "\n";
  }
  return out;
}

std::vector<std::string> Paths(const std::vector<FileEntry>& rows) {
  std::vector<std::string> out;
  for (const FileEntry& r : rows) out.push_back(r.Path);
  return out;
}

class BrowseTest : public ::testing::Test {
 protected:
  // A committed generation with an empty catalog made by `make_catalog`.
  template <class MakeCatalog>
  std::string AddGeneration(int n, MakeCatalog make_catalog) {
    const Manifest m = repo_.ManifestOf(kMachineA, n);
    const std::string folder = repo_.AddGeneration(m, key_);
    make_catalog(CatalogPath(folder));
    return m.GenerationID;
  }

  // A catalog written by the inserter, browse rows included.
  std::string AddCurrent(int n, const std::vector<FileEntry>& entries) {
    // The callback returns void because ASSERT macros need that; a failed one ends only the
    // callback, and the generation ID is still returned.
    return AddGeneration(n, [&](const std::string& path) {
      auto db = CreateCatalog(path, key_);
      ASSERT_TRUE(db.has_value()) << db.error().message();
      // Declared after db, so it is destroyed first and its rollback, if one is due, still finds
      // an open connection.
      auto ins = NewFileInserter(db->get());
      ASSERT_TRUE(ins.has_value()) << ins.error().message();
      for (const FileEntry& e : entries) {
        auto r = ins->Insert(e);
        ASSERT_TRUE(r.has_value()) << e.Path << ": " << r.error().message();
      }
      ASSERT_TRUE(ins->Commit().has_value());
      // A chunk row whose path has no files row.
      ASSERT_TRUE(Exec(db->get(), "INSERT INTO chunks VALUES('orphan',0,'" + HexID(99) + "',1,0)")
                      .has_value());
    });
  }

  // A catalog in an older form, made with plain SQL: `files_table`, the chunks
  // table without its offset index, no browse table, then `inserts`.
  std::string AddOlder(int n, const std::string& files_table, const std::string& inserts) {
    return AddGeneration(n, [&](const std::string& path) {
      auto db = sqlitecrypto::Create(path, key_);
      ASSERT_TRUE(db.has_value()) << db.error().message();
      // The order matters: the tables must exist before the rows of `inserts` go in.
      for (const std::string& sql :
           {std::string("PRAGMA journal_mode=OFF"), files_table,
            std::string("CREATE TABLE chunks(path TEXT NOT NULL,ordinal INTEGER NOT NULL,"
                        "object_id TEXT NOT NULL,logical_size INTEGER NOT NULL,"
                        "byte_offset INTEGER NOT NULL DEFAULT 0,PRIMARY KEY(path,ordinal))"),
            inserts}) {
        auto r = Exec(db->get(), sql);
        ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
      }
    });
  }

  Reader reader() const { return Reader{repo_.root(), MachineKey(9), key_}; }

  TestRepository repo_;
  Bytes key_ = MachineKey();
};

const char kOldFiles[] =
    "CREATE TABLE files(path TEXT PRIMARY KEY,size INTEGER NOT NULL,mode INTEGER NOT NULL,"
    "modified_at TEXT NOT NULL,version_type TEXT NOT NULL,object_id TEXT)";

// Covers the cases that listings tell apart: a folder with its own row (docs), folders known only
// from deeper paths (docs/sub, z, z/y), hidden or system files, and a partition image. The entries
// are not in path order, so a sorted result cannot come from insertion order.
std::vector<FileEntry> CurrentEntries() {
  FileEntry image = Entry("@partition/d0/p2", 8 << 20, std::string(kVersionPartitionImage), kT1, 0);
  image.Chunks = {ChunkRef{0, HexID(1), 4 << 20, 0}, ChunkRef{1, HexID(2), 4 << 20, 4 << 20}};
  FileEntry single = Entry("docs/a.txt", 10, std::string(kVersionSingleObject));
  single.ObjectID = HexID(3);
  FileEntry listed = Entry("c.txt", 20, std::string(kVersionChunkList));
  listed.Chunks = {ChunkRef{0, HexID(4), 20, 0}};
  return {
      Entry("docs", 0, std::string(kVersionMetadataOnly), kT1, kModeDir | 0755,
            kFileAttributeDirectory),
      single,
      Entry("docs/sub/b.txt", 30, std::string(kVersionChunkList)),
      listed,
      Entry("pagefile.sys", 40, std::string(kVersionChunkList), kT2, 0644,
            kFileAttributeHidden | kFileAttributeSystem),
      Entry("docs/desktop.ini", 5, std::string(kVersionChunkList), kT2, 0644, kFileAttributeSystem),
      image,
      Entry("z/y/x.txt", 1, std::string(kVersionChunkList)),
  };
}

TEST_F(BrowseTest, CurrentCatalogWithBrowseTable) {
  const std::string gen = AddCurrent(1, CurrentEntries());
  const Reader r = reader();

  // docs keeps kT1 from its own row although docs/a.txt implies it again later, while z exists
  // only through z/y/x.txt. Folders come first, so z precedes c.txt; pagefile.sys and the
  // partition image are absent.
  const std::string top =
      Show({Dir("docs", "docs", kT1), Dir("z", "z"), File("c.txt", "c.txt", 20)});
  const std::string docs = Show({Dir("sub", "docs/sub"), File("a.txt", "docs/a.txt", 10)});
  // Several spellings of one folder must give one listing. A missing folder, the partition root
  // and a file such as c.txt give an empty list, not an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", top},
      {"/", top},
      {"\\", top},
      {"//", top},
      {"docs", docs},
      {"/docs/", docs},
      {"docs\\", docs},
      {"\\docs", docs},
      {"docs/sub", Show({File("b.txt", "docs/sub/b.txt", 30)})},
      {"z", Show({Dir("y", "z/y")})},
      {"missing", ""},
      {"@partition", ""},
      {"c.txt", ""},
  };
  for (const auto& [folder, want] : cases) {
    SCOPED_TRACE("folder " + folder);
    auto children = r.BrowseChildren(kMachineA, gen, folder);
    ASSERT_TRUE(children.has_value()) << children.error().message();
    EXPECT_EQ(Show(*children), want);
  }
}

TEST_F(BrowseTest, RowListings) {
  const std::string gen = AddCurrent(1, CurrentEntries());
  const Reader r = reader();

  auto list = r.ListFiles(kMachineA, gen);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // Hidden, system and partition rows are included here, unlike in browsing. The order is by bytes
  // of the full path, so "@" sorts before the letters.
  const std::vector<std::string> all = {
      "@partition/d0/p2", "c.txt",          "docs",         "docs/a.txt",
      "docs/desktop.ini", "docs/sub/b.txt", "pagefile.sys", "z/y/x.txt"};
  EXPECT_EQ(Paths(*list), all);
  // ListFiles leaves the chunks out even for rows that have some; Files below must return them.
  for (const FileEntry& e : *list) EXPECT_TRUE(e.Chunks.empty()) << e.Path;

  auto files = r.Files(kMachineA, gen);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(Paths(*files), all);
  const std::vector<FileEntry> written = CurrentEntries();
  // Results are in path order and the written entries are not, so partners are matched by path
  // before the whole entries are compared.
  for (const FileEntry& e : *files) {
    SCOPED_TRACE(e.Path);
    auto it = std::find_if(written.begin(), written.end(),
                           [&](const FileEntry& w) { return w.Path == e.Path; });
    ASSERT_NE(it, written.end());
    EXPECT_EQ(e, *it);
  }

  auto images = r.PartitionImages(kMachineA, gen);
  ASSERT_TRUE(images.has_value()) << images.error().message();
  ASSERT_EQ(Paths(*images), std::vector<std::string>{"@partition/d0/p2"});
  EXPECT_TRUE((*images)[0].Chunks.empty());

  // Pairs a requested path with the stored path it must find; an empty second value means not
  // found. A path is resolved first, so docs/./sub/../a.txt finds docs/a.txt. The path orphan has
  // a chunks row but no files row, which is not enough to exist.
  const std::vector<std::pair<std::string, std::string>> lookups = {
      {"docs/a.txt", "docs/a.txt"},
      {"docs/./sub/../a.txt", "docs/a.txt"},
      {"docs//a.txt", "docs/a.txt"},
      {"docs\\a.txt", "docs/a.txt"},
      {"@partition/d0/p2", "@partition/d0/p2"},
      {"docs/missing.txt", ""},
      {"orphan", ""},
  };
  for (const auto& [path, want] : lookups) {
    SCOPED_TRACE(path);
    auto e = r.File(kMachineA, gen, path);
    if (want.empty()) {
      ASSERT_FALSE(e.has_value());
      EXPECT_TRUE(IsNotFound(e.error())) << e.error().message();
    } else {
      ASSERT_TRUE(e.has_value()) << e.error().message();
      EXPECT_EQ(e->Path, want);
    }
  }
  // A single lookup does load the chunks, which the PartitionImages listing leaves out.
  EXPECT_EQ(r.File(kMachineA, gen, "@partition/d0/p2")->Chunks.size(), 2u);
}

// The inserter writes no browse rows for images, so the browse table stays empty; that must give
// empty listings, even for @partition/d0, which has a files row under it.
TEST_F(BrowseTest, CatalogOfPartitionImagesOnly) {
  const std::string gen = AddCurrent(
      1, {Entry("@partition/d0/p1", 4 << 20, std::string(kVersionPartitionImage), kT1, 0),
          Entry("@partition/d1/p3", 4 << 20, std::string(kVersionPartitionImage), kT1, 0)});
  const Reader r = reader();
  for (const std::string folder : {"", "/", "@partition", "@partition/d0"}) {
    SCOPED_TRACE(folder);
    auto children = r.BrowseChildren(kMachineA, gen, folder);
    ASSERT_TRUE(children.has_value()) << children.error().message();
    EXPECT_TRUE(children->empty());
  }
  auto images = r.PartitionImages(kMachineA, gen);
  ASSERT_TRUE(images.has_value());
  EXPECT_EQ(Paths(*images), (std::vector<std::string>{"@partition/d0/p1", "@partition/d1/p3"}));
}

TEST_F(BrowseTest, OlderCatalogWithoutAttributesOrBrowseTable) {
  // "0" directly follows "/" in byte order, so a0/d.txt sits just past the key range of a/, and
  // ab/c.txt shares the prefix a without being inside. The row m is a folder only by its mode,
  // 2147483648 or bit 31; a is one by its version type. The unreadable time of c.txt has to become
  // the zero time, and disk.img is an image outside @partition/.
  const std::string gen =
      AddOlder(1, kOldFiles,
               "INSERT INTO files VALUES"
               "('a',0,0,'2020-09-13T12:26:40.000000123Z','metadata_only',NULL),"
               "('a/b.txt',5,420,'2020-09-13T12:28:20Z','chunk_list',NULL),"
               "('a//f.txt',6,420,'2020-09-13T12:28:20Z','chunk_list',NULL),"
               "('a\\e.txt',7,420,'2020-09-13T12:28:20Z','chunk_list',NULL),"
               "('ab/c.txt',1,420,'2020-09-13T12:28:20Z','chunk_list',NULL),"
               "('a0/d.txt',1,420,'2020-09-13T12:28:20Z','chunk_list',NULL),"
               "('c.txt',2,420,'not a time','single_object','" +
                   HexID(5) +
                   "'),"
                   "('m',0,2147483648,'2020-09-13T12:28:20Z','chunk_list',NULL),"
                   "('z/y/x.txt',3,420,'2020-09-13T12:28:20Z','chunk_list',NULL),"
                   "('@partition/d0/p1',9,0,'2020-09-13T12:28:20Z','partition_image',NULL),"
                   "('disk.img',9,0,'2020-09-13T12:28:20Z','partition_image',NULL)");
  const Reader r = reader();
  // Only b.txt appears under a: a//f.txt is in the key range but has an empty component, and
  // a\e.txt is stored with a backslash and falls outside it. Folder a takes kT1 from its own row;
  // a0, ab and z have none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", Show({Dir("a", "a", kT1), Dir("a0", "a0"), Dir("ab", "ab"), Dir("m", "m", kT2),
                 Dir("z", "z"), File("c.txt", "c.txt", 2, Time())})},
      {"/a/", Show({File("b.txt", "a/b.txt", 5)})},
      {"a\\", Show({File("b.txt", "a/b.txt", 5)})},
      {"z", Show({Dir("y", "z/y")})},
      {"z/y", Show({File("x.txt", "z/y/x.txt", 3)})},
      {"@partition", ""},
      {"nowhere", ""},
  };
  for (const auto& [folder, want] : cases) {
    SCOPED_TRACE("folder " + folder);
    auto children = r.BrowseChildren(kMachineA, gen, folder);
    ASSERT_TRUE(children.has_value()) << children.error().message();
    EXPECT_EQ(Show(*children), want);
  }

  auto files = r.Files(kMachineA, gen);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(files->size(), 11u);
  for (const FileEntry& e : *files) EXPECT_EQ(e.Attributes, 0u) << e.Path;
  auto images = r.PartitionImages(kMachineA, gen);
  ASSERT_TRUE(images.has_value());
  // disk.img is included, so an image is told by its version type and not by its path.
  EXPECT_EQ(Paths(*images), (std::vector<std::string>{"@partition/d0/p1", "disk.img"}));
}

TEST_F(BrowseTest, OlderCatalogWithAttributesInCapitals) {
  // The column name is in capitals and must still be found. The values are bits: 2 hidden, 4
  // system, 16 directory, so 18 is a hidden directory. Value 32 does not affect the listing, and
  // the row Windows is a folder through 16 alone, its mode being 0.
  const std::string gen = AddOlder(
      1,
      "CREATE TABLE files(path TEXT PRIMARY KEY,size INTEGER NOT NULL,mode INTEGER NOT NULL,"
      "modified_at TEXT NOT NULL,version_type TEXT NOT NULL,object_id TEXT,ATTRIBUTES INTEGER)",
      "INSERT INTO files VALUES"
      "('Windows',0,0,'2020-09-13T12:28:20Z','chunk_list',NULL,16),"
      "('hidden/x.txt',1,420,'2020-09-13T12:28:20Z','chunk_list',NULL,0),"
      "('secret.txt',1,420,'2020-09-13T12:28:20Z','chunk_list',NULL,2),"
      "('boot.ini',1,420,'2020-09-13T12:28:20Z','chunk_list',NULL,4),"
      "('hidden',0,0,'2020-09-13T12:28:20Z','metadata_only',NULL,18),"
      "('readme.txt',8,420,'2020-09-13T12:28:20Z','chunk_list',NULL,32)");
  const Reader r = reader();
  auto top = r.BrowseChildren(kMachineA, gen, "");
  ASSERT_TRUE(top.has_value()) << top.error().message();
  // The hidden folder's own row is skipped; its content still names it.
  EXPECT_EQ(Show(*top), Show({Dir("Windows", "Windows", kT2), Dir("hidden", "hidden"),
                              File("readme.txt", "readme.txt", 8)}));
  // Hidden entries are missing from browsing only; a lookup by path still returns them with their
  // attributes.
  auto e = r.File(kMachineA, gen, "secret.txt");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->Attributes, 2u);
}

TEST_F(BrowseTest, LookupFailuresComeFirst) {
  const std::string gen = AddCurrent(1, CurrentEntries());
  Manifest uncommitted = repo_.ManifestOf(kMachineA, 2);
  repo_.AddGeneration(uncommitted, key_, /*commit=*/false);

  const Reader r = reader();
  // Has the same root but no keys, so a committed generation is there but cannot be read.
  const Reader keyless{repo_.root(), {}, {}};
  struct Case {
    std::string name;
    const Reader* reader;
    std::string generation;
    bool not_found;
    std::string message;
  };
  // An ID that climbs with "../" is answered as not found even though gen itself exists. The
  // keyless message says that the backup is encrypted and must be unlocked with its password.
  const std::vector<Case> cases = {
      {"uncommitted", &r, uncommitted.GenerationID, true, ""},
      {"unsafe ID", &r, "../" + gen, true, ""},
      {"no key", &keyless, gen, false,
       "暗号化されたバックアップです。バックアップパスワードで解錠してください"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Error> errors;
    if (auto v = c.reader->ListFiles(kMachineA, c.generation); !v) errors.push_back(v.error());
    if (auto v = c.reader->Files(kMachineA, c.generation); !v) errors.push_back(v.error());
    if (auto v = c.reader->File(kMachineA, c.generation, "c.txt"); !v) errors.push_back(v.error());
    if (auto v = c.reader->PartitionImages(kMachineA, c.generation); !v) {
      errors.push_back(v.error());
    }
    if (auto v = c.reader->BrowseChildren(kMachineA, c.generation, ""); !v) {
      errors.push_back(v.error());
    }
    // Successful calls add nothing to errors, so this count is what proves that all five failed.
    ASSERT_EQ(errors.size(), 5u);
    for (const Error& err : errors) {
      if (c.not_found) {
        EXPECT_TRUE(IsNotFound(err)) << err.message();
      } else {
        EXPECT_EQ(err.message(), c.message);
      }
    }
  }
}

TEST(BrowseFolderKeyTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},     {"/", ""},    {"\\", ""},          {"a", "a"},
      {"/a/", "a"}, {"a\\", "a"}, {"\\a\\b\\", "a/b"}, {"a//b", "a//b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(browseFolderKey(in), want);
  }
}

}  // namespace
}  // namespace kv::repository
