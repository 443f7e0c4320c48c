// The real vigil's browse-and-restore host over a sample PC that the service
// backed up twice (StartBackupNow): verification jobs, deletion and garbage collection over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/wait_until.h"
#include "internal/config/file.h"
#include "internal/httpx/client.h"
#include "internal/identity/identity.h"
#include "internal/ipc/client.h"
#include "internal/platform/pipe/named_pipe.h"
#include "internal/repository/init.h"
#include "internal/spyglass/transfer/receive.h"
#include "tests/integration/child_process.h"
#include "tests/integration/host_http.h"
#include "tests/integration/vigil_host.h"

namespace kv {
namespace {

using Json = nlohmann::json;
using integration::ReadText;
using integration::Reply;

// Drives the HTTP host that vigil opens, from backup to restore, and checks its replies and the
// files it leaves behind. The sample PC is built once for the suite, while each test gets its own
// data directory, an emptied repository, a new vigil and two backups. SetUp then opens the host,
// attaches the repository, unlocks this PC and lists the generations, in that order, because each
// call needs the token or id won before it. Api sends the current token_, so a test that attaches
// another repository must replace it. ReadTar and StringSource take apart the stream that an image
// copy returns.
constexpr char kPassword[] = "restore-password-1";

// The sample volume's notes.txt: the first 300000 bytes of the line repeated.
std::string Notes() {
  std::string out;
  while (out.size() < 300000) out += "Kelvora sample volume.\n";
  // The line has 23 bytes, so the loop stops after 13044 of them at 300012 and this cuts the last
  // 12. The result matches what `head -c 300000` writes in SetUpTestSuite.
  out.resize(300000);
  return out;
}

struct TarEntry {
  std::string name;
  std::string content;
};

// The entries of a ustar stream (name at 0, octal size at 124) and whether two
// zero blocks closed it.
std::pair<std::vector<TarEntry>, bool> ReadTar(const std::string& bytes) {
  std::vector<TarEntry> out;
  std::size_t pos = 0;
  // A header is read only when all its 512 bytes are there; a shorter rest ends the loop and
  // counts as not closed.
  while (pos + 512 <= bytes.size()) {
    const std::string header = bytes.substr(pos, 512);
    // An all-zero block is no entry but the start of the end mark. The flag is true when at least
    // 512 more bytes follow it.
    if (header.find_first_not_of('\0') == std::string::npos) {
      return {out, pos + 1024 <= bytes.size()};
    }
    // The field holds octal digits as text, and the conversion stops at the first character that
    // is not one, such as the closing NUL or space.
    const std::size_t size = std::strtoull(header.substr(124, 12).c_str(), nullptr, 8);
    pos += 512;
    // Content that runs past the end means a stream cut short: the entry is dropped and the result
    // says not closed.
    if (pos + size > bytes.size()) break;
    out.push_back({header.substr(0, header.find('\0')), bytes.substr(pos, size)});
    // Content is padded to whole blocks. 300000 bytes take 586 blocks, so pos moves by 300032; an
    // empty entry moves it by 0.
    pos += (size + 511) / 512 * 512;
  }
  return {out, false};
}

// A reply body read by the receiver in pieces.
class StringSource final : public spyglass::transfer::ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    // At most 7000 bytes a call, which is no multiple of 512, so headers and contents get split
    // across reads and the receiver has to join them. pos_ never passes the size, so the
    // subtraction cannot wrap, and at the end n is 0.
    const std::size_t n = std::min({out.size(), data_.size() - pos_, std::size_t{7000}});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class RestoreHostTest : public ::testing::Test {
 protected:
  // The sample PC: a GPT disk with an EFI partition and an NTFS C: holding
  // notes.txt and the folder Users\alice\Desktop with a hidden desktop.ini.
  static void SetUpTestSuite() {
    // Held by a static pointer so that the disk image is made once and TearDownTestSuite decides
    // when the folder goes away.
    pc_ = new kv::testing::TempDir();
    ASSERT_NO_FATAL_FAILURE(
        integration::MakeHostPC(pc_->path(), "restore-sample", integration::MountedFill(R"SH(
head -c 300000 < <(yes "Kelvora sample volume.") >"$mnt/notes.txt"
mkdir -p "$mnt/Users/alice/Desktop"
printf 'todo\n' >"$mnt/Users/alice/Desktop/todo.txt"
printf '[.ShellClassInfo]\r\n' >"$mnt/Users/alice/Desktop/desktop.ini"
setfattr -n system.ntfs_attrib_be -v 0x00000006 "$mnt/Users/alice/Desktop/desktop.ini"
)SH")));
    ::setenv("KELVORA_MACHINE", (pc_->path() + "/machine.json").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pc_;
    pc_ = nullptr;
  }

  void SetUp() override {
    data_ = dir_.Join("data");
    // The Linux folder behind D:\repository, which lets the tests look at the repository's files
    // directly.
    repo_ = pc_->path() + "/d/repository";
    std::filesystem::create_directories(data_);
    // pc_ outlives the single test, so the repositories of the previous one are removed here.
    // Otherwise the first backup would add to an old repository and the count of two generations
    // below would fail.
    std::filesystem::remove_all(repo_);
    std::filesystem::remove_all(pc_->path() + "/d/other");
    pipes_ = platform::NewUnixNamedPipes(pc_->path() + "/pipes");
    // The destination D:\repository, tested; the service makes the repository and
    // this PC's keys at the first backup. Two backups make two generations.
    vigil_ = integration::StartVigil(pc_->path(), data_, dir_.path());
    ASSERT_GT(vigil_, 0);
    // The id names this PC in the API requests and in the repository path machines/<id>.
    auto id = identity::Ensure(data_ + "/machine_id");
    ASSERT_TRUE(id) << id.error().message();
    machine_ = *id;
    // A fatal failure inside BackUp only leaves that helper; the wrapper makes it end SetUp too.
    for (int run = 0; run < 2; ++run) ASSERT_NO_FATAL_FAILURE(BackUp());
    ipc::Response started = Pipe("StartViewHost");
    ASSERT_EQ(started.Type, "ViewHost") << started.Error;
    ASSERT_TRUE(started.ViewHost);
    // Drops the URL's last character, its closing slash, because the targets passed to Api begin
    // with one.
    base_ = started.ViewHost->URL.substr(0, started.ViewHost->URL.size() - 1);
    token_ = started.ViewHost->Token;
    Reply attached = Api("POST", "/api/connect/scheduler");
    ASSERT_EQ(attached.status, 200) << attached.body;
    // The token from StartViewHost serves for the connect call; its reply carries the token that
    // the calls after it must use.
    token_ = attached.json()["token"];
    ASSERT_EQ(attached.json()["mode"], 1);
    ASSERT_EQ(Unlock().status, 200);
    Reply gens = Api("GET", "/api/generations?machine=" + machine_);
    ASSERT_EQ(gens.status, 200) << gens.body;
    const Json listed = gens.json();
    // The order of the reply is kept: gens_[0] is the newest generation, gens_[1] the older one.
    for (const auto& g : listed["generations"]) gens_.push_back(g["id"]);
    ASSERT_EQ(gens_.size(), 2u);  // newest first
  }

  void TearDown() override { integration::StopVigil(vigil_); }

  // StartBackupNow with the backup password, then GetStatus until the job ended.
  void BackUp() { integration::BackUpNow(pipes_.get(), kPassword); }

  ipc::Response Pipe(const std::string& type) {
    ipc::Request req;
    req.Type = type;
    return integration::CallPipe(pipes_.get(), req);
  }

  // An API call with the session token; a POST without a body sends "{}".
  Reply Api(const std::string& method, const std::string& target, const std::string& body = "") {
    // base_ and token_ are read at the time of the call, so assigning token_ switches every later
    // request to the new session.
    return integration::Http(method, base_ + target, method == "POST" && body.empty() ? "{}" : body,
                             integration::ApiHeaders(method, token_));
  }

  // A complete, valid request for the newest generation. The preflight and the copy both start
  // from it, and the refusal tests change one member at a time.
  Json ImageRequest(const std::string& path) const {
    return {{"machine", machine_}, {"generation", gens_[0]},       {"image", "@partition/d0/p2"},
            {"path", path},        {"destination", "D:\\restore"}, {"password", kPassword}};
  }

  // The image preflight of `path` and the copy with its token: the stream.
  Reply ImageRestore(const std::string& path, Json* summary = nullptr) {
    Reply pre = Api("POST", "/api/image/restore/preflight", ImageRequest(path).dump());
    EXPECT_EQ(pre.status, 200) << pre.body;
    if (summary) *summary = pre.json();
    Json copy = ImageRequest(path);
    // The copy is authorised by the token of the preflight instead of the password, which shows
    // that the password need not be sent twice.
    copy.erase("password");
    // A reply object without a token gives an empty one, so the copy is still sent and its status
    // reaches the caller.
    copy["restore_token"] = pre.json().value("restore_token", "");
    return Api("POST", "/api/image/copy", copy.dump());
  }

  Reply Unlock() {
    return Api("POST", "/api/unlock", Json{{"machine", machine_}, {"password", kPassword}}.dump());
  }

  // Starts a verification of `gen` and waits for its end.
  Json VerifyToEnd(const std::string& gen) {
    Reply started = Api("POST", "/api/verify/generation",
                        Json{{"machine", machine_}, {"generation", gen}}.dump());
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string id = started.json().value("id", "");
    Json job;
    // Each poll stores its reply in `job`, so the one that ended the wait is returned.
    // completed_at also appears on a job that ended with an error, so callers must look at the
    // status.
    if (kv::testing::WaitUntil(
            [&] { return (job = Api("GET", "/api/jobs/" + id).json()).contains("completed_at"); },
            std::chrono::seconds(20), std::chrono::milliseconds(20))) {
      return job;
    }
    ADD_FAILURE() << "verification did not end";
    return {};
  }

  static kv::testing::TempDir* pc_;
  // New for every test, as is the data directory inside it, unlike pc_.
  kv::testing::TempDir dir_;
  std::string data_, repo_, machine_;
  std::unique_ptr<platform::NamedPipes> pipes_;
  pid_t vigil_ = -1;
  // base_ has no closing slash; token_ changes with each connect.
  std::string base_, token_;
  std::vector<std::string> gens_;
};

kv::testing::TempDir* RestoreHostTest::pc_ = nullptr;

// The object files of the repository, largest first.
std::vector<std::filesystem::path> ObjectFiles(const std::string& repo) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/objects")) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  // The caller damages a byte at offset 100, so it wants the file most likely to be long enough.
  // Files of equal size come in no particular order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::filesystem::file_size(a) > std::filesystem::file_size(b);
  });
  return out;
}

TEST_F(RestoreHostTest, VerificationFindsAFlippedByte) {
  // The intact repository has to pass first; otherwise the error after the damage would prove
  // nothing.
  Json clean = VerifyToEnd(gens_[0]);
  EXPECT_EQ(clean["status"], "completed") << clean.dump();
  EXPECT_GT(clean["total"].get<int>(), 0);
  EXPECT_EQ(clean["done"], clean["total"]);
  EXPECT_EQ(clean["bytes_done"], clean["bytes_total"]);

  const auto objects = ObjectFiles(repo_);
  ASSERT_FALSE(objects.empty());
  {
    // Opening for reading and writing without truncation keeps the rest of the file. The enclosing
    // block closes the stream, so the change is written out before the second verification.
    std::fstream f(objects[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(100);
    char c = 0;
    f.read(&c, 1);
    // Flipping one bit changes any value: 0x41 becomes 0x01 and 0x00 becomes 0x40.
    c = static_cast<char>(c ^ 0x40);
    // A file stream has one position for reading and writing, and the read moved it to 101. The
    // seek goes back to the same byte and is also required between a read and a write.
    f.seekp(100);
    f.write(&c, 1);
  }
  Json broken = VerifyToEnd(gens_[0]);
  EXPECT_EQ(broken["status"], "error") << broken.dump();
  // The error must name the damaged object, by its file name without the extension.
  EXPECT_NE(broken.value("error", "").find(objects[0].stem().string()), std::string::npos)
      << broken.dump();
  Json list = Api("GET", "/api/jobs").json();
  ASSERT_EQ(list["jobs"].size(), 2u);
  // The list starts with the latest job, so the failed verification comes before the clean one.
  EXPECT_EQ(list["jobs"][0]["status"], "error");
}

TEST_F(RestoreHostTest, DeleteOneGenerationThenCollect) {
  // The older generation goes, so that the newest can be verified after the collection.
  const std::string older = gens_[1];
  const Json target = {{"scope", "generation"}, {"machine", machine_}, {"generation", older}};
  Reply pre = Api("POST", "/api/admin/delete/preflight", target.dump());
  ASSERT_EQ(pre.status, 200) << pre.body;
  EXPECT_EQ(pre.json()["count"], 1);
  Json confirmed = target;
  // The confirmation from the preflight has to come back together with the same target.
  confirmed["confirmation"] = pre.json()["confirmation"];
  Reply deleted = Api("POST", "/api/admin/delete/execute", confirmed.dump());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json()["generations"], Json::array({older}));
  // Deleting marks the generation with a file in its folder, which itself is still there; removing
  // data is left to the collection.
  EXPECT_TRUE(std::filesystem::exists(repo_ + "/machines/" + machine_ + "/generations/" + older +
                                      "/tombstone"));

  Reply gc_pre = Api("POST", "/api/admin/preflight");
  ASSERT_EQ(gc_pre.status, 200) << gc_pre.body;
  EXPECT_EQ(gc_pre.json()["generations"], 1);
  EXPECT_EQ(gc_pre.json()["encrypted_machines"], Json::array({machine_}));
  // Without the machine's password the collection cannot read its catalogs.
  Reply locked = Api("POST", "/api/admin/execute",
                     Json{{"confirmation", gc_pre.json()["confirmation"]}}.dump());
  // SetUp has already unlocked this PC for the session, yet the collection still wants the
  // password in its own request.
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.json()["error"], "PC " + machine_ + " のバックアップパスワードが必要です");
  // The second attempt takes a new confirmation instead of using the one from the refused request
  // again.
  gc_pre = Api("POST", "/api/admin/preflight");
  Reply gc = Api("POST", "/api/admin/execute",
                 Json{{"confirmation", gc_pre.json()["confirmation"]},
                      {"unlocks", Json::array({{{"machine", machine_}, {"password", kPassword}}})}}
                     .dump());
  ASSERT_EQ(gc.status, 200) << gc.body;
  // Only the presence of the member is checked, not how much was removed.
  EXPECT_TRUE(gc.json().contains("unused_removed"));

  // Reads the remaining generation again, to show that the collection took away nothing it needs.
  Json verified = VerifyToEnd(gens_[0]);
  EXPECT_EQ(verified["status"], "completed") << verified.dump();
  EXPECT_EQ(verified["done"], verified["total"]);
}

TEST_F(RestoreHostTest, ConfirmationOfOneRepositoryIsRefusedAfterAnotherIsAttached) {
  ASSERT_TRUE(repository::Init(pc_->path() + "/d/other", "append_only"));
  const std::string other = "D:\\other";
  const Json target = {{"scope", "machine"}, {"machine", machine_}};
  // Both confirmations are issued while the first repository is attached and are used only after
  // the switch.
  Reply pre = Api("POST", "/api/admin/delete/preflight", target.dump());
  ASSERT_EQ(pre.status, 200) << pre.body;
  Reply gc_pre = Api("POST", "/api/admin/preflight");
  ASSERT_EQ(gc_pre.status, 200);
  Reply attached = Api("POST", "/api/connect", Json{{"path", other}}.dump());
  ASSERT_EQ(attached.status, 200) << attached.body;
  // With the new session's token the calls below get past the session check, so the refusals
  // concern the confirmations, as the error texts show.
  token_ = attached.json()["token"];
  Json confirmed = target;
  confirmed["confirmation"] = pre.json()["confirmation"];
  Reply deleted = Api("POST", "/api/admin/delete/execute", confirmed.dump());
  EXPECT_EQ(deleted.status, 403);
  EXPECT_EQ(deleted.json()["error"], "invalid or expired deletion confirmation");
  Reply gc = Api("POST", "/api/admin/execute",
                 Json{{"confirmation", gc_pre.json()["confirmation"]}}.dump());
  EXPECT_EQ(gc.status, 403);
  EXPECT_EQ(gc.json()["error"], "invalid or expired GC confirmation");
  // The refused deletion must not have marked anything in the first repository either.
  EXPECT_FALSE(std::filesystem::exists(repo_ + "/machines/" + machine_ + "/generations/" +
                                       gens_[0] + "/tombstone"));
}

TEST_F(RestoreHostTest, NotesRestoredOutOfThePartitionImage) {
  Json summary;
  Reply copied = ImageRestore("notes.txt", &summary);
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(summary["files"], 1);
  EXPECT_EQ(summary["bytes"], 300000);
  // The status is sent before the body, so an error in the middle of the stream can only show in a
  // trailer. A status of 200 alone does not prove a whole copy.
  EXPECT_TRUE(copied.trailers.Value("X-Spyglass-Restore-Error").empty());
  auto [entries, ended] = ReadTar(copied.body);
  EXPECT_TRUE(ended);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "plan.json");
  // The stream opens with the same plan that the preflight announced.
  EXPECT_EQ(Json::parse(entries[0].content), summary["plan"]);
  EXPECT_EQ(summary["plan"]["items"][0]["path"], "notes.txt");
  // JSON has no octal numbers: 384 is 6 * 64, or 0600.
  EXPECT_EQ(summary["plan"]["items"][0]["mode"], 384);
  EXPECT_EQ(entries[1].name, "files/0");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 300000 bytes.
  EXPECT_TRUE(entries[1].content == Notes());
  EXPECT_EQ(entries[2].name, "complete.json");
  // This entry comes after all the files, so a reader that finds it knows that none is missing.
  EXPECT_EQ(entries[2].content, R"({"complete":true})");

  // The token was spent by the copy.
  Json again = ImageRequest("notes.txt");
  // ImageRequest also puts the password in, so the 401 shows that a spent token is refused even
  // next to the right password.
  again["restore_token"] = summary["restore_token"];
  Reply second = Api("POST", "/api/image/copy", again.dump());
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.json()["error"], "リストア操作証票が無効または期限切れです");
}

TEST_F(RestoreHostTest, FolderOutOfTheImageKeepsHiddenFilesAndUnpacks) {
  Json summary;
  Reply copied = ImageRestore("/Users/alice/Desktop", &summary);
  ASSERT_EQ(copied.status, 200) << copied.body;
  std::vector<std::string> paths;
  for (const auto& item : summary["plan"]["items"]) paths.push_back(item["path"]);
  // The paths begin at the chosen folder and not at the volume root, with the folder ahead of its
  // contents. desktop.ini is listed although SetUpTestSuite gave it a hidden attribute.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"Desktop", "Desktop/desktop.ini", "Desktop/todo.txt"}));

  // The receiver writes the stream onto D:, a folder of the test.
  const std::string drive = dir_.Join("d");
  std::filesystem::create_directories(drive);
  platform::MachineDescription machine;
  platform::DriveLetter d;
  d.letter = 'D';
  d.root = drive;
  // D: is the only letter here and leads to the test's own folder, so D:\restore ends up in
  // `drive`/restore.
  machine.letters.push_back(d);
  spyglass::transfer::ReceiveEnv env;
  // env only points to `machine`, which therefore has to live until Receive returns.
  env.machine = &machine;
  StringSource source(copied.body);
  auto received = spyglass::transfer::Receive({}, source, "D:\\restore", false, "error", {}, env);
  ASSERT_TRUE(received) << received.error().message();
  // The carriage return is still there, so the content was carried over byte for byte.
  EXPECT_EQ(ReadText(drive + "/restore/Desktop/desktop.ini"), "[.ShellClassInfo]\r\n");
  EXPECT_EQ(ReadText(drive + "/restore/Desktop/todo.txt"), "todo\n");
}

TEST_F(RestoreHostTest, ImageRestoreRefusals) {
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string error;
  };
  // Each request below differs from a valid one in a single member, so the refusal can be put down
  // to that member.
  Json root = ImageRequest("/");
  Json exact = ImageRequest("Users");
  exact["exact"] = true;
  Json relative = ImageRequest("notes.txt");
  relative["destination"] = "restore";
  // A well-formed path that is not in the image gives 404, while the malformed requests give 400.
  Json missing = ImageRequest("nope.txt");
  const std::vector<Case> cases = {
      {"volume root", root, 400, "invalid image path"},
      {"exact folder", exact, 400, "exact restore requires a single file"},
      {"relative destination", relative, 400, "destination must be absolute"},
      {"missing file", missing, 404, "nope.txt: file does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Api("POST", "/api/image/restore/preflight", c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // A catalog restore of the image row itself is refused.
  Reply row = Api("POST", "/api/restore/preflight",
                  Json{{"machine", machine_},
                       {"generation", gens_[0]},
                       {"path", "@partition/d0/p2"},
                       {"destination", "D:\\restore"},
                       {"password", kPassword}}
                      .dump());
  // This goes to the catalog's preflight and not the image's, with the image's own name as the
  // path and everything else valid.
  EXPECT_EQ(row.status, 400);
  EXPECT_EQ(
      row.json()["error"],
      "パーティションイメージはカタログから復元できません。イメージ内のファイルを選んでください");
}

}  // namespace
}  // namespace kv
