/*
 * Checks encrypted catalogs end to end: tables are written through Create(), reopened through
 * Open() and then examined both through SQL and as raw bytes on disk. WriteCatalog and Count serve
 * many of the tests, the first filling table t with keys from 0 and the second returning its row
 * count or the SQLite error. Tests that touch files work in a fresh TempDir. The VFS list and
 * TMPDIR belong to the whole process, so the tests that predict a VFS name or redirect temporary
 * files need to run without other catalogs being opened meanwhile.
 */
#include "internal/sqlitecrypto/database.h"

#include <sqlite3.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/sqlitecrypto/sqlite_error.h"
#include "internal/sqlitecrypto/statement.h"
#include "internal/sqlitecrypto/test_util.h"

namespace kv::sqlitecrypto {
namespace {

using kv::testing::TempDir;
using testing::ReadAll;
using testing::TestKey;

// Asks SQLite's process-wide list. The view is copied first because sqlite3_vfs_find needs a
// terminated string.
bool Registered(std::string_view name) {
  return sqlite3_vfs_find(std::string(name).c_str()) != nullptr;
}

// Writes a small table of `rows` rows through a new catalog at `path`.
void WriteCatalog(const std::string& path, ByteView key, int rows) {
  // A failed ASSERT returns only from this helper, so the calling test goes on and reports its own
  // failures too.
  auto db = Create(path, key);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // No journal appears beside the catalog. ROLLBACK is unavailable in this mode, and the helper
  // only commits.
  ASSERT_TRUE(Exec(db->get(), "PRAGMA journal_mode=OFF").has_value());
  ASSERT_TRUE(
      Exec(db->get(), "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL)").has_value());
  // One transaction holds all the inserts; otherwise each would commit separately.
  ASSERT_TRUE(Exec(db->get(), "BEGIN").has_value());
  auto ins = Statement::Prepare(db->get(), "INSERT INTO t(k,v) VALUES(?,?)");
  ASSERT_TRUE(ins.has_value());
  for (int i = 0; i < rows; ++i) {
    // Parameters count from 1. The text repeats the key, so key 1234 holds "value number 1234" and
    // a reader can check one against the other.
    ASSERT_TRUE(ins->BindInt64(1, i).has_value());
    ASSERT_TRUE(ins->BindText(2, "value number " + std::to_string(i)).has_value());
    ASSERT_TRUE(ins->Run().has_value());
  }
  // The statement has to be closed before the connection, and an explicit call lets the test see a
  // failure.
  ASSERT_TRUE(ins->Close().has_value());
  ASSERT_TRUE(Exec(db->get(), "COMMIT").has_value());
}

// Errors pass through with their SQLite code intact. Since Open() reads nothing, this query is the
// first read of a freshly opened catalog and the place where a wrong key shows.
Result<std::int64_t> Count(sqlite3* db) {
  KV_ASSIGN_OR_RETURN(Statement q, Statement::Prepare(db, "SELECT count(*) FROM t"));
  KV_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return Error("no row");
  return q.ColumnInt64(0);
}

// SQLite's I/O failures, and only those, are the generic I/O error through any
// wrapping; the exact code stays what it was.
TEST(SqliteErrorTest, IoFailuresAreTheGenericIoError) {
  struct Case {
    int rc;
    bool io;
  };
  // Extended codes carry the primary code in their low byte: SQLITE_IOERR_READ is 266, and 266 &
  // 0xff is 10, which is SQLITE_IOERR. The other primary codes must not match, not even
  // SQLITE_FULL.
  for (const Case& c : {Case{SQLITE_IOERR, true}, Case{SQLITE_IOERR_READ, true},
                        Case{SQLITE_IOERR_SHORT_READ, true}, Case{SQLITE_IOERR_FSTAT, true},
                        Case{SQLITE_NOTADB, false}, Case{SQLITE_CANTOPEN, false},
                        Case{SQLITE_FULL, false}, Case{SQLITE_CORRUPT, false}}) {
    SCOPED_TRACE(c.rc);
    // No connection is given, so the result rests on the code alone. Wrap adds a layer that Has()
    // must look through.
    const Error err = SqliteError(nullptr, c.rc).Wrap("catalog");
    EXPECT_EQ(err.Has(std::errc::io_error), c.io);
    EXPECT_TRUE(err.Has(SqliteCode(c.rc)));
    // std::errc::io_error above is a condition, matched by equivalence; make_error_code gives a
    // concrete code of the generic category. Its absence shows that the SQLite code was not
    // swapped for a generic one.
    EXPECT_FALSE(err.Has(std::make_error_code(std::errc::io_error)));
  }
}

TEST(DsnTest, Forms) {
  struct Case {
    std::string path;
    bool read_only;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(C:\Repo\machines\m1\generations\g1\files.sqlite)", true,
       "file:C:/Repo/machines/m1/generations/g1/files.sqlite?vfs=kelvora-xts-1&mode=ro"},
      {R"(\\nas\backup\x.sqlite)", false, "file:////nas/backup/x.sqlite?vfs=kelvora-xts-1"},
      {"/srv/a b/100%/f.sqlite", false, "file:/srv/a%20b/100%25/f.sqlite?vfs=kelvora-xts-1"},
      {"/r/#1?/a&b=c/\xe3\x81\x82", true,
       "file:/r/%231%3F/a&b=c/\xe3\x81\x82?vfs=kelvora-xts-1&mode=ro"},
      {"/", false, "file:/?vfs=kelvora-xts-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DSN(c.path, "kelvora-xts-1", c.read_only), c.want);
  }
  // "%" is escaped too, so the function must run just once on a path: a second pass would turn
  // "%20" into "%2520".
  EXPECT_EQ(EscapeSQLiteURIPath(" #%?&="), "%20%23%25%3F&=");
}

TEST(OpenTest, KeyErrors) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::string want;
  };
  // An empty key must be reported as missing, not as having the wrong length; 16 bytes reach the
  // length check.
  for (const Case& c : std::vector<Case>{{0, "sqlitecrypto: metadata key required"},
                                         {16, "sqlitecrypto: metadata key must be 32 bytes"}}) {
    SCOPED_TRACE(c.size);
    auto db = Create(dir.Join("f.sqlite"), Bytes(c.size, 1));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message(), c.want);
  }
  // A rejected key must not leave an empty catalog behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("f.sqlite")));
}

TEST(OpenTest, MissingFileReadOnlyFailsAndUnregisters) {
  TempDir dir;
  auto probe = New(TestKey());
  ASSERT_TRUE(probe.has_value());
  // A failed Open() returns no Database to ask for its VFS name, so the name is predicted. Names
  // end in a running number: if the probe got 7, the Open() below takes 8.
  const int next = std::stoi((*probe)->Name().substr(std::string("kelvora-xts-").size())) + 1;
  ASSERT_TRUE((*probe)->Close().has_value());
  auto db = Open(dir.Join("missing.sqlite"), TestKey(), /*read_only=*/true);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().message().starts_with("sqlitecrypto: open catalog: "))
      << db.error().message();
  // The SQLite code stays findable beneath the message prefix.
  EXPECT_TRUE(db.error().Has(SqliteCode(SQLITE_CANTOPEN)));
  EXPECT_FALSE(Registered("kelvora-xts-" + std::to_string(next)));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing.sqlite")));
}

TEST(OpenTest, WriteAndReadBackEncrypted) {
  TempDir dir;
  const std::string path = dir.Join("files.sqlite");
  // With 2000 rows the table needs several pages, so more than the header page is checked below.
  WriteCatalog(path, TestKey(), 2000);

  Bytes disk = ReadAll(path);
  ASSERT_GT(disk.size(), 4096u);
  // The main database is written in whole 4096-byte units.
  EXPECT_EQ(disk.size() % 4096, 0u);
  const std::string magic = "SQLite format 3";
  // An unencrypted SQLite file begins with this text. std::search returns the end iterator when
  // nothing matches, so equality means the text is absent.
  EXPECT_EQ(std::search(disk.begin(), disk.end(), magic.begin(), magic.end()), disk.end());
  const std::string value = "value number 1234";
  EXPECT_EQ(std::search(disk.begin(), disk.end(), value.begin(), value.end()), disk.end());

  auto db = Open(path, TestKey(), /*read_only=*/true);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(Count(db->get()).value_or(-1), 2000);
  auto q = Statement::Prepare(db->get(), "SELECT v FROM t WHERE k=?");
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->BindInt64(1, 1234).has_value());
  // value_or(false) makes an error and a missing row fail alike.
  ASSERT_TRUE(q->Step().value_or(false));
  EXPECT_EQ(q->ColumnText(0), value);
  // Closed here so that no read is still in progress on the connection during the write attempt.
  ASSERT_TRUE(q->Close().has_value());

  // The read-only connection cannot write.
  auto w = Exec(db->get(), "INSERT INTO t(k,v) VALUES(99999,'x')");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Has(SqliteCode(SQLITE_READONLY))) << w.error().message();
}

TEST(OpenTest, SqliteToolRefusesCatalog) {
  TempDir dir;
  const std::string path = dir.Join("files.sqlite");
  WriteCatalog(path, TestKey(), 10);
  if (!std::filesystem::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  const std::string out = dir.Join("out.txt");
  // The tool prints its complaint on stderr, so both streams go into the one file.
  const std::string cmd =
      "/usr/bin/sqlite3 '" + path + "' 'SELECT count(*) FROM t' >'" + out + "' 2>&1";
  int status = std::system(cmd.c_str());
  // std::system returns a wait status, whose exit code is meaningful only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  const Bytes text = ReadAll(out);
  EXPECT_NE(AsString(text).find("file is not a database"), std::string_view::npos)
      << AsString(text);
}

TEST(OpenTest, WrongKeyIsNotADatabase) {
  TempDir dir;
  const std::string path = dir.Join("files.sqlite");
  WriteCatalog(path, TestKey(0), 300);
  const Bytes before = ReadAll(path);
  // Several wrong keys are tried because XTS has no authentication: a wrong key yields noise, and
  // SQLite notices only that the header is not its own.
  for (std::uint8_t start : {1, 2, 3, 200}) {
    SCOPED_TRACE(int{start});
    auto db = Open(path, TestKey(start), /*read_only=*/true);
    // Opening succeeds with a wrong key, since no page has been decrypted yet.
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto n = Count(db->get());
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Has(SqliteCode(SQLITE_NOTADB))) << n.error().message();
    EXPECT_EQ(n.error().message(), "file is not a database");
  }
  // The failed reads must leave the file unchanged byte for byte.
  EXPECT_EQ(ReadAll(path), before);
}

TEST(OpenTest, ConsecutiveNamesAndCleanup) {
  TempDir dir;
  const std::string path = dir.Join("files.sqlite");
  WriteCatalog(path, TestKey(), 1);
  auto a = Open(path, TestKey(), true);
  auto b = Open(path, TestKey(), true);
  ASSERT_TRUE(a && b);
  // Copied into strings because vfs_name() is empty once the catalog is closed, and the names are
  // looked up after that.
  const std::string na(a->vfs_name()), nb(b->vfs_name());
  ASSERT_TRUE(na.starts_with("kelvora-xts-"));
  // The prefix "kelvora-xts-" has 12 characters, so the rest is the running number.
  EXPECT_EQ(std::stoul(nb.substr(12)), std::stoul(na.substr(12)) + 1);
  EXPECT_TRUE(Registered(na) && Registered(nb));
  // No catalog VFS ever becomes the default.
  EXPECT_STRNE(sqlite3_vfs_find(nullptr)->zName, na.c_str());
  EXPECT_STRNE(sqlite3_vfs_find(nullptr)->zName, nb.c_str());
  a->Close();
  b->Close();
  // Closing again must do nothing, even after another catalog was closed in between.
  a->Close();
  EXPECT_FALSE(Registered(na));
  EXPECT_FALSE(Registered(nb));
}

// Two catalogs under different keys open at once, closed in either order.
TEST(OpenTest, TwoCatalogsOpenAtOnce) {
  for (bool first_closes_first : {true, false}) {
    SCOPED_TRACE(first_closes_first);
    TempDir dir;
    WriteCatalog(dir.Join("a.sqlite"), TestKey(10), 50);
    // Different row counts, 50 and 70, reveal a mix-up of the two connections.
    WriteCatalog(dir.Join("b.sqlite"), TestKey(20), 70);
    auto a = Open(dir.Join("a.sqlite"), TestKey(10), true);
    auto b = Open(dir.Join("b.sqlite"), TestKey(20), true);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->vfs_name(), b->vfs_name());
    EXPECT_EQ(Count(a->get()).value_or(-1), 50);
    EXPECT_EQ(Count(b->get()).value_or(-1), 70);
    Database& first = first_closes_first ? *a : *b;
    Database& second = first_closes_first ? *b : *a;
    const std::int64_t second_rows = first_closes_first ? 70 : 50;
    // Taken before Close(), which empties the name.
    const std::string first_name(first.vfs_name());
    first.Close();
    EXPECT_FALSE(Registered(first_name));
    // The remaining catalog must keep its own VFS and key after the other one is gone.
    EXPECT_EQ(Count(second.get()).value_or(-1), second_rows);
    second.Close();
  }
}

TEST(OpenTest, ConcurrentReadersOfOneCatalog) {
  TempDir dir;
  const std::string path = dir.Join("files.sqlite");
  WriteCatalog(path, TestKey(), 3000);
  auto db = Open(path, TestKey(), true);
  ASSERT_TRUE(db.has_value());
  // Threads count failures instead of asserting, since ASSERT would only return from the lambda.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The connection is shared, but bindings and the current row belong to a statement, so each
      // thread prepares its own.
      auto q = Statement::Prepare(db->get(), "SELECT k,v FROM t WHERE k>=? ORDER BY k");
      if (!q) {
        ++failures;
        return;
      }
      for (int round = 0; round < 5; ++round) {
        // Starts run from 0 to 7 * 311 + 4 * 97 = 2565, giving the threads different but
        // overlapping ranges.
        std::int64_t start = (t * 311 + round * 97) % 3000;
        if (!q->BindInt64(1, start)) ++failures;
        std::int64_t want = start;
        for (;;) {
          auto row = q->Step();
          if (!row) {
            ++failures;
            break;
          }
          if (!*row) break;
          // Keys have no gaps, so one counter predicts both columns. A skipped, repeated or
          // foreign row makes the comparison fail.
          if (q->ColumnInt64(0) != want ||
              q->ColumnText(1) != "value number " + std::to_string(want)) {
            ++failures;
          }
          ++want;
        }
        // The last key is 2999, so a complete scan leaves the counter at 3000; stopping early
        // leaves it lower.
        if (want != 3000) ++failures;
        // SQLite refuses new bindings on a statement that was stepped and not reset.
        q->Reset();
      }
    });
  }
  // Joining comes before db is destroyed, and each statement dies with its thread's lambda, so
  // none outlives the connection.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A write transaction big enough to spill to a temporary file still encrypts it;
// the temporary file is gone afterwards.
TEST(OpenTest, TemporaryFilesAreEncryptedAndRemoved) {
  TempDir dir;
  // A separate directory for temporary files makes the final emptiness check meaningful.
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    // The inner block closes the connection before the directory is checked for leftovers.
    auto db = Create(dir.Join("files.sqlite"), TestKey());
    ASSERT_TRUE(db.has_value());
    // File storage together with a cache of two pages forces the 2000 rows out of memory and onto
    // disk.
    ASSERT_TRUE(Exec(db->get(), "PRAGMA temp_store=FILE").has_value());
    ASSERT_TRUE(Exec(db->get(), "PRAGMA temp.cache_size=2").has_value());
    ASSERT_TRUE(Exec(db->get(), "CREATE TEMP TABLE big(v TEXT)").has_value());
    ASSERT_TRUE(Exec(db->get(),
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<2000) "
                     "INSERT INTO big SELECT 'secret-text-' || i FROM c")
                    .has_value());
    bool saw_temp = false;
    // The file has to be inspected while the table is alive, as it is removed on closing.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("kelvora-sqlite-tmp-")) {
        saw_temp = true;
        Bytes bytes = ReadAll(e.path().string());
        const std::string needle = "secret-text-";
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()),
                  bytes.end());
      }
    }
    // Without this check a run that never spilled would pass without having searched anything.
    EXPECT_TRUE(saw_temp);
    auto n = Statement::Prepare(db->get(), "SELECT count(*) FROM big");
    ASSERT_TRUE(n.has_value());
    ASSERT_TRUE(n->Step().value_or(false));
    EXPECT_EQ(n->ColumnInt64(0), 2000);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // An unset variable is not the same as an empty one, so each case is restored in its own way.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// With a rollback journal (kind 2, 512-byte units) a rolled-back transaction
// leaves the catalog as it was, and the journal is gone after the transaction.
TEST(OpenTest, RollbackJournalThroughVfs) {
  TempDir dir;
  const std::string path = dir.Join("j.sqlite");
  auto db = Create(path, TestKey());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(Exec(db->get(), "PRAGMA journal_mode=DELETE").has_value());
  ASSERT_TRUE(
      Exec(db->get(), "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL)").has_value());
  ASSERT_TRUE(Exec(db->get(),
                   "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<500) "
                   "INSERT INTO t SELECT i, 'row ' || i FROM c")
                  .has_value());
  ASSERT_TRUE(Exec(db->get(), "BEGIN").has_value());
  ASSERT_TRUE(Exec(db->get(), "DELETE FROM t").has_value());
  EXPECT_EQ(Count(db->get()).value_or(-1), 0);
  EXPECT_TRUE(std::filesystem::exists(path + "-journal"));
  // What SQLite needs to undo the delete is in this file. It must be read before ROLLBACK, which
  // removes it in DELETE mode.
  Bytes journal = ReadAll(path + "-journal");
  EXPECT_EQ(journal.size() % 512, 0u);
  const std::string needle = "row 42";
  EXPECT_EQ(std::search(journal.begin(), journal.end(), needle.begin(), needle.end()),
            journal.end());
  ASSERT_TRUE(Exec(db->get(), "ROLLBACK").has_value());
  // The rows return only if the journal decrypts to exactly what was written to it.
  EXPECT_EQ(Count(db->get()).value_or(-1), 500);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

TEST(VfsTest, DeleteAndAccess) {
  TempDir dir;
  auto fs = New(TestKey());
  ASSERT_TRUE(fs.has_value());
  // The methods are called directly on the registered VFS, with no connection involved.
  sqlite3_vfs* vfs = sqlite3_vfs_find((*fs)->Name().c_str());
  ASSERT_NE(vfs, nullptr);
  const std::string missing = dir.Join("nope");
  // The last argument asks for a sync of the directory; a missing file gives the same code with
  // and without it.
  EXPECT_EQ(vfs->xDelete(vfs, missing.c_str(), 1), SQLITE_IOERR_DELETE_NOENT);
  EXPECT_EQ(vfs->xDelete(vfs, missing.c_str(), 0), SQLITE_IOERR_DELETE_NOENT);

  const std::string file = dir.Join("f");
  WriteCatalog(file, TestKey(), 1);
  struct Case {
    std::string path;
    int question;
    int want;
  };
  // Read permission alone is what separates the READ answer (1) from the READWRITE answer (0) for
  // this file.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  const std::vector<Case> cases = {
      {missing, SQLITE_ACCESS_EXISTS, 0},   {file, SQLITE_ACCESS_EXISTS, 1},
      {file, SQLITE_ACCESS_READWRITE, 0},   {dir.path(), SQLITE_ACCESS_READWRITE, 1},
      {file, SQLITE_ACCESS_READ, 1},        {dir.path(), SQLITE_ACCESS_READ, 1},
      {"/dev/null", SQLITE_ACCESS_READ, 0}, {file, 99, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.question));
    // Starts at a value that is no valid answer, so an output left unset is noticed.
    int out = -1;
    // A negative answer is delivered through the output; the call itself still succeeds.
    EXPECT_EQ(vfs->xAccess(vfs, c.path.c_str(), c.question, &out), SQLITE_OK);
    EXPECT_EQ(out, c.want);
  }
  // Removing a file needs write permission on its directory, not on the file, so the read-only
  // file can go.
  EXPECT_EQ(vfs->xDelete(vfs, file.c_str(), 1), SQLITE_OK);
  EXPECT_FALSE(std::filesystem::exists(file));

  char out[512];
  EXPECT_EQ(vfs->xFullPathname(vfs, "", sizeof out, out), SQLITE_OK);
  EXPECT_STREQ(out, "");
  // The double slash collapses and "b/.." cancels out, without the directories having to exist.
  EXPECT_EQ(vfs->xFullPathname(vfs, "/a//b/../c", sizeof out, out), SQLITE_OK);
  EXPECT_STREQ(out, "/a/c");
  ASSERT_TRUE((*fs)->Close().has_value());
  ASSERT_TRUE((*fs)->Close().has_value());
}

}  // namespace
}  // namespace kv::sqlitecrypto
