/*
 * Checks the COM runtime rules, the path and query parsers, and the resolving of relative Windows
 * paths. The COM test runs once for each factory in the suite, and each factory hands back one
 * long-lived Com, so its state carries over between runs in a process. The parser and path tests
 * are tables of input and expected result. The path test also depends on the process's working
 * folder, which it changes before its table runs and puts back at the end.
 */
#include "internal/platform/wmi/wmi.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/wmi/testing/fake_wmi.h"
#include "internal/platform/wmi/wmi_provider.h"

namespace kv::platform {
namespace {

// The COM rules every Com keeps, run against the Linux stand-in and the fake.
struct ComFactory {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores,
  // as GoogleTest requires.
  const char* name;
  // Returns the same object on each call; the caller must not delete it.
  std::function<Com&()> make;
};

class ComConformanceTest : public ::testing::TestWithParam<ComFactory> {};

// Built on first use and never deleted, so the reference stays valid until the process ends.
MachineDescription& TestMachine() {
  static MachineDescription* m = [] {
    auto* machine = new MachineDescription();
    machine->shadow_folder = "/nonexistent/kelvora-wmi-test";
    return machine;
  }();
  return *m;
}

TEST_P(ComConformanceTest, LocatorAndStrings) {
  Com& com = GetParam().make();
  void* raw = nullptr;
  // A thread that never initialised COM cannot create objects.
  HRESULT uninitialised = S_OK;
  // COM is initialised per thread, so a new thread is certain to be uninitialised. Joining before
  // the check makes the read of the result free of a race.
  std::thread([&] {
    void* p = nullptr;
    uninitialised = com.CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IWbemLocator, &p);
  }).join();
  EXPECT_EQ(uninitialised, CO_E_NOTINITIALIZED);

  // The top bit of an HRESULT marks failure. Testing that bit alone accepts both S_OK and S_FALSE,
  // since a repeated run meets a thread that is already initialised.
  EXPECT_EQ(com.CoInitializeEx(nullptr, COINIT_MULTITHREADED) & 0x80000000u, 0u);
  EXPECT_EQ(com.CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  // An interface id is passed as the class id, so no such class is found; the next call swaps the
  // mistake and asks a known class for an unknown interface.
  EXPECT_EQ(
      com.CoCreateInstance(IID_IWbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &raw),
      REGDB_E_CLASSNOTREG);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(com.CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                 CLSID_WbemLocator, &raw),
            E_NOINTERFACE);
  // This must be an ASSERT, because the pointer is used straight after.
  ASSERT_EQ(com.CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                 &raw),
            S_OK);
  auto* locator = static_cast<WbemLocator*>(raw);
  WbemServices* services = nullptr;
  BSTR ns = com.SysAllocString(u"root\\nothing");
  EXPECT_EQ(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
            WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(services, nullptr);
  com.SysFreeString(ns);
  // A count of zero also shows that the failed ConnectServer kept no reference to the locator.
  EXPECT_EQ(locator->Release(), 0u);

  // A BSTR carries its length in bytes before the text.
  BSTR text = com.SysAllocString(u"C:\\");
  ASSERT_NE(text, nullptr);
  std::uint32_t bytes;
  // The length sits in the 4 bytes before the address that the BSTR points to.
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - 4, 4);
  // Three UTF-16 units of 2 bytes each make 6; the terminator is not counted.
  EXPECT_EQ(bytes, 6u);
  EXPECT_EQ(std::u16string(text), u"C:\\");
  Variant v;
  v.vt = VT_BSTR;
  v.val = reinterpret_cast<std::uint64_t>(text);
  // The variant owns the string by now and frees it here, so a further SysFreeString on text would
  // free it twice.
  EXPECT_EQ(com.VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(com.SysAllocString(nullptr), nullptr);
}

INSTANTIATE_TEST_SUITE_P(All, ComConformanceTest,
                         ::testing::Values(ComFactory{"linux",
                                                      []() -> Com& {
                                                        // release() gives up ownership and the static
                                                        // pointer keeps the object for the whole process, so
                                                        // no destructor runs at exit.
                                                        static auto* com =
                                                            NewLocalCom(TestMachine()).release();
                                                        return *com;
                                                      }},
                                           ComFactory{"fake",
                                                      []() -> Com& {
                                                        static auto* fake = new testing::FakeWmi();
                                                        return fake->com();
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WmiPathTest, ObjectPaths) {
  struct Case {
    const char* path;
    HRESULT hr;
    WmiObjectPath want;
  };
  // In the escape row the parser sees X.Key="a\"b\\c" and must give a"b\c. Among the failures, X.
  // has no equals sign, and bare is neither quoted nor all digits.
  const std::vector<Case> cases = {
      {"Win32_ShadowCopy", S_OK, {"Win32_ShadowCopy", "", ""}},
      {"Win32_ShadowCopy.ID=\"{A-B}\"", S_OK, {"Win32_ShadowCopy", "ID", "{A-B}"}},
      {"Win32_EncryptableVolume.DriveLetter='C:'",
       S_OK,
       {"Win32_EncryptableVolume", "DriveLetter", "C:"}},
      {"X.Key=\"a\\\"b\\\\c\"", S_OK, {"X", "Key", "a\"b\\c"}},
      {"X.N=42", S_OK, {"X", "N", "42"}},
      {"", WBEM_E_INVALID_OBJECT_PATH, {}},
      {"X.", WBEM_E_INVALID_OBJECT_PATH, {}},
      {"X.Key", WBEM_E_INVALID_OBJECT_PATH, {}},
      {"X.Key=\"open", WBEM_E_INVALID_OBJECT_PATH, {}},
      {"X.Key=\"a\"tail", WBEM_E_INVALID_OBJECT_PATH, {}},
      {"X.Key=bare", WBEM_E_INVALID_OBJECT_PATH, {}},
      {"Bad Name", WBEM_E_INVALID_OBJECT_PATH, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WmiObjectPath got;
    ASSERT_EQ(ParseObjectPath(c.path, &got), c.hr);
    // A failed parse promises nothing about the output, so only the code is compared.
    if (c.hr != S_OK) continue;
    EXPECT_EQ(got.class_name, c.want.class_name);
    EXPECT_EQ(got.key, c.want.key);
    EXPECT_EQ(got.value, c.want.value);
  }
}

TEST(WmiPathTest, Queries) {
  struct Case {
    const char* query;
    HRESULT hr;
    WqlQuery want;
  };
  const std::vector<Case> cases = {
      {"SELECT DeviceObject FROM Win32_ShadowCopy WHERE ID='{X}'",
       S_OK,
       {{"DeviceObject"}, "Win32_ShadowCopy", "ID", "{X}"}},
      {"select * from Win32_ShadowCopy", S_OK, {{}, "Win32_ShadowCopy", "", ""}},
      {"  SELECT ID , VolumeName FROM  Win32_ShadowCopy  where VolumeName = \"C:\\\\\" ",
       S_OK,
       {{"ID", "VolumeName"}, "Win32_ShadowCopy", "VolumeName", "C:\\"}},
      {"SELECT FROM Win32_ShadowCopy", WBEM_E_INVALID_QUERY, {}},
      {"SELECT ID Win32_ShadowCopy", WBEM_E_INVALID_QUERY, {}},
      {"SELECT ID FROM Win32_ShadowCopy WHERE ID", WBEM_E_INVALID_QUERY, {}},
      {"SELECT ID FROM Win32_ShadowCopy WHERE ID='x' OR 1=1", WBEM_E_INVALID_QUERY, {}},
      {"SELECT ID FROM Win32_ShadowCopy ORDER BY ID", WBEM_E_INVALID_QUERY, {}},
      {"DELETE FROM Win32_ShadowCopy", WBEM_E_INVALID_QUERY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    WqlQuery got;
    ASSERT_EQ(ParseWql(c.query, &got), c.hr);
    if (c.hr != S_OK) continue;
    // For SELECT * both sides are empty lists.
    EXPECT_EQ(got.properties, c.want.properties);
    EXPECT_EQ(got.class_name, c.want.class_name);
    EXPECT_EQ(got.where_name, c.want.where_name);
    EXPECT_EQ(got.where_value, c.want.where_value);
  }
}

TEST(FullPathNameTest, ResolvesAgainstTheCurrentFolderOfItsDrive) {
  kv::testing::TempDir dir;
  MachineDescription m;
  DriveLetter d;
  d.letter = 'D';
  // The temporary folder plays the root of D:, so its work subfolder is D:\work once it becomes
  // the working folder.
  d.root = dir.path();
  DriveLetter e;
  e.letter = 'E';
  // E: has a root that does not contain the working folder, so E:sub resolves from the drive's
  // root, as E:\sub.
  e.root = "/nonexistent/kelvora-e";
  m.letters = {d, e};
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::mkdir(dir.Join("work").c_str(), 0700), 0);
  ASSERT_EQ(::chdir(dir.Join("work").c_str()), 0);
  struct Case {
    const char* in;
    const char* out;  // null when it fails
    std::uint32_t code;
  };
  // Full paths keep their .. parts and drive case, and only slashes change. A name without a drive
  // takes the letter whose root holds the working folder, while \top takes that letter but starts
  // at its root.
  const std::vector<Case> cases = {
      {"C:\\x\\..\\y", "C:\\x\\..\\y", 0},
      {"c:/a/b", "c:\\a\\b", 0},
      {"\\\\server\\share\\x", "\\\\server\\share\\x", 0},
      {"data\\f", "D:\\work\\data\\f", 0},
      {".", "D:\\work\\.", 0},
      {"\\top", "D:\\top", 0},
      {"D:", "D:\\work", 0},
      {"d:sub", "D:\\work\\sub", 0},
      {"E:", "E:\\", 0},
      {"E:sub", "E:\\sub", 0},
      {"", nullptr, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = GetFullPathName(c.in, m);
    if (c.out) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(Win32CodeOf(got.error()), c.code);
    }
  }
  // With D: gone, a relative name has no drive to resolve against.
  m.letters = {e};  // no letter holds the working folder
  auto lost = GetFullPathName("data", m);
  ASSERT_FALSE(lost);
  EXPECT_EQ(Win32CodeOf(lost.error()), ERROR_PATH_NOT_FOUND);
  // The working folder belongs to the whole process, so later tests would inherit the change.
  ASSERT_EQ(::chdir(old), 0);
}

}  // namespace
}  // namespace kv::platform
