#pragma once

// A repository with machines, key slots and catalogs, and a host serving it over
// a real loopback socket, for the package's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/native_file.h"
#include "internal/base/random.h"
#include "internal/base/reader_at.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/httpx/client.h"
#include "internal/httpx/server.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store.h"
#include "internal/recovery/recovery.h"
#include "internal/repocrypto/installation.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/generation_listing.h"
#include "internal/repository/init.h"
#include "internal/repository/manifest.h"
#include "internal/repository/new_file.h"
#include "internal/repository/partition_image_writer.h"
#include "internal/repository/sealed_metadata.h"
#include "internal/repository/tree.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/host_state.h"
#include "internal/spyglass/api/server.h"

namespace kv::spyglass::api::testing {

// The recovery password of the secret 00 01 .. 1f.
// A machine ID for tests that need one.
inline constexpr char kMeForTests[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

inline constexpr char kRecoveryPassword[] =
    "KRK1-AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQUKXS44";

struct Machine {
  std::string id;
  repocrypto::Keys keys;
  Bytes object_key;
  Bytes metadata_key;
};

// A repository on disk. Machines share the repository key of the first one.
class Repo {
 public:
  Repo() {
    auto info = repository::Init(root(), "append_only");
    EXPECT_TRUE(info) << info.error().message();
    if (info) id_ = info->RepositoryID;
  }
  std::string root() const { return dir_.Join("repo"); }
  const std::string& id() const { return id_; }

  // A machine with a key slot made with `password` ("" for a password-less slot);
  // `recovery` adds a recovery slot whose password is kRecoveryPassword.
  Machine& AddMachine(const std::string& machine_id, const std::string& password,
                      bool recovery = false) {
    const repocrypto::Key32* existing = machines_.empty() ? nullptr : &first_repository_key_;
    auto made = repocrypto::New(id_, machine_id, password, existing);
    EXPECT_TRUE(made) << made.error().message();
    EXPECT_TRUE(repocrypto::Save(root(), made->slot));
    if (machines_.empty()) first_repository_key_ = made->keys.Repository;
    Machine& m = machines_[machine_id];
    m.id = machine_id;
    m.keys = made->keys;
    auto object = repocrypto::ObjectKey(m.keys.Repository);
    auto metadata = repocrypto::MetadataKey(m.keys.Machine);
    m.object_key.assign(object.begin(), object.end());
    m.metadata_key.assign(metadata.begin(), metadata.end());
    if (recovery) {
      repocrypto::InstallationSettings installation;
      installation.EscrowPublicKey = Base64Encode(Bytes(32, 9));
      FixedRandom random(0);
      auto slot = recovery::Ensure(root(), id_, machine_id, "PC", m.keys, installation,
                                   SystemClock(), random);
      EXPECT_TRUE(slot) << slot.error().message();
    }
    return m;
  }

  // A machine folder without any key slot.
  void AddBareMachine(const std::string& machine_id) {
    EXPECT_TRUE(MakeDirs(repository::MachineDir(root(), machine_id), 0700));
  }

  // Publishes `content` and returns its object ID.
  std::string Publish(const Machine& m, std::string_view content) const {
    objectstore::Store s;
    s.Root = root();
    s.Key = m.object_key;
    auto id = s.ID(AsBytes(content));
    auto encoded = s.EncodeWithID(AsBytes(content), id);
    EXPECT_TRUE(encoded);
    auto published = s.PublishEncoded(encoded->bytes, encoded->header);
    EXPECT_TRUE(published) << published.error().message();
    return objectstore::IDString(id);
  }

  // A file row holding `content`.
  repository::FileEntry File(const Machine& m, const std::string& path, std::string_view content,
                             std::uint32_t attributes = 0) const {
    repository::FileEntry e;
    e.Path = path;
    e.Size = static_cast<std::int64_t>(content.size());
    e.Mode = 0644;
    e.ModifiedAt = Time::FromUnix(1700000000, 5);
    e.Attributes = attributes;
    e.VersionType = std::string(repository::kVersionSingleObject);
    e.ObjectID = Publish(m, content);
    return e;
  }

  // A partition-image row at `path` ("@partition/dN/pM") holding the bytes of the
  // image file `image` (a file system built by the diskimage fixtures, or any bytes).
  repository::FileEntry Image(const Machine& m, const std::string& path,
                              const std::string& image) const {
    objectstore::Store s;
    s.Root = root();
    s.Key = m.object_key;
    auto file = NativeFileReaderAt::Open(image);
    EXPECT_TRUE(file) << file.error().message();
    if (!file) return {};
    repository::PartitionImageOptions options;
    options.Size = std::filesystem::file_size(image);
    auto row = repository::writePartitionImage(s, *file, path, options);
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : repository::FileEntry{};
  }

  static repository::FileEntry Folder(const std::string& path) {
    repository::FileEntry e;
    e.Path = path;
    e.Mode = repository::kModeDir | 0755;
    e.ModifiedAt = Time::FromUnix(1700000000);
    e.Attributes = 0x10;
    e.VersionType = std::string(repository::kVersionMetadataOnly);
    return e;
  }

  // A committed generation of `m` made `minutes` after a fixed time, with `rows` in
  // its catalog; returns its ID.
  std::string AddGeneration(const Machine& m, int minutes,
                            const std::vector<repository::FileEntry>& rows,
                            const std::string& name = "SAMPLE-PC") {
    repository::Manifest manifest;
    manifest.CreatedAt = Time::FromUnix(1704164645 + 60 * minutes);
    manifest.GenerationID = repository::FormatGenerationID(
        manifest.CreatedAt, "0f8fad5b-d9cb-469f-a165-0000000000" + std::to_string(10 + minutes));
    manifest.MachineID = m.id;
    manifest.MachineName = name;
    manifest.BackupKind = minutes == 0 ? "base" : "incremental";
    const std::string folder = repository::GenerationDir(root(), m.id, manifest.GenerationID);
    EXPECT_TRUE(MakeDirs(folder, 0700));
    auto sealed =
        repository::sealMetadata(m.metadata_key, AsBytes(repository::EncodeManifest(manifest)));
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(repository::writeNewFile(repository::ManifestPath(folder), *sealed, 0600));
    auto db = repository::CreateCatalog(repository::CatalogPath(folder), m.metadata_key);
    EXPECT_TRUE(db) << db.error().message();
    auto ins = repository::NewFileInserter(db->get());
    EXPECT_TRUE(ins) << ins.error().message();
    for (const auto& row : rows) {
      auto r = ins->Insert(row);
      EXPECT_TRUE(r) << row.Path << ": " << r.error().message();
    }
    EXPECT_TRUE(ins->Commit());
    EXPECT_TRUE(repository::writeCompleteMarker(folder, manifest, SystemClock(),
                                                {[](const std::string&) { return std::string(); },
                                                 [](const std::string&) { return false; }}));
    return manifest.GenerationID;
  }

 private:
  kv::testing::TempDir dir_;
  std::string id_;
  repocrypto::Key32 first_repository_key_{};
  std::map<std::string, Machine> machines_;
};

// A header value that leaves the header out of the request.
inline constexpr char kAbsent[] = "(absent)";

struct Reply {
  int status = 0;
  httpx::Headers headers;
  std::string body;
  // The body as JSON (null when it does not parse).
  OrderedJson json() const {
    auto j = OrderedJson::parse(body, nullptr, false);
    return j.is_discarded() ? OrderedJson() : j;
  }
};

// The record behind a Server, for tests that look inside it.
struct ServerAccess {
  static HostState& State(Server& server) { return *server.state_; }
};

// A host over `Repo`, served on a loopback port.
class Host {
 public:
  // `machine_id` is written as this PC's machine ID.
  explicit Host(const std::string& path, const std::string& machine_id,
                std::function<void(HostOptions&)> adjust = {}) {
    appdata::Paths paths;
    paths.Root = data_.path();
    paths.MachineID = data_.Join("machine_id");
    std::ofstream(paths.MachineID) << machine_id << "\n";
    HostOptions o;
    o.privileged = true;
    // Tests name repositories by their native folders.
    o.native_path = [](std::string_view p) { return Result<std::string>(std::string(p)); };
    o.paths = paths;
    o.call_service = [this](const ipc::Request& r, std::chrono::milliseconds) {
      calls.push_back(r.Type);
      return service(r);
    };
    service = [](const ipc::Request&) -> Result<ipc::Response> { return Error("no pipe"); };
    if (adjust) adjust(o);
    auto made = Server::New(path, std::move(o));
    EXPECT_TRUE(made) << made.error().message();
    api = std::move(*made);
    auto l = httpx::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    address = l->address();
    httpx::ServerOptions so;
    so.max_body_bytes = kMaxBodyBytes;
    so.body_limit = httpx::BodyLimit::kTruncate;
    server = std::make_unique<httpx::Server>(so, api->Handler(address));
    server->Start(std::move(*l));
  }
  ~Host() {
    server.reset();
    api->Close();
  }

  std::string token() const { return api->SessionToken(); }

  // A request with Host set to the host's address and the current session token,
  // unless `headers` gives them.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             httpx::Headers headers = {}) {
    httpx::ClientRequest req;
    req.method = method;
    req.url = "http://" + address + target;
    req.headers = headers;
    if (!headers.Has("X-Spyglass-Token")) req.headers.Set("X-Spyglass-Token", token());
    if (method == "POST" && !headers.Has("Content-Type")) {
      req.headers.Set("Content-Type", "application/json");
    }
    for (const auto& [n, v] : headers.fields()) {
      if (v == kAbsent) {
        req.headers.Remove(n);
      } else {
        req.headers.Set(n, v);
      }
    }
    req.body = body;
    Reply out;
    auto r = httpx::Send(req, httpx::CallOptions::Timeout(std::chrono::seconds(30)));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return out;
    out.status = r->status();
    out.headers = r->headers();
    out.body = r->ReadAll().value_or("");
    return out;
  }
  Reply Get(const std::string& target) { return Call("GET", target); }
  Reply Post(const std::string& target, const std::string& body = "{}") {
    return Call("POST", target, body);
  }

  kv::testing::TempDir data_;
  std::unique_ptr<Server> api;
  std::unique_ptr<httpx::Server> server;
  std::string address;
  std::function<Result<ipc::Response>(const ipc::Request&)> service;
  std::vector<std::string> calls;
};

// {"code": ..., "error": ...} of `status`.
inline std::string ErrorBody(int status, const std::string& text) {
  OrderedJson j = OrderedJson::object();
  j["code"] = statusCode(status);
  j["error"] = text;
  return JsonCompact(j) + "\n";
}

// A suite over one repository made once for all its tests: the suite's own
// SetUpTestSuite fills `repo_` and `gen_`, and each test gets a host of `machine`
// (the suite's constructor names it) with that repository attached.
template <class Suite>
class SharedRepositoryTest : public ::testing::Test {
 protected:
  explicit SharedRepositoryTest(std::string machine) : machine_(std::move(machine)) {}

  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  void SetUp() override {
    host_ = std::make_unique<Host>(repo_->root(), machine_);
    ASSERT_TRUE(host_->api->AttachRepository(repo_->root()));
  }

  static inline Repo* repo_ = nullptr;
  static inline std::string gen_;
  std::unique_ptr<Host> host_;

 private:
  std::string machine_;
};

}  // namespace kv::spyglass::api::testing
