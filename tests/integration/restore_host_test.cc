// The real vigil's browse-and-restore host over a sample PC that the real anvil
// backed up twice: verification jobs, deletion and garbage collection over HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/file.h"
#include "internal/encryptionstore/encryptionstore.h"
#include "internal/httpx/client.h"
#include "internal/identity/identity.h"
#include "internal/ipc/client.h"
#include "internal/platform/named_pipe.h"
#include "internal/platform/testing/temp_dir.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/init.h"

extern char** environ;

namespace kv {
namespace {

using Json = nlohmann::json;

constexpr char kPassword[] = "restore-password-1";

pid_t Spawn(const char* binary, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (!v.starts_with("KELVORA_") && !v.starts_with("SystemDrive=")) env.push_back(v);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Reply {
  int status = 0;
  std::string body;
  httpx::Headers headers;
  Json json() const { return Json::parse(body, nullptr, false); }
};

class RestoreHostTest : public ::testing::Test {
 protected:
  // The sample PC: a GPT disk with an EFI partition and an NTFS C: holding
  // notes.txt and the folder Users\alice\Desktop with a hidden desktop.ini.
  static void SetUpTestSuite() {
    pc_ = new platform::testing::TempDir();
    const std::string script = R"(set -e
work="$1"
disk=$work/disk0.img
volume=$work/c.img
mnt=$work/mnt
truncate -s 64M "$disk"
sfdisk -q --no-reread --no-tell-kernel "$disk" >/dev/null <<'TABLE'
label: gpt
unit: sectors
start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system partition"
start=4096, size=122880, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
TABLE
truncate -s 60M "$volume"
mkntfs -F -Q -f -L Windows "$volume" >/dev/null 2>&1
mkdir -p "$mnt"
ntfs-3g "$volume" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
head -c 300000 < <(yes "Kelvora sample volume.") >"$mnt/notes.txt"
mkdir -p "$mnt/Users/alice/Desktop"
printf 'todo\n' >"$mnt/Users/alice/Desktop/todo.txt"
printf '[.ShellClassInfo]\r\n' >"$mnt/Users/alice/Desktop/desktop.ini"
setfattr -n system.ntfs_attrib_be -v 0x00000006 "$mnt/Users/alice/Desktop/desktop.ini"
umount "$mnt"
trap - EXIT
rmdir "$mnt"
dd if="$volume" of="$disk" bs=512 seek=4096 conv=notrunc status=none
rm -f "$volume"
mkdir -p "$work/c/Windows" "$work/pipes"
cat >"$work/machine.json" <<JSON
{
  "computer_name": "restore-sample",
  "drives": [{"path": "$disk", "vendor": "Kelvora", "product": "Sample disk", "bus": "sata"}],
  "letters": [{"letter": "C", "root": "$work/c", "disk": 0, "partition": 2,
               "label": "Windows", "file_system": "NTFS"}],
  "firmware": {"type": "uefi"},
  "shadow_folder": "$work/shadow",
  "machine_key_file": "$work/machine.key",
  "pipe_folder": "$work/pipes"
}
JSON
)";
    std::ofstream(pc_->Join("make_pc.sh")) << script;
    ASSERT_EQ(std::system(("bash " + pc_->Join("make_pc.sh") + " " + pc_->path()).c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete pc_;
    pc_ = nullptr;
  }

  void SetUp() override {
    data_ = dir_.Join("data");
    repo_ = dir_.Join("repository");
    std::filesystem::create_directories(data_);
    pipes_ = platform::NewUnixNamedPipes(pc_->path() + "/pipes");
    auto info = repository::Init(repo_, "append_only");
    ASSERT_TRUE(info) << info.error().message();
    auto id = identity::Ensure(data_ + "/machine_id");
    ASSERT_TRUE(id);
    machine_ = *id;
    auto made = repocrypto::New(info->RepositoryID, machine_, kPassword, nullptr);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(repocrypto::Save(repo_, made->slot));
    ASSERT_TRUE(encryptionstore::Save(data_, made->slot, made->keys));
    for (int run = 0; run < 2; ++run) {
      const pid_t anvil = Spawn(KV_ANVIL_BINARY, {"anvil", "-source", "C:\\", "-destination", repo_},
                                Env(), dir_.Join("anvil.log"));
      ASSERT_GT(anvil, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(anvil, &status, 0), anvil);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(dir_.Join("anvil.log"));
    }
    config::Settings s = config::Defaults();
    s.Connection.Path = repo_;
    s.SourcePaths = std::vector<std::string>{"C:\\"};
    ASSERT_TRUE(config::Save(data_ + "/settings.json", s));
    vigil_ = Spawn(KV_VIGIL_BINARY, {"vigil"}, Env(), dir_.Join("vigil.log"));
    ASSERT_GT(vigil_, 0);
    ipc::Response started = Pipe("StartViewHost");
    ASSERT_EQ(started.Type, "ViewHost") << started.Error;
    ASSERT_TRUE(started.ViewHost);
    base_ = started.ViewHost->URL.substr(0, started.ViewHost->URL.size() - 1);
    token_ = started.ViewHost->Token;
    Reply attached = Api("POST", "/api/connect/scheduler");
    ASSERT_EQ(attached.status, 200) << attached.body;
    token_ = attached.json()["token"];
    ASSERT_EQ(attached.json()["mode"], 1);
    ASSERT_EQ(Unlock().status, 200);
    Reply gens = Api("GET", "/api/generations?machine=" + machine_);
    ASSERT_EQ(gens.status, 200) << gens.body;
    const Json listed = gens.json();
    for (const auto& g : listed["generations"]) gens_.push_back(g["id"]);
    ASSERT_EQ(gens_.size(), 2u);  // newest first
  }

  void TearDown() override {
    if (vigil_ > 0) {
      ::kill(vigil_, SIGTERM);
      int status = 0;
      ::waitpid(vigil_, &status, 0);
    }
  }

  std::vector<std::string> Env() const {
    return {"KELVORA_DATA_DIR=" + data_, "KELVORA_MACHINE=" + pc_->path() + "/machine.json",
            "SystemDrive=C:"};
  }

  ipc::Response Pipe(const std::string& type) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      ipc::CallOptions o = ipc::CallOptions::Timeout(std::chrono::seconds(60));
      o.pipes = pipes_.get();
      ipc::Request req;
      req.Type = type;
      auto r = ipc::Call({}, req, o);
      if (r) return *r;
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << r.error().message();
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  Reply Api(const std::string& method, const std::string& target, const std::string& body = "") {
    httpx::ClientRequest req;
    req.method = method;
    req.url = base_ + target;
    req.headers.Set("X-Spyglass-Token", token_);
    if (method == "POST") req.headers.Set("Content-Type", "application/json");
    req.body = method == "POST" && body.empty() ? "{}" : body;
    Reply out;
    auto r = httpx::Send(req, httpx::CallOptions::Timeout(std::chrono::seconds(60)));
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return out;
    }
    out.status = r->status();
    out.body = r->ReadAll().value_or("");
    out.headers = r->trailers();
    return out;
  }

  Reply Unlock() {
    return Api("POST", "/api/unlock", Json{{"machine", machine_}, {"password", kPassword}}.dump());
  }

  // Starts a verification of `gen` and waits for its end.
  Json VerifyToEnd(const std::string& gen) {
    Reply started =
        Api("POST", "/api/verify/generation", Json{{"machine", machine_}, {"generation", gen}}.dump());
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string id = started.json().value("id", "");
    for (int i = 0; i < 1000; ++i) {
      Json job = Api("GET", "/api/jobs/" + id).json();
      if (job.contains("completed_at")) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "verification did not end";
    return {};
  }

  static platform::testing::TempDir* pc_;
  platform::testing::TempDir dir_;
  std::string data_, repo_, machine_;
  std::unique_ptr<platform::NamedPipes> pipes_;
  pid_t vigil_ = -1;
  std::string base_, token_;
  std::vector<std::string> gens_;
};

platform::testing::TempDir* RestoreHostTest::pc_ = nullptr;

// The object files of the repository, largest first.
std::vector<std::filesystem::path> ObjectFiles(const std::string& repo) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/objects")) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::filesystem::file_size(a) > std::filesystem::file_size(b);
  });
  return out;
}

TEST_F(RestoreHostTest, VerificationFindsAFlippedByte) {
  Json clean = VerifyToEnd(gens_[0]);
  EXPECT_EQ(clean["status"], "completed") << clean.dump();
  EXPECT_GT(clean["total"].get<int>(), 0);
  EXPECT_EQ(clean["done"], clean["total"]);
  EXPECT_EQ(clean["bytes_done"], clean["bytes_total"]);

  const auto objects = ObjectFiles(repo_);
  ASSERT_FALSE(objects.empty());
  {
    std::fstream f(objects[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(100);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x40);
    f.seekp(100);
    f.write(&c, 1);
  }
  Json broken = VerifyToEnd(gens_[0]);
  EXPECT_EQ(broken["status"], "error") << broken.dump();
  EXPECT_NE(broken.value("error", "").find(objects[0].stem().string()), std::string::npos)
      << broken.dump();
  Json list = Api("GET", "/api/jobs").json();
  ASSERT_EQ(list["jobs"].size(), 2u);
  EXPECT_EQ(list["jobs"][0]["status"], "error");
}

TEST_F(RestoreHostTest, DeleteOneGenerationThenCollect) {
  const std::string older = gens_[1];
  const Json target = {{"scope", "generation"}, {"machine", machine_}, {"generation", older}};
  Reply pre = Api("POST", "/api/admin/delete/preflight", target.dump());
  ASSERT_EQ(pre.status, 200) << pre.body;
  EXPECT_EQ(pre.json()["count"], 1);
  Json confirmed = target;
  confirmed["confirmation"] = pre.json()["confirmation"];
  Reply deleted = Api("POST", "/api/admin/delete/execute", confirmed.dump());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json()["generations"], Json::array({older}));
  EXPECT_TRUE(std::filesystem::exists(repo_ + "/machines/" + machine_ + "/generations/" + older +
                                      "/tombstone"));

  Reply gc_pre = Api("POST", "/api/admin/preflight");
  ASSERT_EQ(gc_pre.status, 200) << gc_pre.body;
  EXPECT_EQ(gc_pre.json()["generations"], 1);
  EXPECT_EQ(gc_pre.json()["encrypted_machines"], Json::array({machine_}));
  // Without the machine's password the collection cannot read its catalogs.
  Reply locked = Api("POST", "/api/admin/execute",
                     Json{{"confirmation", gc_pre.json()["confirmation"]}}.dump());
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.json()["error"], "PC " + machine_ + " のバックアップパスワードが必要です");
  gc_pre = Api("POST", "/api/admin/preflight");
  Reply gc = Api("POST", "/api/admin/execute",
                 Json{{"confirmation", gc_pre.json()["confirmation"]},
                      {"unlocks", Json::array({{{"machine", machine_}, {"password", kPassword}}})}}
                     .dump());
  ASSERT_EQ(gc.status, 200) << gc.body;
  EXPECT_TRUE(gc.json().contains("unused_removed"));

  Json verified = VerifyToEnd(gens_[0]);
  EXPECT_EQ(verified["status"], "completed") << verified.dump();
  EXPECT_EQ(verified["done"], verified["total"]);
}

TEST_F(RestoreHostTest, ConfirmationOfOneRepositoryIsRefusedAfterAnotherIsAttached) {
  const std::string other = dir_.Join("other");
  ASSERT_TRUE(repository::Init(other, "append_only"));
  const Json target = {{"scope", "machine"}, {"machine", machine_}};
  Reply pre = Api("POST", "/api/admin/delete/preflight", target.dump());
  ASSERT_EQ(pre.status, 200) << pre.body;
  Reply gc_pre = Api("POST", "/api/admin/preflight");
  ASSERT_EQ(gc_pre.status, 200);
  Reply attached = Api("POST", "/api/connect", Json{{"path", other}}.dump());
  ASSERT_EQ(attached.status, 200) << attached.body;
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
  EXPECT_FALSE(std::filesystem::exists(repo_ + "/machines/" + machine_ + "/generations/" +
                                       gens_[0] + "/tombstone"));
}

}  // namespace
}  // namespace kv
