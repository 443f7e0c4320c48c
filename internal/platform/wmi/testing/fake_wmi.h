#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/wmi/wmi.h"
#include "internal/platform/wmi/wmi_provider.h"

namespace kv::platform::testing {

// A programmable WMI behind the real COM runtime, for tests of WMI clients. Objects,
// methods and query answers are set per namespace and matched by exact text; any COM
// call can be made to fail or to answer a null pointer; every call is recorded, and
// the runtime counts the interfaces and strings still alive. Thread-safe.
class FakeWmi : public WmiProvider, public ComHooks {
 public:
  // Fills `outputs` ("ReturnValue" included) from the object path and the inputs.
  using MethodHandler = std::function<HRESULT(std::string_view path, const WmiProperties& inputs,
                                              WmiProperties* outputs)>;

  FakeWmi();
  ~FakeWmi() override;

  // The COM procedures over this fake.
  Com& com() { return *runtime_; }

  // A namespace that ConnectServer accepts; others fail with WBEM_E_INVALID_NAMESPACE.
  void AddNamespace(std::string ns);
  // The object at `path` ("__CLASS" is added from the path when missing).
  void SetObject(const std::string& ns, const std::string& path, WmiProperties properties);
  // A method of `class_name`; an empty `inputs` gives it no in-signature. The class
  // object itself exists once it has a method.
  void SetMethod(const std::string& ns, const std::string& class_name, const std::string& method,
                 std::vector<std::string> inputs, MethodHandler handler);
  // The result objects of the exact query text.
  void SetQuery(const std::string& ns, const std::string& query, std::vector<WmiProperties> rows);
  // DeleteInstance's answer for `path` (default WBEM_E_NOT_FOUND); it is counted.
  void SetDelete(const std::string& ns, const std::string& path, HRESULT result);

  // Makes COM call `call` (a ComHooks call name) whose argument is `arg` (empty: any)
  // fail with `result`.
  void Fail(const std::string& call, const std::string& arg, HRESULT result);
  // Makes that call succeed with a null out pointer.
  void ReturnNull(const std::string& call, const std::string& arg = "");

  // The recorded COM calls, in order.
  std::vector<std::string> calls() const;
  // How often DeleteInstance reached the fake for `path`.
  int deletes(const std::string& path) const;
  // The inputs of the last method call that reached the fake.
  WmiProperties last_inputs() const;
  std::int64_t LiveObjects() const { return runtime_->LiveObjects(); }
  std::int64_t LiveStrings() const { return runtime_->LiveStrings(); }

  // WmiProvider.
  HRESULT Connect(std::string_view ns) override;
  HRESULT GetObject(std::string_view ns, std::string_view path, WmiProperties* out) override;
  HRESULT GetMethod(std::string_view ns, std::string_view class_name, std::string_view method,
                    WmiMethodSignature* out) override;
  HRESULT ExecMethod(std::string_view ns, std::string_view path, std::string_view method,
                     const WmiProperties& inputs, WmiProperties* outputs) override;
  HRESULT ExecQuery(std::string_view ns, std::string_view language, std::string_view query,
                    std::vector<WmiProperties>* out) override;
  HRESULT DeleteInstance(std::string_view ns, std::string_view path) override;

  // ComHooks.
  HRESULT Intercept(std::string_view call, std::string_view arg, bool* null_result) override;
  void Record(std::string line) override;

 private:
  struct Method {
    std::vector<std::string> inputs;
    MethodHandler handler;
  };
  struct Fault {
    HRESULT result;
    bool null_result;
  };
  static std::string Key(std::string_view a, std::string_view b) {
    return std::string(a) + "|" + std::string(b);
  }

  mutable std::mutex mu_;
  std::vector<std::string> namespaces_;                        // Guarded by mu_.
  std::map<std::string, WmiProperties> objects_;               // ns|path. Guarded by mu_.
  std::map<std::string, Method> methods_;                      // ns|class.method. Guarded by mu_.
  std::map<std::string, std::vector<WmiProperties>> queries_;  // Guarded by mu_.
  std::map<std::string, HRESULT> delete_results_;              // Guarded by mu_.
  std::map<std::string, int> deletes_;                         // Guarded by mu_.
  std::map<std::string, Fault> faults_;                        // call|arg. Guarded by mu_.
  std::vector<std::string> calls_;                             // Guarded by mu_.
  WmiProperties last_inputs_;                                  // Guarded by mu_.
  std::unique_ptr<ComRuntime> runtime_;
};

}  // namespace kv::platform::testing
