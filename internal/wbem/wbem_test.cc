/*
 * Runs the WMI client functions against an in-memory FakeWmi, handed to each call through `com()`,
 * and checks three things: the result, the recorded list of COM calls and the exact error text.
 * The fixture fills the fake with one namespace, one volume object and two methods. Tests then
 * bend it by injecting a failing code, a null object or other method outputs before they run the
 * operation. Each operation connects anew, so the recorded calls begin with COM start and
 * connection. Counts of live objects and strings must be back at zero at the end, on success and
 * on failure alike.
 */
#include "internal/wbem/wbem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/platform/wmi/testing/fake_wmi.h"

namespace kv::wbem {
namespace {

using platform::WmiProperties;
using platform::WmiValue;
using platform::testing::FakeWmi;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kNs[] = "root\\cimv2";
constexpr char kVolumePath[] = "Win32_EncryptableVolume.DriveLetter=\"C:\"";

// GoogleTest builds a new fixture for each test, so a failure injected into `wmi_` in one test
// can't reach the next.
class WbemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wmi_.AddNamespace(kNs);
    // One property per variant type, so that a reader's type switch is covered from a single
    // object. UI4 holds 0x100000005 on purpose: it is wider than 32 bits and shows what the
    // conversion to `std::uint32_t` keeps. Adding or changing an entry here means adjusting the
    // table in GetPropertyReadsTextsAndNumbers.
    wmi_.SetObject(kNs, kVolumePath,
                   {{"Name", WmiValue::Text("C:")},
                    {"Empty", WmiValue::Text("")},
                    {"I2", WmiValue::Typed(platform::VT_I2, 7)},
                    {"I4", WmiValue::Typed(platform::VT_I4, 0xFFFFFFFF)},
                    {"Bool", WmiValue::Typed(platform::VT_BOOL, 0xFFFF)},
                    {"UI2", WmiValue::Typed(platform::VT_UI2, 9)},
                    {"UI4", WmiValue::Typed(platform::VT_UI4, 0x100000005)},
                    {"I8", WmiValue::Typed(platform::VT_I8, 12)},
                    {"Null", WmiValue{}},
                    {"Array", WmiValue::Texts({"a", "b"})}});
    // A static method with inputs, and an instance method without.
    wmi_.SetMethod(
        kNs, "Win32_ShadowCopy", "Create", {"Volume", "Context"},
        [](std::string_view, const WmiProperties&, WmiProperties* out) {
          *out = {{"ReturnValue", WmiValue::Uint32(0)}, {"ShadowID", WmiValue::Text("{ID}")}};
          return platform::S_OK;
        });
    // Registered under the class name with no inputs, although tests call it through the path of
    // an instance. The empty input list means that the method has no in-signature to spawn.
    wmi_.SetMethod(
        kNs, "Win32_EncryptableVolume", "GetLockStatus", {},
        [](std::string_view, const WmiProperties&, WmiProperties* out) {
          *out = {{"ReturnValue", WmiValue::Uint32(0)}, {"LockStatus", WmiValue::Uint32(1)}};
          return platform::S_OK;
        });
  }

  // Runs even when an ASSERT has ended the test body early, so leaks on those ways out are caught
  // too.
  void TearDown() override {
    // Whatever happened, nothing the client obtained may survive an operation.
    EXPECT_EQ(wmi_.LiveObjects(), 0);
    EXPECT_EQ(wmi_.LiveStrings(), 0);
  }

  // Makes the method answer `outputs`.
  void Answer(WmiProperties outputs) {
    // Registers Create again under the same key, this time with Volume as the only input.
    // `outputs` is captured by value because the handler runs later, inside ExecMethod, when the
    // parameter of Answer no longer exists.
    wmi_.SetMethod(kNs, "Win32_ShadowCopy", "Create", {"Volume"},
                   [outputs](std::string_view, const WmiProperties&, WmiProperties* out) {
                     *out = outputs;
                     return platform::S_OK;
                   });
  }

  FakeWmi wmi_;
};

// A property that exists but has a type the client doesn't convert is still a success, with empty
// text and number 0. Only the type decides which of the two fields is filled.
TEST_F(WbemTest, GetPropertyReadsTextsAndNumbers) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t number;
  };
  // Text leaves the number at 0, and numbers leave the text empty. BOOL true stays 0xFFFF and
  // isn't reduced to 1. UI4 keeps the low 32 bits: 0x100000005 reads as 5. I8, Null and Array fill
  // neither field, so 12 in I8 comes back as 0.
  const std::vector<Case> cases = {
      {"Name", "C:", 0},    {"Empty", "", 0}, {"I2", "", 7},  {"I4", "", 0xFFFFFFFF},
      {"Bool", "", 0xFFFF}, {"UI2", "", 9},   {"UI4", "", 5}, {"I8", "", 0},
      {"Null", "", 0},      {"Array", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetProperty(kNs, kVolumePath, c.name, wmi_.com());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->number, c.number);
  }
}

// ElementsAre compares the whole list, so an added, dropped or reordered call fails here. The
// order matters to COM: security is set up after initialisation and before the first proxy is
// used, and the blanket goes on the services proxy between connecting and the first GetObject.
TEST_F(WbemTest, ConnectInitialisesComAndSetsTheProxy) {
  ASSERT_TRUE(GetProperty(kNs, kVolumePath, "Name", wmi_.com()));
  EXPECT_THAT(wmi_.calls(),
              ElementsAre("CoInitializeEx", "CoInitializeSecurity", "CoCreateInstance",
                          "ConnectServer root\\cimv2", "CoSetProxyBlanket",
                          "GetObject Win32_EncryptableVolume.DriveLetter=\"C:\"", "Get Name"));
}

// Walks the operations step by step and makes each step fail in turn. The message must name the
// step, the path or name involved, and the HRESULT in hex without padding.
TEST_F(WbemTest, ErrorTexts) {
  struct Case {
    const char* what;
    std::function<void(FakeWmi&)> arrange;
    std::function<Result<>(FakeWmi&)> run;
    std::string text;
  };
  // The returned closure copies the string views, not the characters. That holds because the
  // arguments in the table are literals or the constants above, which outlive the later call of
  // `run`.
  auto get = [](std::string_view ns, std::string_view path, std::string_view prop) {
    return [=](FakeWmi& w) -> Result<> {
      KV_TRY(GetProperty(ns, path, prop, w.com()));
      return {};
    };
  };
  // Passes an input on purpose: with an empty input list the client skips SpawnInstance and Put,
  // and the cases that fail those two calls would never reach them.
  auto create = [](FakeWmi& w) -> Result<> {
    KV_TRY(ExecMethod(kNs, "Win32_ShadowCopy", "Create", {{"Volume", "C:\\"}}, w.com()));
    return {};
  };
  auto none = [](FakeWmi&) {};
  // The "null" cases let the call succeed but hand back no object. The client must treat that as a
  // failure too, hence the code 0x0 in their texts. S_FALSE (1) counts as success by COM's own
  // rule, yet ExecMethod accepts only S_OK and reports 0x1.
  const std::vector<Case> cases = {
      {"locator fails", [](FakeWmi& w) { w.Fail("CoCreateInstance", "", 0x80040154); },
       get(kNs, kVolumePath, "Name"), "WbemLocator を作成できません: 0x80040154"},
      {"locator null", [](FakeWmi& w) { w.ReturnNull("CoCreateInstance"); },
       get(kNs, kVolumePath, "Name"), "WbemLocator を作成できません: 0x0"},
      {"unknown namespace", none, get("root\\nothing", kVolumePath, "Name"),
       "WMI に接続できません (root\\nothing): 0x8004100e"},
      {"services null", [](FakeWmi& w) { w.ReturnNull("ConnectServer"); },
       get(kNs, kVolumePath, "Name"), "WMI に接続できません (root\\cimv2): 0x0"},
      {"no object", none, get(kNs, "Win32_X.ID=\"1\"", "Name"),
       "WMI オブジェクト Win32_X.ID=\"1\" を取得できません: 0x80041002"},
      {"object null", [](FakeWmi& w) { w.ReturnNull("GetObject"); }, get(kNs, kVolumePath, "Name"),
       "WMI オブジェクト Win32_EncryptableVolume.DriveLetter=\"C:\" を取得できません: 0x0"},
      {"NUL in a path gives a null BSTR", none, get(kNs, std::string_view("a\0b", 3), "Name"),
       std::string("WMI オブジェクト a") + '\0' + "b を取得できません: 0x80041008"},
      {"no property", none, get(kNs, kVolumePath, "Missing"), "WMI プロパティ Missing: 0x80041002"},
      {"no class for the method", none,
       [](FakeWmi& w) -> Result<> {
         // The path names an instance, but the expected text names only `Win32_Nothing`: the
         // class, the part before the dot, is fetched first for the method signature, and that is
         // where the call stops.
         KV_TRY(ExecMethod(kNs, "Win32_Nothing.ID=\"1\"", "Create", {}, w.com()));
         return {};
       },
       "WMI オブジェクト Win32_Nothing を取得できません: 0x80041002"},
      {"no method", none,
       [](FakeWmi& w) -> Result<> {
         // The class exists and the method doesn't, so GetObject succeeds and GetMethod is the
         // step that fails.
         KV_TRY(ExecMethod(kNs, "Win32_ShadowCopy", "Revert", {}, w.com()));
         return {};
       },
       "WMI GetMethod Revert: 0x80041002"},
      {"spawn fails", [](FakeWmi& w) { w.Fail("SpawnInstance", "", 0x80041001); }, create,
       "WMI SpawnInstance: 0x80041001"},
      {"spawn null", [](FakeWmi& w) { w.ReturnNull("SpawnInstance"); }, create,
       "WMI SpawnInstance: 0x0"},
      {"put fails", [](FakeWmi& w) { w.Fail("Put", "Volume", 0x80041005); }, create,
       "WMI プロパティ Volume を設定できません: 0x80041005"},
      {"number put fails", [](FakeWmi& w) { w.Fail("Put", "Volume", 0x80041005); },
       [](FakeWmi& w) -> Result<> {
         KV_TRY(ExecMethodUint(kNs, "Win32_ShadowCopy", "Create", {{"Volume", 3}}, w.com()));
         return {};
       },
       "WMI プロパティ Volume を設定できません: 0x80041005"},
      {"exec fails", [](FakeWmi& w) { w.Fail("ExecMethod", "Create", 0x80041001); }, create,
       "WMI ExecMethod Win32_ShadowCopy.Create: 0x80041001"},
      {"exec answers S_FALSE", [](FakeWmi& w) { w.Fail("ExecMethod", "", 1); }, create,
       "WMI ExecMethod Win32_ShadowCopy.Create: 0x1"},
      {"delete refused", none,
       [](FakeWmi& w) { return DeleteInstance(kNs, "Win32_ShadowCopy.ID=\"{X}\"", w.com()); },
       "WMI DeleteInstance Win32_ShadowCopy.ID=\"{X}\": 0x80041002"},
      {"query fails", [](FakeWmi& w) { w.Fail("ExecQuery", "", 0x80041017); },
       [](FakeWmi& w) -> Result<> {
         KV_TRY(QueryValues(kNs, "SELECT", "ID", w.com()));
         return {};
       },
       "WMI ExecQuery: 0x80041017"},
      {"query without enumerator", [](FakeWmi& w) { w.ReturnNull("ExecQuery"); },
       [](FakeWmi& w) -> Result<> {
         KV_TRY(QueryValues(kNs, "SELECT", "ID", w.com()));
         return {};
       },
       "WMI ExecQuery: 0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake per case keeps an injected failure from reaching the next one. It repeats the
    // part of the fixture's setup that the cases need, and `arrange` runs after that setup.
    FakeWmi wmi;
    wmi.AddNamespace(kNs);
    wmi.SetObject(kNs, kVolumePath, {{"Name", WmiValue::Text("C:")}});
    wmi.SetMethod(kNs, "Win32_ShadowCopy", "Create", {"Volume"},
                  [](std::string_view, const WmiProperties&, WmiProperties* out) {
                    *out = {{"ReturnValue", WmiValue::Uint32(0)}};
                    return platform::S_OK;
                  });
    c.arrange(wmi);
    auto got = c.run(wmi);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.text);
    // TearDown looks only at the fixture's `wmi_`, so the local fake is checked here. Whatever was
    // obtained before the failing step has to be released on the error return.
    EXPECT_EQ(wmi.LiveObjects(), 0);
    EXPECT_EQ(wmi.LiveStrings(), 0);
  }
}

// A path without a key is both the class that supplies the signature and the object that the
// method runs on.
TEST_F(WbemTest, StaticMethodUsesTheClassPathWhole) {
  auto got = ExecMethod(kNs, "Win32_ShadowCopy", "Create", {{"Volume", "c:\\"}}, wmi_.com());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->outputs.at("ShadowID"), "{ID}");
  std::vector<std::string> calls = wmi_.calls();
  // Dropping five entries needs at least five in the list; the successful call asserted above has
  // recorded them.
  calls.erase(calls.begin(), calls.begin() + 5);  // COM start and connection
  // After the call the client asks for a fixed list of eight output names, in this order, whether
  // or not the method returned them. Here only ReturnValue and ShadowID exist, and the six other
  // reads don't make the call fail. vt=8 is a BSTR.
  EXPECT_THAT(
      calls, ElementsAre("GetObject Win32_ShadowCopy", "GetMethod Create", "SpawnInstance",
                         "Put Volume vt=8", "ExecMethod Win32_ShadowCopy Create in=yes",
                         "Get ReturnValue", "Get ShadowID", "Get DeviceObject",
                         "Get ProtectionStatus", "Get ConversionStatus", "Get EncryptionPercentage",
                         "Get LockStatus", "Get VolumeKeyProtectorID"));
  const WmiProperties inputs = wmi_.last_inputs();
  // Context is part of the signature but wasn't given, so it must not be put at all. The size is
  // asserted first because the next lines index the list.
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].first, "Volume");
  EXPECT_EQ(inputs[0].second.text, "c:\\");
}

// Two paths are in play: the class `Win32_EncryptableVolume` is read for the signature, and the
// full instance path is what ExecMethod runs on. As the method declares no inputs, the supplied
// "Ignored" value is dropped without an error and null is passed.
TEST_F(WbemTest, InstanceMethodFindsItsSignatureOnTheClass) {
  auto got = ExecMethod(kNs, kVolumePath, "GetLockStatus", {{"Ignored", "x"}}, wmi_.com());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->outputs.at("LockStatus"), "1");
  std::vector<std::string> calls = wmi_.calls();
  EXPECT_THAT(calls, ::testing::Contains("GetObject Win32_EncryptableVolume"));
  EXPECT_THAT(calls, ::testing::Contains(
                         "ExecMethod Win32_EncryptableVolume.DriveLetter=\"C:\" GetLockStatus "
                         "in=null"));
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains("SpawnInstance")));
  EXPECT_THAT(wmi_.last_inputs(), IsEmpty());
}

// Create does declare inputs here, so it is the empty argument list alone that leads to the null
// in-parameters.
TEST_F(WbemTest, EmptyInputsPassNoInParameters) {
  ASSERT_TRUE(ExecMethod(kNs, "Win32_ShadowCopy", "Create", {}, wmi_.com()));
  ASSERT_TRUE(ExecMethodUint(kNs, "Win32_ShadowCopy", "Create", {}, wmi_.com()));
  EXPECT_THAT(wmi_.calls(), ::testing::Not(::testing::Contains("SpawnInstance")));
  EXPECT_THAT(wmi_.calls(), ::testing::Contains("ExecMethod Win32_ShadowCopy Create in=null"));
}

// vt=19 is VT_UI4, where the text variant of the call puts vt=8. The values are looked up by name,
// so the test doesn't depend on the order in which they were put.
TEST_F(WbemTest, NumberInputsArePutAsUnsigned) {
  ASSERT_TRUE(ExecMethodUint(kNs, "Win32_ShadowCopy", "Create", {{"Context", 1}, {"Volume", 7}},
                             wmi_.com()));
  EXPECT_THAT(wmi_.calls(), ::testing::Contains("Put Context vt=19"));
  EXPECT_THAT(wmi_.calls(), ::testing::Contains("Put Volume vt=19"));
  const WmiProperties inputs = wmi_.last_inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(platform::FindProperty(inputs, "Volume")->number, 7u);
  EXPECT_EQ(platform::FindProperty(inputs, "Volume")->vt, platform::VT_UI4);
}

// A method that ran but returned a non-zero ReturnValue is not an error of ExecMethod. Callers
// have to look at `return_value` themselves.
TEST_F(WbemTest, MethodOutputs) {
  struct Case {
    const char* what;
    WmiProperties outputs;
    std::map<std::string, std::string> want;
    std::uint32_t return_value;
  };
  // Numbers become decimal text: 0x80310000 gives "2150694912", and BOOL 0xFFFF gives "65535". An
  // array gives its element count, so two protectors read as "2" and none as "0". `return_value`
  // is filled from a number only: the text "7" lands in the map while `return_value` stays 0.
  const std::vector<Case> cases = {
      {"texts and numbers",
       {{"ReturnValue", WmiValue::Uint32(0)},
        {"ShadowID", WmiValue::Text("{A}")},
        {"ProtectionStatus", WmiValue::Typed(platform::VT_I4, 2)},
        {"EncryptionPercentage", WmiValue::Typed(platform::VT_UI2, 35)},
        {"LockStatus", WmiValue::Typed(platform::VT_BOOL, 0xFFFF)}},
       {{"ReturnValue", "0"},
        {"ShadowID", "{A}"},
        {"ProtectionStatus", "2"},
        {"EncryptionPercentage", "35"},
        {"LockStatus", "65535"}},
       0},
      {"an array counts its elements",
       {{"ReturnValue", WmiValue::Uint32(0)},
        {"VolumeKeyProtectorID", WmiValue::Texts({"{P1}", "{P2}"})}},
       {{"ReturnValue", "0"}, {"VolumeKeyProtectorID", "2"}},
       0},
      {"an empty array",
       {{"VolumeKeyProtectorID", WmiValue::Texts({})}},
       {{"VolumeKeyProtectorID", "0"}},
       0},
      {"non-zero return value is reported",
       {{"ReturnValue", WmiValue::Uint32(0x80310000)}},
       {{"ReturnValue", "2150694912"}},
       0x80310000},
      {"unhandled types and unknown names have no entry",
       {{"ReturnValue", WmiValue::Typed(platform::VT_I8, 5)},
        {"DeviceObject", WmiValue{}},
        {"Other", WmiValue::Text("x")}},
       {},
       0},
      {"a text return value", {{"ReturnValue", WmiValue::Text("7")}}, {{"ReturnValue", "7"}}, 0},
      {"no outputs", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer(c.outputs);
    auto got = ExecMethod(kNs, "Win32_ShadowCopy", "Create", {{"Volume", "C:\\"}}, wmi_.com());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->outputs, c.want);
    EXPECT_EQ(got->return_value, c.return_value);
  }
}

// A failed read costs only that one output, and the rest of the result stands. GetProperty
// differs: there a failed Get is the error of the whole call.
TEST_F(WbemTest, FailedOutputGetIsSkipped) {
  wmi_.Fail("Get", "ShadowID", platform::WBEM_E_FAILED);
  auto got = ExecMethod(kNs, "Win32_ShadowCopy", "Create", {{"Volume", "C:\\"}}, wmi_.com());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->outputs, (std::map<std::string, std::string>{{"ReturnValue", "0"}}));
}

// Unlike a null from GetObject or SpawnInstance, a null out-object after a successful ExecMethod
// gives an empty result with return value 0.
TEST_F(WbemTest, NoOutParametersIsNoFailure) {
  wmi_.ReturnNull("ExecMethod");
  auto got = ExecMethod(kNs, "Win32_ShadowCopy", "Create", {{"Volume", "C:\\"}}, wmi_.com());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(got->outputs, IsEmpty());
  EXPECT_EQ(got->return_value, 0u);
}

// Rows with an empty text, without the property or with a number are passed over and don't end the
// loop: "dev2" comes after all three and is still found.
TEST_F(WbemTest, QueryValuesKeepsNonEmptyTextsInOrder) {
  const std::string query = "SELECT DeviceObject FROM Win32_ShadowCopy";
  wmi_.SetQuery(kNs, query,
                {{{"DeviceObject", WmiValue::Text("dev1")}},
                 {{"DeviceObject", WmiValue::Text("")}},
                 {{"Other", WmiValue::Text("x")}},
                 {{"DeviceObject", WmiValue::Uint32(3)}},
                 {{"DeviceObject", WmiValue::Text("dev2")}}});
  auto got = QueryValues(kNs, query, "DeviceObject", wmi_.com());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre("dev1", "dev2"));
  EXPECT_THAT(wmi_.calls(), ::testing::Contains("ExecQuery WQL " + query));

  // No row at all is a success with an empty list, not an error.
  auto nothing = QueryValues(kNs, "SELECT ID FROM Win32_ShadowCopy WHERE ID='x'", "ID", wmi_.com());
  ASSERT_TRUE(nothing);
  EXPECT_THAT(*nothing, IsEmpty());
}

// WBEM_S_TIMEDOUT is a success code, so testing for failure alone wouldn't stop the loop. Both
// that answer and a missing object end the enumeration, and the call still succeeds with what was
// collected, here nothing although two rows are set.
TEST_F(WbemTest, QueryStopsAtTheFirstCallWithoutAnObject) {
  const std::string query = "SELECT ID FROM Win32_ShadowCopy";
  wmi_.SetQuery(kNs, query, {{{"ID", WmiValue::Text("a")}}, {{"ID", WmiValue::Text("b")}}});
  for (auto arrange :
       std::vector<std::function<void()>>{[&] { wmi_.Fail("Next", "", platform::WBEM_S_TIMEDOUT); },
                                          [&] { wmi_.ReturnNull("Next"); }}) {
    arrange();
    auto got = QueryValues(kNs, query, "ID", wmi_.com());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(*got, IsEmpty());
  }
}

// COM is initialised per thread, and these threads do no COM setup of their own, so each operation
// has to bring its own. Four threads run 50 rounds of two operations each against the one shared
// fake.
TEST_F(WbemTest, OperationsRunOnAnyThread) {
  std::vector<std::thread> threads;
  // Atomic because four threads increment it. The threads only count, and the check waits until
  // the joins are done.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto got = GetProperty(kNs, kVolumePath, "Name", wmi_.com());
        if (!got || got->text != "C:") ++failures;
        if (!ExecMethod(kNs, "Win32_ShadowCopy", "Create", {{"Volume", "C:\\"}}, wmi_.com())) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace kv::wbem
