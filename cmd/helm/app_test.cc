/*
 * Exercises the application object and its free helper functions against fakes for the pipe,
 * volumes, disks, dialogs, random source and clock. A test scripts replies by request type, calls
 * the object, then reads the pipe's recorded calls to see what was sent and with which timeout, or
 * that nothing was sent. The services refer to the fixture's members, so a change to the clock or
 * the drive list after the object is built counts at its next read.
 */
#include "cmd/helm/app.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "cmd/helm/testing_pc.h"
#include "cmd/helm/testing_pipe.h"
#include "internal/base/unicode.h"
#include "internal/config/codec.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/ui/testing/fake_dialogs.h"

namespace kv::helm {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Volume names by root; a root that is not listed fails like a missing volume.
class FakeVolumes : public platform::VolumeInformationQuery {
 public:
  std::map<std::string, platform::VolumeInformation> by_root;
  Result<platform::VolumeInformation> GetVolumeInformation(const std::string& root, std::size_t,
                                                           std::size_t) override {
    // The lookup is exact, case included: "c:\" does not find an entry stored as "C:\".
    auto it = by_root.find(root);
    if (it == by_root.end()) return platform::Win32Error(platform::ERROR_PATH_NOT_FOUND);
    return it->second;
  }
};

// Holds the fakes that the services point into, so an application built here must not outlive the
// fixture. Tests keep it in a local variable or a temporary for that reason.
class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    // A working default reply; a test that needs another one scripts the same request type again.
    pipe_.Answer("GetSettings", [](const ipc::Request&) {
      ipc::Response r;
      r.Type = "Settings";
      r.OK = true;
      r.Settings = config::Defaults();
      return Result<ipc::Response>(r);
    });
  }

  // Hands out pointers and lambdas over the fixture's own members, not copies. Applications built
  // from separate calls therefore share one pipe record and one clock.
  Services MakeServices() {
    Services s;
    s.pipe = pipe_.Caller();
    s.drive_roots = [this] { return roots_; };
    s.volumes = &volumes_;
    s.disks = [this]() -> Result<std::vector<disklayout::Disk>> {
      if (disks_error_) return Error("disks unavailable");
      return disks_;
    };
    s.com = pc_.com.get();
    s.dialogs = &dialogs_;
    s.random = &random_;
    s.now = [this] { return now_; };
    return s;
  }

  // Takes the settings directly instead of asking the service, and building sends no request, so a
  // test can count calls from zero.
  std::unique_ptr<helmApplication> App(config::Settings settings = config::Defaults()) {
    return std::make_unique<helmApplication>(MakeServices(), std::move(settings));
  }

  // A save of `settings` that the service accepts or refuses and echoes.
  void ServiceSaves(bool ok) {
    // Echoing the request's settings lets a test see that the application takes over what the
    // reply carries. A refusal is still a successful call, with OK false in its reply.
    pipe_.Answer("SaveSettings", [ok](const ipc::Request& req) {
      ipc::Response r;
      r.Type = "SaveSettings";
      r.OK = ok;
      if (!ok) r.Message = "refused";
      r.Settings = req.Settings;
      return Result<ipc::Response>(r);
    });
  }

  static SecretBytes Secret(std::string_view s) {
    return SecretBytes(std::vector<std::uint8_t>(s.begin(), s.end()));
  }

  FakePipe pipe_;
  std::vector<std::string> roots_;
  FakeVolumes volumes_;
  std::vector<disklayout::Disk> disks_;
  bool disks_error_ = false;
  BitLockerPC pc_;
  platform::testing::FakeDialogs dialogs_;
  FixedRandom random_{std::uint8_t{7}};
  // Moved by hand to test the expiry check. The task that wipes an expired password runs on the
  // real clock, so advancing this value does not trigger it.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST(ConnectionBackend, FromThePath) {
  struct Case {
    const char* path;
    const char* backend;
  };
  // Slashes count as backslashes and outer blanks are dropped before the test, so "//nas/share"
  // and the padded path are both "smb". Two backslashes alone are enough; one, with or without a
  // name after it, is local.
  const std::vector<Case> cases = {
      {"\\\\nas\\share", "smb"}, {"//nas/share", "smb"},  {"  \\\\nas\\share\\dir ", "smb"},
      {"\\dir", "local"},        {"D:\\Backup", "local"}, {"\\\\", "smb"},
      {"\\", "local"},           {"", "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(connectionBackendForPath(c.path), c.backend);
  }
}

TEST_F(AppTest, NewApplicationReadsAndNormalisesTheSettings) {
  pipe_.Answer("GetSettings", [](const ipc::Request&) {
    ipc::Response r;
    r.OK = true;
    config::Settings s = config::Defaults();
    // "C:\" and "c:\" differ only in case and collapse into one entry, which sorts before "d:\".
    // The spelling "d:\" is left as it was given.
    s.SourcePaths = std::vector<std::string>{"d:\\", "C:\\", "c:\\"};
    r.Settings = s;
    return Result<ipc::Response>(r);
  });
  Services services = MakeServices();
  auto app = newHelmApplication(services);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_THAT(*(*app)->settings().SourcePaths, ElementsAre("C:\\", "d:\\"));

  // A reply that arrives without settings gets a fixed message with no cause, unlike the failed
  // call below, whose own text follows the prefix.
  pipe_.Answer("GetSettings",
               [](const ipc::Request&) { return Result<ipc::Response>(ipc::Response{}); });
  auto no_settings = newHelmApplication(MakeServices());
  ASSERT_FALSE(no_settings);
  EXPECT_EQ(no_settings.error().message(), "Scheduler から設定を取得できません");

  pipe_.Answer("GetSettings",
               [](const ipc::Request&) { return Result<ipc::Response>(Error("pipe gone")); });
  auto down = newHelmApplication(MakeServices());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Scheduler に接続できません: pipe gone");
}

TEST_F(AppTest, BootstrapWithAServiceThatAnswersNothingElse) {
  // "d:\" has no volume information, so it must still be listed, with the bare caption "D:". Its
  // path is put in upper case, which also makes it match the selected source "D:\".
  roots_ = {"C:\\", "d:\\"};
  volumes_.by_root["C:\\"] = {"Windows", "NTFS"};
  config::Settings s = config::Defaults();
  s.SourcePaths = std::vector<std::string>{"D:\\"};
  auto app = App(s);
  const bootstrapView view = app->bootstrap();
  const OrderedJson j = ToJson(view);
  // The two absent values are written differently: the status key is left out, while logs stays as
  // an explicit null.
  EXPECT_FALSE(j.contains("status"));
  EXPECT_TRUE(j["logs"].is_null());
  EXPECT_EQ(JsonCompact(j["volumes"]),
            R"([{"path":"C:\\","label":"C:  (NTFS)  Windows","selected":false},)"
            R"({"path":"D:\\","label":"D:","selected":true}])");
  EXPECT_FALSE(view.canManageCommands);
  EXPECT_EQ(view.executionAccount, "");
  EXPECT_EQ(view.nonWindowsSummary, "Windows以外のパーティションは検出されませんでした。");
  // Keys in their order.
  std::vector<std::string> keys;
  // OrderedJson iterates in insertion order, so this checks the order in which the keys are
  // written as well as their names.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("canManageCommands", "executionAccount", "settings", "volumes",
                                "logs", "nonWindowsAvailable", "nonWindowsSummary"));
}

TEST_F(AppTest, BootstrapCarriesStatusLogsAndCommandRights) {
  pipe_.Answer("GetStatus", [](const ipc::Request&) {
    ipc::Response r;
    r.OK = true;
    // The optional must hold a status before a field can be set through it.
    r.Status = ipc::Status{};
    r.Status->JobPhase = "idle";
    return Result<ipc::Response>(r);
  });
  pipe_.Answer("ListRunLogs", [](const ipc::Request&) {
    ipc::Response r;
    r.OK = true;
    r.RunLogs = {{"run-1.log", "2026/12/27 10:00:00", 10, false}};
    return Result<ipc::Response>(r);
  });
  pipe_.Answer("GetCommandCapabilities", [](const ipc::Request&) {
    ipc::Response r;
    r.OK = true;
    r.CanManageCommands = true;
    r.ExecutionAccount = "NT AUTHORITY\\SYSTEM";
    return Result<ipc::Response>(r);
  });
  const OrderedJson j = ToJson(App()->bootstrap());
  EXPECT_EQ(j["status"]["job_phase"], "idle");
  EXPECT_EQ(j["logs"][0]["name"], "run-1.log");
  EXPECT_EQ(j["canManageCommands"], true);
  EXPECT_EQ(j["executionAccount"], "NT AUTHORITY\\SYSTEM");
  // No drive roots were given, and the list must then be an empty array, not null.
  EXPECT_EQ(j["volumes"], OrderedJson::array());
  // The quick calls are bounded by 3 s.
  for (const auto& call : pipe_.calls()) {
    // Settings requests are exempt here; any other recorded call must carry exactly the short
    // limit.
    if (call.request.Type != "GetSettings") {
      EXPECT_EQ(call.timeout, std::chrono::seconds(3));
    }
  }
}

TEST(VolumeCaption, FromTheVolumeInformation) {
  FakeVolumes volumes;
  volumes.by_root["c:\\"] = {"", "NTFS"};
  volumes.by_root["E:\\"] = {"USB", ""};
  volumes.by_root["F:\\"] = {"Data", "FAT32"};
  struct Case {
    const char* root;
    const char* caption;
  };
  // Each known part brings its own two leading blanks, so a missing file system or label leaves no
  // gap: "E:\" has only a label and gives "E:  USB". "Z:\" cannot be queried and keeps just its
  // letter.
  const std::vector<Case> cases = {
      {"c:\\", "C:  (NTFS)"},
      {"E:\\", "E:  USB"},
      {"F:\\", "F:  (FAT32)  Data"},
      {"Z:\\", "Z:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(volumeCaption(volumes, c.root), c.caption);
  }
}

TEST(NonWindows, SummaryOfOtherSystemsPartitions) {
  // Builds a disk from pairs of partition number and role, the values that the summary depends on
  // here.
  auto disk = [](int number, std::vector<std::pair<int, std::string>> parts) {
    disklayout::Disk d;
    d.Number = number;
    for (auto& [n, role] : parts) {
      disklayout::Partition p;
      p.DiskNumber = number;
      p.PartitionNumber = n;
      p.Role = role;
      p.Size = 1;
      d.Partitions.push_back(p);
    }
    return d;
  };
  auto with = [](std::vector<disklayout::Disk> disks) {
    return [disks]() -> Result<std::vector<disklayout::Disk>> { return disks; };
  };
  // The roles "efi" and "windows" do not count as other systems, so this disk yields the sentence
  // for nothing found.
  EXPECT_EQ(
      inspectNonWindows(with({disk(0, {{1, "efi"}, {2, "windows"}})})),
      std::make_pair(false, std::string("Windows以外のパーティションは検出されませんでした。")));
  // The first disk's "efi" partition is skipped and the other three are listed by disk, then by
  // partition, joined with " / ".
  EXPECT_EQ(
      inspectNonWindows(
          with({disk(0, {{1, "efi"}, {2, "linux"}, {3, "linux"}}), disk(1, {{1, "swap"}})})),
      std::make_pair(true, std::string("検出: Disk 0 Part 2 (linux) / Disk 0 Part 3 (linux) / "
                                       "Disk 1 Part 1 (swap)")));
  // A failed disk query also gives false, but with its own sentence, so that "none found" and
  // "could not check" stay distinct.
  EXPECT_EQ(
      inspectNonWindows(
          []() -> Result<std::vector<disklayout::Disk>> { return Error("no disks"); }),
      std::make_pair(false, std::string("Windows以外のパーティションを確認できませんでした。")));
}

TEST_F(AppTest, SaveDerivesTheBackendAndNormalisesTheSources) {
  ServiceSaves(true);
  auto app = App();
  struct Case {
    const char* path;
    const char* backend;
  };
  for (const Case c : {Case{"//nas/share", "smb"}, Case{"D:\\Backup", "local"}}) {
    SCOPED_TRACE(c.path);
    saveInput in;
    in.settings = config::Defaults();
    // Set to the opposite of the expected backend on purpose: the test passes only if save works
    // it out from the path and overrides what the page sent.
    in.settings.Connection.Backend = c.backend == std::string("smb") ? "local" : "smb";
    in.settings.Connection.Path = c.path;
    in.settings.SourcePaths = std::vector<std::string>{"c:\\"};
    auto reply = app->save(std::move(in));
    ASSERT_TRUE(reply) << reply.error().message();
    const ipc::Request sent = pipe_.calls().back().request;
    EXPECT_EQ(sent.Settings->Connection.Backend, c.backend);
    // The single SourcePath is filled from the list, whose one entry keeps its lower-case
    // spelling.
    EXPECT_EQ(sent.Settings->SourcePath, "c:\\");
    EXPECT_FALSE(sent.PasswordProvided);
    EXPECT_EQ(pipe_.calls().back().timeout, std::chrono::seconds(30));
    // The reply's settings are the ones helm holds now.
    EXPECT_EQ(app->settings().Connection.Path, c.path);
  }
}

TEST_F(AppTest, ACredentialTokenLivesFor120Seconds) {
  ServiceSaves(true);
  auto app = App();
  auto save_with = [&](const std::string& token) {
    saveInput in;
    in.settings = config::Defaults();
    in.settings.Connection.Path = "\\\\nas\\share";
    in.credentialToken = token;
    return app->save(std::move(in));
  };

  auto token = app->storeCredential(Secret("s3cret"));
  ASSERT_TRUE(token);
  // Unpadded Base64 holds 6 bits in a character, so 43 characters is the length for 32 bytes: 256
  // / 6, rounded up.
  EXPECT_EQ(token->size(), 43u);
  // One second inside the 120 s lifetime, so the password must still be usable.
  now_ += std::chrono::seconds(119);
  auto ok = save_with(*token);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(pipe_.calls().back().request.Password, "s3cret");
  EXPECT_TRUE(pipe_.calls().back().request.PasswordProvided);
  // Used up by the successful save.
  const std::size_t sent = pipe_.calls().size();
  // The clock has not moved since the first save, so this failure comes from the password being
  // used up and not from its age. The unchanged call count shows that the token is checked before
  // anything is sent.
  auto again = save_with(*token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kCredentialExpired);
  EXPECT_EQ(pipe_.calls().size(), sent);

  auto late = app->storeCredential(Secret("other"));
  ASSERT_TRUE(late);
  EXPECT_NE(*late, *token);
  // Counted from the second store, this is one second past the lifetime. The refusal has the same
  // text as for a used token.
  now_ += std::chrono::seconds(121);
  auto expired = save_with(*late);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), kCredentialExpired);
  EXPECT_EQ(pipe_.calls().size(), sent);
}

TEST_F(AppTest, AFailedSaveKeepsThePendingPassword) {
  ServiceSaves(false);
  auto app = App();
  auto token = app->storeCredential(Secret("pw"));
  ASSERT_TRUE(token);
  // The second round is the real check: it can send "pw" again only if the refused first save left
  // the pending password in place.
  for (int i = 0; i < 2; ++i) {
    saveInput in;
    in.settings = config::Defaults();
    in.settings.Connection.Path = "\\\\nas\\share";
    in.credentialToken = *token;
    // With a matching token the prompted password wins over one given directly.
    in.password = "ignored";
    auto reply = app->save(std::move(in));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_FALSE(reply->OK);
    EXPECT_EQ(pipe_.calls().back().request.Password, "pw");
  }
  // A new prompt replaces the pending password and its token.
  auto replaced = app->storeCredential(Secret("new"));
  ASSERT_TRUE(replaced);
  // Only one credential is pending at a time, so the earlier token stops working at once.
  EXPECT_FALSE(app->peekCredential(*token));
  auto peeked = app->peekCredential(*replaced);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(AsString(peeked->view()), "new");
  // A token that does not match must leave the pending password alone; otherwise a late discard
  // for an old prompt could drop a newer one.
  app->discardCredential("not-the-token");
  EXPECT_TRUE(app->peekCredential(*replaced));
  app->discardCredential(*replaced);
  EXPECT_FALSE(app->peekCredential(*replaced));
}

TEST_F(AppTest, DirectPasswordAndPasswordProvided) {
  ServiceSaves(true);
  auto app = App();
  saveInput in;
  in.settings = config::Defaults();
  // Without a token the direct password is sent, and its presence alone sets PasswordProvided.
  in.password = "direct";
  ASSERT_TRUE(app->save(std::move(in)));
  EXPECT_EQ(pipe_.calls().back().request.Password, "direct");
  EXPECT_TRUE(pipe_.calls().back().request.PasswordProvided);
}

TEST_F(AppTest, StartChecksSourcesAndBitLocker) {
  pipe_.Answer("StartBackupNow", [](const ipc::Request&) {
    ipc::Response r;
    r.Type = "BackupAccepted";
    r.OK = true;
    return Result<ipc::Response>(r);
  });
  pipe_.Answer("ResumeBackup",
               [](const ipc::Request&) { return Result<ipc::Response>(ipc::Response{}); });
  pipe_.Answer("AbortBackup",
               [](const ipc::Request&) { return Result<ipc::Response>(ipc::Response{}); });

  // The default settings select no source, so the start is refused before the pipe is used.
  auto none = App()->operation("StartBackupNow", "pw", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoSources);
  EXPECT_TRUE(pipe_.calls().empty());

  config::Settings plain = config::Defaults();
  // "G:\" is not protected on the fake machine, so an unconfirmed start goes through and carries
  // the password.
  plain.SourcePaths = std::vector<std::string>{"G:\\"};
  ASSERT_TRUE(App(plain)->operation("StartBackupNow", "pw", false));
  EXPECT_EQ(pipe_.calls().back().request.CurrentPassword, "pw");

  config::Settings locked = config::Defaults();
  locked.SourcePaths = std::vector<std::string>{"F:\\", "G:\\"};
  auto app = App(locked);
  // Taken after the earlier start, so the comparison below shows that a start awaiting
  // confirmation sends nothing.
  const std::size_t before = pipe_.calls().size();
  auto warned = app->operation("StartBackupNow", "", false);
  ASSERT_FALSE(warned);
  ASSERT_TRUE(ConfirmationText(warned.error()));
  EXPECT_THAT(*ConfirmationText(warned.error()),
              StartsWith("BitLocker / デバイス暗号化が有効です (F:\\)。"));
  EXPECT_EQ(pipe_.calls().size(), before);
  // Wrapped, it is still a confirmation.
  EXPECT_TRUE(ConfirmationText(warned.error().Wrap("start")));
  EXPECT_FALSE(ConfirmationText(Error("other")));

  // Same sources as the refused start; the confirmed flag skips the BitLocker check.
  ASSERT_TRUE(app->operation("StartBackupNow", "", true));
  EXPECT_EQ(pipe_.calls().back().request.Type, "StartBackupNow");
  // Only a start carries the backup password. These two drop the one they are given, and neither
  // needs a confirmation although "F:\" is still selected.
  for (const char* type : {"ResumeBackup", "AbortBackup"}) {
    ASSERT_TRUE(app->operation(type, "ignored", false));
    EXPECT_EQ(pipe_.calls().back().request.Type, type);
    EXPECT_EQ(pipe_.calls().back().request.CurrentPassword, "");
  }
}

TEST_F(AppTest, EncryptionWarningTexts) {
  auto app = App();
  EXPECT_EQ(app->warningsFor({}), "");
  // An empty choice gives no text at all, but a choice without protected volumes gives an explicit
  // notice.
  EXPECT_EQ(app->warningsFor({"G:\\"}),
            "選択ボリュームに有効な BitLocker / デバイス暗号化は検出されませんでした");
  // Only the protected volume is named, even though an unprotected one comes first in the list.
  EXPECT_THAT(app->warningsFor({"G:\\", "F:\\"}),
              StartsWith("BitLocker / デバイス暗号化が有効です (F:\\)。"));
}

}  // namespace
}  // namespace kv::helm
