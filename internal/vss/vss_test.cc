/*
 * Checks, against a fake WMI, how Create turns a source path into a shadow copy and how Snapshot
 * gives that copy back. Env scripts what Win32_ShadowCopy.Create answers and records the volume it
 * received. A test may replace that answer; it then calls Create with the fake's COM and a made-up
 * machine and looks at the paths, the error text or the number of deletes. The fake also counts
 * live objects and strings, which shows whether the code released what it took.
 */
#include "internal/vss/vss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/platform/core/win32.h"
#include "internal/platform/wmi/testing/fake_wmi.h"

namespace kv::vss {
namespace {

using platform::HRESULT;
using platform::WmiProperties;
using platform::WmiValue;
using platform::testing::FakeWmi;

constexpr char kNs[] = "root\\cimv2";
constexpr char kDevice[] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";
constexpr char kId[] = "{6F1A7B0C-1111-4222-8333-944455556666}";
// Must carry the same ID as kId: deletes are scripted and counted under this exact path, so
// another ID would not match the delete of a created copy.
constexpr char kInstance[] = "Win32_ShadowCopy.ID=\"{6F1A7B0C-1111-4222-8333-944455556666}\"";

// No drive letter holds the test's working folder, so relative paths have no
// current folder.
platform::MachineDescription Machine() {
  platform::MachineDescription m;
  platform::DriveLetter c;
  c.letter = 'C';
  c.root = "/nonexistent/kelvora-vss-test";
  m.letters = {c};
  return m;
}

// A WMI whose Create answers `outputs` and records the volume it was asked for.
struct Env {
  Env() {
    wmi_.AddNamespace(kNs);
    Answer({{"ReturnValue", WmiValue::Uint32(0)},
            {"ShadowID", WmiValue::Text(kId)},
            {"DeviceObject", WmiValue::Text(kDevice)}});
    wmi_.SetDelete(kNs, kInstance, platform::S_OK);
  }

  void Answer(WmiProperties outputs) {
    // The handler runs later, inside Create, so it keeps its own copy of `outputs`. It also holds
    // `this`, so an Env must stay where it was built. Tests that call Answer again depend on the
    // new answer replacing the constructor's.
    wmi_.SetMethod(
        kNs, "Win32_ShadowCopy", "Create", {"Volume", "Context"},
        [this, outputs](std::string_view, const WmiProperties& inputs, WmiProperties* out) {
          const WmiValue* v = platform::FindProperty(inputs, "Volume");
          volume_ = v ? v->text : "";
          *out = outputs;
          return platform::S_OK;
        });
  }

  FakeWmi wmi_;
  platform::MachineDescription machine_ = Machine();
  std::string volume_;
};

class VssTest : public ::testing::Test, public Env {};

TEST_F(VssTest, PlacesTheSourceInsideTheCopy) {
  struct Case {
    const char* source;
    const char* volume;
    const char* source_path;
    std::string read_path;
  };
  const std::string dev = kDevice;
  const std::vector<Case> cases = {
      {"C:\\", "C:\\", "C:\\", dev + "\\"},
      {"C:\\Users\\me", "C:\\", "C:\\Users\\me", dev + "\\Users\\me"},
      {"c:\\data", "c:\\", "c:\\data", dev + "\\data"},
      {"C:/Users//me/./x/..\\", "C:\\", "C:\\Users\\me", dev + "\\Users\\me"},
      {"D:", "D:\\", "D:\\", dev + "\\"},
      {"D:folder", "D:\\", "D:\\folder", dev + "\\folder"},
      {"\\\\server\\share\\dir", "\\\\server\\share\\", "\\\\server\\share\\dir", dev + "\\dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto snapshot = Create(c.source, wmi_.com(), machine_);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(volume_, c.volume);
    EXPECT_EQ(snapshot->ID, kId);
    EXPECT_EQ(snapshot->DevicePath, kDevice);
    EXPECT_EQ(snapshot->SourcePath, c.source_path);
    EXPECT_EQ(snapshot->ReadPath, c.read_path);
    ASSERT_TRUE(snapshot->Close());
  }
  // By now each snapshot of the loop is closed and destroyed, so anything still counted is an
  // interface or string that was not given back.
  EXPECT_EQ(wmi_.LiveObjects(), 0);
  EXPECT_EQ(wmi_.LiveStrings(), 0);
}

TEST_F(VssTest, TrimsTheIdAndTheDevice) {
  // The device arrives with a blank in front, and two backslashes and a blank behind. All of them
  // must go, because the read path adds its own separator: the result ends in Copy7\x, with a
  // single backslash.
  Answer({{"ReturnValue", WmiValue::Uint32(0)},
          {"ShadowID", WmiValue::Text(std::string(" ") + kId + "\t")},
          {"DeviceObject", WmiValue::Text(std::string(" ") + kDevice + "\\\\ ")}});
  auto snapshot = Create("C:\\x", wmi_.com(), machine_);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->ID, kId);
  EXPECT_EQ(snapshot->DevicePath, kDevice);
  EXPECT_EQ(snapshot->ReadPath, std::string(kDevice) + "\\x");
}

TEST_F(VssTest, FindsTheDeviceByTheInstanceThenByAQuery) {
  const std::string query =
      std::string("SELECT DeviceObject FROM Win32_ShadowCopy WHERE ID='") + kId + "'";
  struct Case {
    const char* what;
    std::function<void(FakeWmi&)> arrange;
    std::string device;
  };
  const std::vector<Case> cases = {
      {"instance property, trimmed",
       [](FakeWmi& w) {
         w.SetObject(kNs, kInstance,
                     {{"DeviceObject", WmiValue::Text(std::string(kDevice) + " ")}});
       },
       kDevice},
      {"query, when the instance cannot be read",
       [&](FakeWmi& w) {
         // No instance is set, so the lookup falls to the query; of its two rows the first, dev9,
         // wins.
         w.SetQuery(kNs, query,
                    {{{"DeviceObject", WmiValue::Text("\\\\?\\dev9")}},
                     {{"DeviceObject", WmiValue::Text("\\\\?\\dev10")}}});
       },
       "\\\\?\\dev9"},
      {"query, when the instance's device is empty",
       [&](FakeWmi& w) {
         // Two blanks trim to nothing, which counts as no device and sends the lookup on to the
         // query.
         w.SetObject(kNs, kInstance, {{"DeviceObject", WmiValue::Text("  ")}});
         w.SetQuery(kNs, query, {{{"DeviceObject", WmiValue::Text("\\\\?\\dev9")}}});
       },
       "\\\\?\\dev9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWmi wmi;
    wmi.AddNamespace(kNs);
    // Success without a DeviceObject forces the lookup that the cases arrange.
    wmi.SetMethod(
        kNs, "Win32_ShadowCopy", "Create", {"Volume"},
        [](std::string_view, const WmiProperties&, WmiProperties* out) {
          *out = {{"ReturnValue", WmiValue::Uint32(0)}, {"ShadowID", WmiValue::Text(kId)}};
          return platform::S_OK;
        });
    c.arrange(wmi);
    auto snapshot = Create("C:\\", wmi.com(), machine_);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->DevicePath, c.device);
    EXPECT_EQ(snapshot->ReadPath, c.device + "\\");
    snapshot->ID.clear();  // the fake keeps no copies to delete
  }
}

TEST_F(VssTest, Failures) {
  struct Case {
    const char* what;
    const char* source;
    std::function<void(Env&)> arrange;
    std::string text;
    std::uint32_t win32 = 0;
  };
  const std::vector<Case> cases = {
      {"relative path without a current folder", "data", [](Env&) {},
       "指定されたパスが見つかりません。", platform::ERROR_PATH_NOT_FOUND},
      {"no volume name", "\\\\host", [](Env&) {}, "VSS source must be on a local Windows volume"},
      {"connection fails", "C:\\",
       [](Env& t) { t.wmi_.Fail("ConnectServer", "", platform::WBEM_E_ACCESS_DENIED); },
       "WMI に接続できません (root\\cimv2): 0x80041003"},
      {"method call fails", "C:\\",
       [](Env& t) { t.wmi_.Fail("ExecMethod", "Create", platform::WBEM_E_FAILED); },
       "WMI ExecMethod Win32_ShadowCopy.Create: 0x80041001"},
      {"refused", "C:\\",
       [](Env& t) {
         t.Answer({{"ReturnValue", WmiValue::Uint32(4)}});
       },
       "Win32_ShadowCopy.Create failed: ReturnValue=4"},
      {"empty ID", "C:\\",
       [](Env& t) {
         t.Answer({{"ReturnValue", WmiValue::Uint32(0)}, {"ShadowID", WmiValue::Text(" ")}});
       },
       "shadow ID が空です"},
      {"no device anywhere", "C:\\",
       [](Env& t) {
         // There is an ID but no device, and neither an instance nor a query is set, so both
         // lookups come up empty.
         t.Answer({{"ReturnValue", WmiValue::Uint32(0)}, {"ShadowID", WmiValue::Text(kId)}});
       },
       std::string("shadow device が見つかりません: ") + kId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    c.arrange(env);
    auto snapshot = Create(c.source, env.wmi_.com(), env.machine_);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message(), c.text);
    if (c.win32) {
      EXPECT_EQ(platform::Win32CodeOf(snapshot.error()), c.win32);
    }
    // A copy whose device was not found is left on the system.
    EXPECT_EQ(env.wmi_.deletes(kInstance), 0);
    EXPECT_EQ(env.wmi_.LiveObjects(), 0);
    EXPECT_EQ(env.wmi_.LiveStrings(), 0);
  }
}

TEST_F(VssTest, SentinelsMatch) {
  auto no_volume = Create("\\\\host", wmi_.com(), machine_);
  ASSERT_FALSE(no_volume);
  EXPECT_TRUE(Is(no_volume.error(), ErrNotLocalVolume));
  // ShadowID is absent here, while Failures sends a blank one; both end as an empty ID.
  Answer({{"ReturnValue", WmiValue::Uint32(0)}});
  auto no_id = Create("C:\\", wmi_.com(), machine_);
  ASSERT_FALSE(no_id);
  EXPECT_TRUE(Is(no_id.error(), ErrEmptyShadowID));
}

TEST_F(VssTest, CloseDeletesTheCopyEachTime) {
  auto snapshot = Create("C:\\", wmi_.com(), machine_);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  ASSERT_TRUE(snapshot->Close());
  EXPECT_EQ(wmi_.deletes(kInstance), 1);
  // The fake counts attempts, not successes, so this failing second delete still raises the count
  // to 2.
  wmi_.SetDelete(kNs, kInstance, platform::WBEM_E_NOT_FOUND);
  auto again = snapshot->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            std::string("WMI DeleteInstance ") + kInstance + ": 0x80041002");
  EXPECT_EQ(snapshot->ID, kId);
  EXPECT_EQ(wmi_.deletes(kInstance), 2);
}

TEST_F(VssTest, OwnershipDeletesOnce) {
  {
    auto snapshot = Create("C:\\", wmi_.com(), machine_);
    ASSERT_TRUE(snapshot);
    Snapshot moved = std::move(*snapshot);
    // The move must empty the source's ID; otherwise both snapshots would delete the same copy.
    EXPECT_TRUE(snapshot->ID.empty());
    ASSERT_TRUE(snapshot->Close());  // the moved-from snapshot owns nothing
    EXPECT_EQ(wmi_.deletes(kInstance), 0);
  }  // `moved` was never closed: it deletes the copy as it goes
  EXPECT_EQ(wmi_.deletes(kInstance), 1);
  {
    auto snapshot = Create("C:\\", wmi_.com(), machine_);
    ASSERT_TRUE(snapshot);
    // The refused delete is still counted, taking the total from 1 to 2; a retry in the destructor
    // would make it 3.
    wmi_.SetDelete(kNs, kInstance, platform::WBEM_E_ACCESS_DENIED);
    EXPECT_FALSE(snapshot->Close());
  }  // a failed Close is not retried
  EXPECT_EQ(wmi_.deletes(kInstance), 2);
  Snapshot empty;
  EXPECT_TRUE(empty.Close());
  EXPECT_EQ(wmi_.deletes(kInstance), 2);
}

}  // namespace
}  // namespace kv::vss
