#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/wmi/wmi.h"

// The in-process WMI machinery behind Com: a provider answers in plain values, and
// the COM runtime turns them into the objects, BSTRs and variants that a client sees.
// The Linux stand-in and the test fake are both providers over this runtime.
namespace kv::platform {

// One WMI value. `vt` is VT_BSTR (text), VT_ARRAY|VT_BSTR (texts), VT_NULL, or a
// number type (VT_UI4, VT_I4, VT_BOOL, ...) whose value is `number`.
struct WmiValue {
  std::uint16_t vt = VT_NULL;
  std::uint64_t number = 0;
  std::string text;
  std::vector<std::string> texts;

  static WmiValue Text(std::string text);
  static WmiValue Uint32(std::uint32_t number);
  static WmiValue Texts(std::vector<std::string> texts);
  static WmiValue Typed(std::uint16_t vt, std::uint64_t number);
};

// Named values in their order; names are matched without regard to ASCII case.
using WmiProperties = std::vector<std::pair<std::string, WmiValue>>;

// The value named `name`, or null.
const WmiValue* FindProperty(const WmiProperties& properties, std::string_view name);
// Sets `name`, replacing a value of that name.
void SetProperty(WmiProperties& properties, std::string_view name, WmiValue value);

// A method's parameters. Without inputs the method has no in-signature.
struct WmiMethodSignature {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// The classes and instances of one or more namespaces. Objects carry their class
// name in "__CLASS". Every call answers S_OK or a WBEM_E_* code; implementations are
// thread-safe.
class WmiProvider {
 public:
  virtual ~WmiProvider() = default;
  virtual HRESULT Connect(std::string_view ns) = 0;
  virtual HRESULT GetObject(std::string_view ns, std::string_view path, WmiProperties* out) = 0;
  virtual HRESULT GetMethod(std::string_view ns, std::string_view class_name,
                            std::string_view method, WmiMethodSignature* out) = 0;
  // `outputs` receives the out-parameters, "ReturnValue" included.
  virtual HRESULT ExecMethod(std::string_view ns, std::string_view path, std::string_view method,
                             const WmiProperties& inputs, WmiProperties* outputs) = 0;
  virtual HRESULT ExecQuery(std::string_view ns, std::string_view language, std::string_view query,
                            std::vector<WmiProperties>* out) = 0;
  virtual HRESULT DeleteInstance(std::string_view ns, std::string_view path) = 0;
};

// Test hooks of the runtime. Before each COM call the runtime asks Intercept with
// the call's name ("CoCreateInstance", "ConnectServer", "GetObject", "GetMethod",
// "SpawnInstance", "Put", "Get", "ExecMethod", "ExecQuery", "Next", "DeleteInstance")
// and its main text argument (namespace, path, method or property name, query). A
// non-zero answer is returned at once with every out pointer null; S_OK with
// `*null_result` set makes the call succeed with a null out pointer.
class ComHooks {
 public:
  virtual ~ComHooks() = default;
  virtual HRESULT Intercept(std::string_view call, std::string_view arg, bool* null_result) = 0;
  // One line per COM call made, e.g. "ExecMethod Win32_ShadowCopy Create in=yes".
  virtual void Record(std::string line) = 0;
};

// Com over a provider, counting what is alive so tests can see leaks.
class ComRuntime : public Com {
 public:
  // Interface pointers handed out and not yet released to zero.
  virtual std::int64_t LiveObjects() const = 0;
  // BSTRs and arrays allocated and not yet freed.
  virtual std::int64_t LiveStrings() const = 0;
};

// `hooks` may be null; it must outlive the runtime.
std::unique_ptr<ComRuntime> NewComRuntime(std::shared_ptr<WmiProvider> provider,
                                          ComHooks* hooks = nullptr);

// Object paths: "Class" or "Class.Key=\"value\"" (also 'value' or a bare number);
// inside double quotes \" and \\ are escapes.
struct WmiObjectPath {
  std::string class_name;
  std::string key;  // empty for a class path
  std::string value;
};
// Fails with WBEM_E_INVALID_OBJECT_PATH.
HRESULT ParseObjectPath(std::string_view path, WmiObjectPath* out);

// A WQL query of the form SELECT <*|a, b> FROM <class> [WHERE <name> = '<value>'].
struct WqlQuery {
  std::vector<std::string> properties;  // empty for *
  std::string class_name;
  std::string where_name;  // empty without WHERE
  std::string where_value;
};
// Fails with WBEM_E_INVALID_QUERY.
HRESULT ParseWql(std::string_view query, WqlQuery* out);

// UTF-16 to UTF-8 of a NUL-terminated text (null gives "").
std::string FromWide(const char16_t* text);

}  // namespace kv::platform
