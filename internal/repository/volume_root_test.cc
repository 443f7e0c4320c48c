/*
 * Pins the volume-root rules as tables of inputs and expected results, from cleaning a path and
 * accepting it as a source to finding the system root and choosing the disaster-recovery block.
 * The system-root and recovery tests build a simulated PC for each row and hand its Sources() to
 * the functions, so the results do not depend on the machine running them. Each later group relies
 * on the earlier rules: the recovery rows need a system root, which in turn needs cleaned volume
 * roots.
 */
#include "internal/repository/volume_root.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kv::repository {
namespace {

// An environment and the folders that exist, for the system-root rules.
struct FakePC {
  std::map<std::string, std::string> env;
  // Looked up byte for byte, so a row must spell a folder exactly as the rules ask for it, for
  // example C:\Windows with an upper-case drive letter.
  std::set<std::string> folders;

  // Both callables hold this object's address, so the FakePC must outlive them. An unset variable
  // reads as an empty string, as SystemRootSources requires.
  SystemRootSources Sources() const {
    return {[this](const std::string& name) {
              auto it = env.find(name);
              return it == env.end() ? std::string() : it->second;
            },
            [this](const std::string& path) { return folders.contains(path); }};
  }
};

TEST(CleanVolumePath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"c:", "C:\\"},
      {" c:\\ ", "C:\\"},
      {"C:\\", "C:\\"},
      {"c:.", "C:\\"},
      {"d:/", "D:\\"},
      {"C:\\\\", "C:\\"},
      {"C:\\Users\\..", "C:\\"},
      {"C:\\Users\\", "C:\\Users"},
      {"c:\\users\\.\\x", "c:\\users\\x"},
      {"\\\\server\\share\\dir", "\\\\server\\share\\dir"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"relative", "relative"},
      {"", "."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanVolumePath(in), want);
  }
}

TEST(ValidateVolumeRoot, Table) {
  struct Case {
    const char* path;
    const char* error;  // null when accepted
  };
  // Errors quote the cleaned path, so C:\Users\..\Windows is reported as C:\Windows. A UNC share
  // has a volume name, which is why it gets the second sentinel and Users the first.
  const std::vector<Case> cases = {
      {"c:", nullptr},
      {"C:\\", nullptr},
      {"  c:\\  ", nullptr},
      {"e:/", nullptr},
      {"C:\\Users", "バックアップ元はボリューム直下のみ選択できます: C:\\Users"},
      {"C:\\Users\\..\\Windows", "バックアップ元はボリューム直下のみ選択できます: C:\\Windows"},
      {"\\\\server\\share", "バックアップ元はボリューム直下のみ選択できます: \\\\server\\share"},
      {"Users", "バックアップ元はボリューム単位 (例: C:\\) で指定してください: Users"},
      {"", "バックアップ元はボリューム単位 (例: C:\\) で指定してください: ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ValidateVolumeRoot(c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(ValidateVolumeRoot("C:\\Users").error().Is(ErrSourceNotVolumeRoot));
  EXPECT_TRUE(ValidateVolumeRoot("x").error().Is(ErrSourceNotVolume));
}

TEST(SystemRoot, RunningSystem) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // A blank SystemDrive falls through to SystemRoot, whose x:\WINDOWS gives X:\. A SystemRoot of
  // Windows has no volume name, hence the empty result.
  const std::vector<Case> cases = {
      {{{"SystemDrive", " c: "}}, "C:\\"},
      {{{"SystemDrive", "D:"}, {"SystemRoot", "C:\\Windows"}}, "D:\\"},
      {{{"SystemDrive", "  "}, {"SystemRoot", "x:\\WINDOWS"}}, "X:\\"},
      {{{"SystemRoot", "Windows"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    FakePC pc{c.env, {}};
    EXPECT_EQ(systemVolumeRoot(pc.Sources()), c.want);
  }
}

TEST(SystemRoot, OfARun) {
  struct Case {
    const char* name;
    std::string system_drive;
    std::set<std::string> folders;
    std::vector<std::string> roots;
    std::string inferred;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"system volume among the sources", "C:", {"C:\\Windows"}, {"d:\\", "c:"}, "C:\\", "C:\\"},
      {"no Windows folder", "C:", {}, {"C:\\", "D:\\"}, "", ""},
      {"not a volume root", "C:", {"C:\\Windows"}, {"C:\\Users"}, "", ""},
      {"first with Windows is not the system",
       "C:",
       {"C:\\Windows", "D:\\Windows"},
       {"D:\\", "C:\\"},
       "D:\\",
       ""},
      {"running system unknown", "", {"E:\\Windows"}, {"e:"}, "E:\\", "E:\\"},
      {"UNC source", "C:", {"\\\\\\Windows"}, {"\\\\srv\\share"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePC pc;
    if (!c.system_drive.empty()) pc.env["SystemDrive"] = c.system_drive;
    pc.folders = c.folders;
    EXPECT_EQ(InferSystemRootFromSources(c.roots, pc.Sources()), c.inferred);
    EXPECT_EQ(disasterRecoverySystemRoot(c.roots, pc.Sources()), c.want);
  }
}

TEST(EffectiveDisasterRecovery, Table) {
  // Its row has no Windows folder, so getting these values back shows that the stored block
  // bypasses the rules.
  DisasterRecoveryMetadata stored;
  stored.Firmware = "bios";
  stored.SystemRoot = "C:\\";
  stored.Layout = kLayoutExactMBR;
  stored.TargetDisk = 4;

  DiskLayoutMetadata gpt_layout;
  gpt_layout.Disks = {{0, 1 << 30, 512, "gpt", "", "", "", "", "", {}}};
  gpt_layout.Disks[0].Partitions = {
      {0, 3, 1 << 20, 1 << 29, "", 0, "windows", "", "C:", "NTFS", ""}};
  // The MBR disk sits at index 1 but carries number 2, so TargetDisk must come from the disk's
  // record. Upper-case MBR and lower-case c: require matching without regard to case.
  DiskLayoutMetadata mbr_layout;
  mbr_layout.Disks = {{0, 1 << 30, 512, "gpt", "", "", "", "", "", {}},
                      {2, 1 << 30, 512, "MBR", "", "", "", "", "", {}}};
  mbr_layout.Disks[1].Partitions = {
      {2, 1, 1 << 20, 1 << 20, "", 0x07, "other", "", "", "", ""},
      {2, 2, 2 << 20, 1 << 29, "", 0x07, "windows", "", "c:", "NTFS", ""}};

  DisasterRecoveryMetadata gpt_block;
  gpt_block.SystemRoot = "C:\\";
  gpt_block.Layout = kLayoutExactGPT;
  DisasterRecoveryMetadata mbr_block;
  mbr_block.SystemRoot = "C:\\";
  mbr_block.Layout = kLayoutUnsupportedMBR;
  mbr_block.TargetDisk = 2;

  struct Case {
    const char* name;
    std::optional<DisasterRecoveryMetadata> block;
    std::optional<DiskLayoutMetadata> layout;
    std::set<std::string> folders;
    std::string system_drive;
    std::optional<DisasterRecoveryMetadata> want;
  };
  // The MBR row also has a Windows folder, so its result shows that the MBR rule is tried before
  // the GPT one.
  const std::vector<Case> cases = {
      {"stored block kept", stored, mbr_layout, {}, "C:", stored},
      {"gpt layout with Windows", std::nullopt, gpt_layout, {"C:\\Windows"}, "C:", gpt_block},
      {"no layout with Windows", std::nullopt, std::nullopt, {"C:\\Windows"}, "C:", gpt_block},
      {"no Windows folder", std::nullopt, gpt_layout, {}, "C:", std::nullopt},
      {"system on an MBR disk", std::nullopt, mbr_layout, {"C:\\Windows"}, "C:", mbr_block},
      // The sources' Windows volume is not the running system's: no system root, so
      // the unlettered MBR partition does not match, and the GPT rule still infers.
      {"no system root of the run", std::nullopt, mbr_layout, {"C:\\Windows"}, "D:", gpt_block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePC pc;
    pc.env["SystemDrive"] = c.system_drive;
    pc.folders = c.folders;
    EXPECT_EQ(EffectiveDisasterRecovery(c.block, c.layout, {"C:\\"}, pc.Sources()), c.want);
  }
}

}  // namespace
}  // namespace kv::repository
