#pragma once

// A committed generation whose catalog rows point at objects published in the
// test repository, for the content read and restore tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/objectstore/id.h"
#include "internal/objectstore/store.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/generation_testing.h"
#include "internal/repository/reader.h"
#include "internal/sqlitecrypto/database.h"
#include "internal/sqlitecrypto/statement.h"

namespace kv::repository::testing {

inline Bytes Content(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return b;
}

inline std::string Text(ByteView b) { return std::string(b.begin(), b.end()); }

inline FileEntry Row(std::string path, std::int64_t size, std::string_view version) {
  FileEntry e;
  e.Path = std::move(path);
  e.Size = size;
  e.Mode = 0644;
  e.ModifiedAt = Time::FromUnix(1650000000, 123456789);
  e.VersionType = std::string(version);
  return e;
}

class ContentRepository {
 public:
  const std::string& root() const { return repo_.root(); }
  const Bytes& object_key() const { return object_key_; }

  objectstore::Store store() const {
    objectstore::Store s;
    s.Root = repo_.root();
    s.Key = object_key_;
    return s;
  }

  Reader reader() const { return Reader{repo_.root(), object_key_, metadata_key_}; }

  // Publishes `content` as an object and returns its ID text.
  std::string Publish(ByteView content) const {
    const objectstore::Store s = store();
    return PublishAs(content, s.ID(content));
  }

  // Publishes `content` under `id`, whatever the content's own ID is.
  std::string PublishAs(ByteView content, const objectstore::ObjectID& id) const {
    const objectstore::Store s = store();
    auto encoded = s.EncodeWithID(content, id);
    EXPECT_TRUE(encoded.has_value());
    auto published = s.PublishEncoded(encoded->bytes, encoded->header);
    EXPECT_TRUE(published.has_value()) << published.error().message();
    return objectstore::IDString(id);
  }

  std::string PathOf(const std::string& id_text) const {
    auto id = objectstore::ParseID(id_text);
    EXPECT_TRUE(id.has_value());
    return store().PathOf(*id);
  }

  // A single_object row holding `content`.
  FileEntry Single(std::string path, ByteView content) const {
    FileEntry e =
        Row(std::move(path), static_cast<std::int64_t>(content.size()), kVersionSingleObject);
    e.ObjectID = Publish(content);
    return e;
  }

  // A row of `version` whose chunks hold `parts` in order.
  FileEntry Chunked(std::string path, const std::vector<Bytes>& parts,
                    std::string_view version = kVersionChunkList) const {
    FileEntry e = Row(std::move(path), 0, version);
    for (const Bytes& part : parts) {
      e.Chunks.push_back(ChunkRef{static_cast<std::int64_t>(e.Chunks.size()), Publish(part),
                                  static_cast<std::int64_t>(part.size()),
                                  static_cast<std::uint64_t>(e.Size)});
      e.Size += static_cast<std::int64_t>(part.size());
    }
    return e;
  }

  // A committed generation (the n-th) whose catalog, written by the inserter,
  // holds `entries`; returns its ID.
  std::string AddCatalog(int n, const std::vector<FileEntry>& entries) {
    const Manifest m = repo_.ManifestOf(kMachineA, n);
    const std::string folder = repo_.AddGeneration(m, metadata_key_);
    auto db = CreateCatalog(CatalogPath(folder), metadata_key_);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    auto ins = NewFileInserter(db->get());
    EXPECT_TRUE(ins.has_value()) << ins.error().message();
    for (const FileEntry& e : entries) {
      auto r = ins->Insert(e);
      EXPECT_TRUE(r.has_value()) << e.Path << ": " << r.error().message();
    }
    EXPECT_TRUE(ins->Commit().has_value());
    return m.GenerationID;
  }

  // A committed generation (the n-th) with a catalog of the oldest form (no
  // attributes column, no browse table) made by plain SQL, then the statements
  // of `inserts`.
  std::string AddOldCatalog(int n, const std::vector<std::string>& inserts) {
    const Manifest m = repo_.ManifestOf(kMachineA, n);
    const std::string folder = repo_.AddGeneration(m, metadata_key_);
    auto db = sqlitecrypto::Create(CatalogPath(folder), metadata_key_);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    std::vector<std::string> statements = {
        std::string("PRAGMA journal_mode=OFF"),
        std::string("CREATE TABLE files(path TEXT PRIMARY KEY,size INTEGER NOT NULL,"
                    "mode INTEGER NOT NULL,modified_at TEXT NOT NULL,"
                    "version_type TEXT NOT NULL,object_id TEXT)"),
        std::string("CREATE TABLE chunks(path TEXT NOT NULL,ordinal INTEGER NOT NULL,"
                    "object_id TEXT NOT NULL,logical_size INTEGER NOT NULL,"
                    "byte_offset INTEGER NOT NULL DEFAULT 0,PRIMARY KEY(path,ordinal))")};
    statements.insert(statements.end(), inserts.begin(), inserts.end());
    for (const std::string& sql : statements) {
      auto r = sqlitecrypto::Exec(db->get(), sql);
      EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    }
    return m.GenerationID;
  }

 private:
  TestRepository repo_;
  Bytes object_key_ = MachineKey(100);
  Bytes metadata_key_ = MachineKey(1);
};

}  // namespace kv::repository::testing
