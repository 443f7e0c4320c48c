/*
 * Answers WMI calls from tables that a test fills in beforehand. The COM runtime calls back into
 * this object in two roles: as the provider of namespaces, objects, methods and queries, and as
 * the hooks that record calls and inject faults. One mutex guards the tables, and it is released
 * before a test's method handler runs. Keys join two parts with "|", mostly namespace and path,
 * and match by exact text.
 */
#include "internal/platform/wmi/testing/fake_wmi.h"

#include <algorithm>

namespace kv::platform::testing {
namespace {

// Cuts the path at its first dot: "Foo.Id=1" gives "Foo". A path without a dot is returned whole.
std::string ClassOf(std::string_view path) { return std::string(path.substr(0, path.find('.'))); }

}  // namespace

// The empty deleter gives the runtime a shared_ptr that doesn't own this object; a normal one
// would delete the fake that itself owns the runtime.
FakeWmi::FakeWmi()
    : runtime_(NewComRuntime(std::shared_ptr<WmiProvider>(this, [](WmiProvider*) {}), this)) {}

// runtime_ is declared last and so destroyed first, while the mutex and the tables it may call
// back into still exist.
FakeWmi::~FakeWmi() = default;

void FakeWmi::AddNamespace(std::string ns) {
  std::lock_guard lock(mu_);
  namespaces_.push_back(std::move(ns));
}

void FakeWmi::SetObject(const std::string& ns, const std::string& path, WmiProperties properties) {
  if (!FindProperty(properties, "__CLASS")) {
    properties.insert(properties.begin(), {"__CLASS", WmiValue::Text(ClassOf(path))});
  }
  std::lock_guard lock(mu_);
  objects_[Key(ns, path)] = std::move(properties);
}

void FakeWmi::SetMethod(const std::string& ns, const std::string& class_name,
                        const std::string& method, std::vector<std::string> inputs,
                        MethodHandler handler) {
  std::lock_guard lock(mu_);
  methods_[Key(ns, class_name + "." + method)] = {std::move(inputs), std::move(handler)};
}

void FakeWmi::SetQuery(const std::string& ns, const std::string& query,
                       std::vector<WmiProperties> rows) {
  std::lock_guard lock(mu_);
  queries_[Key(ns, query)] = std::move(rows);
}

// Sets only the answer: a successful delete leaves any object at that path in place.
void FakeWmi::SetDelete(const std::string& ns, const std::string& path, HRESULT result) {
  std::lock_guard lock(mu_);
  delete_results_[Key(ns, path)] = result;
}

void FakeWmi::Fail(const std::string& call, const std::string& arg, HRESULT result) {
  std::lock_guard lock(mu_);
  faults_[Key(call, arg)] = {result, false};
}

void FakeWmi::ReturnNull(const std::string& call, const std::string& arg) {
  std::lock_guard lock(mu_);
  faults_[Key(call, arg)] = {S_OK, true};
}

std::vector<std::string> FakeWmi::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Sums over all namespaces. The "|" in the suffix keeps "A.Id=1" from also counting "BA.Id=1".
int FakeWmi::deletes(const std::string& path) const {
  std::lock_guard lock(mu_);
  int total = 0;
  for (const auto& [key, count] : deletes_) {
    if (key.ends_with("|" + path)) total += count;
  }
  return total;
}

WmiProperties FakeWmi::last_inputs() const {
  std::lock_guard lock(mu_);
  return last_inputs_;
}

HRESULT FakeWmi::Connect(std::string_view ns) {
  std::lock_guard lock(mu_);
  bool known = std::find(namespaces_.begin(), namespaces_.end(), ns) != namespaces_.end();
  return known ? S_OK : WBEM_E_INVALID_NAMESPACE;
}

HRESULT FakeWmi::GetObject(std::string_view ns, std::string_view path, WmiProperties* out) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(Key(ns, path));
  if (it != objects_.end()) {
    *out = it->second;
    return S_OK;
  }
  // A path without a dot names a class, which exists once it has a method. lower_bound finds the
  // first key not below "ns|Foo.", so if any method of Foo exists, this is one. The dot in the
  // prefix keeps class "FooBar" from matching.
  if (path.find('.') == std::string_view::npos) {
    std::string prefix = Key(ns, std::string(path) + ".");
    auto m = methods_.lower_bound(prefix);
    if (m != methods_.end() && m->first.starts_with(prefix)) {
      *out = {{"__CLASS", WmiValue::Text(std::string(path))}};
      return S_OK;
    }
  }
  return WBEM_E_NOT_FOUND;
}

HRESULT FakeWmi::GetMethod(std::string_view ns, std::string_view class_name,
                           std::string_view method, WmiMethodSignature* out) {
  std::lock_guard lock(mu_);
  auto it = methods_.find(Key(ns, std::string(class_name) + "." + std::string(method)));
  if (it == methods_.end()) return WBEM_E_NOT_FOUND;
  out->inputs = it->second.inputs;
  out->outputs = {"ReturnValue"};
  return S_OK;
}

HRESULT FakeWmi::ExecMethod(std::string_view ns, std::string_view path, std::string_view method,
                            const WmiProperties& inputs, WmiProperties* outputs) {
  // Copied out so that it runs without the lock: mu_ is not recursive, and a handler that calls
  // back into the fake, say SetObject, would otherwise deadlock.
  MethodHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = methods_.find(Key(ns, ClassOf(path) + "." + std::string(method)));
    if (it == methods_.end()) return WBEM_E_INVALID_METHOD;
    handler = it->second.handler;
    // Stored before the handler runs, so it is kept even if the handler fails.
    last_inputs_ = inputs;
  }
  return handler(path, inputs, outputs);
}

HRESULT FakeWmi::ExecQuery(std::string_view ns, std::string_view, std::string_view query,
                           std::vector<WmiProperties>* out) {
  std::lock_guard lock(mu_);
  auto it = queries_.find(Key(ns, query));
  // An unknown query succeeds with no rows, so a mistyped query text shows up as an empty result,
  // not as an error.
  out->clear();
  if (it != queries_.end()) *out = it->second;
  return S_OK;
}

HRESULT FakeWmi::DeleteInstance(std::string_view ns, std::string_view path) {
  std::lock_guard lock(mu_);
  std::string key = Key(ns, path);
  // Counted before the lookup, so attempts that end in WBEM_E_NOT_FOUND count too.
  ++deletes_[key];
  auto it = delete_results_.find(key);
  return it == delete_results_.end() ? WBEM_E_NOT_FOUND : it->second;
}

HRESULT FakeWmi::Intercept(std::string_view call, std::string_view arg, bool* null_result) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(Key(call, arg));
  // A fault for the exact argument wins over one set with an empty argument, which applies to any
  // argument of that call.
  if (it == faults_.end()) it = faults_.find(Key(call, ""));
  if (it == faults_.end()) return S_OK;
  *null_result = it->second.null_result;
  return it->second.result;
}

void FakeWmi::Record(std::string line) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
}

}  // namespace kv::platform::testing
