/*
 * Implements the COM procedures and the four WMI interfaces as reference-counted objects in front
 * of a WmiProvider, which supplies the classes, rows and method results. A client goes from
 * Runtime::CoCreateInstance to a Locator, through ConnectServer to a Services, and from there to
 * class objects and enumerators. These objects keep a plain pointer back to the Runtime, so the
 * Runtime has to outlive them. Most interface calls follow one order: record the call, check and
 * null the out-pointers, let the hooks intercept, then ask the provider. The Runtime also counts
 * live objects and strings, so a forgotten Release or VariantClear shows up in the totals.
 */
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/base/unicode.h"
#include "internal/platform/wmi/wmi_provider.h"

namespace kv::platform {
namespace {

// COM is initialised per thread, whichever runtime the thread called.
thread_local bool com_initialized = false;
// Shared by all runtimes of the process, so CoInitializeSecurity succeeds once per process and not
// once per Runtime.
std::once_flag security_once;

// Text that cannot be converted becomes an empty string, so a bad property value reaches the
// client as an empty BSTR and not as an error.
std::u16string Wide(std::string_view text) {
  auto wide = ToUtf16(text);
  return wide ? *wide : std::u16string();
}

// The objects below call into Runtime and Runtime creates a Locator, so the classes need each
// other. The methods that use runtime_ are therefore defined after Runtime is complete.
class Runtime;

// One object of the runtime: a class, an instance, a method signature or a
// method's out-parameters.
class Object : public WbemClassObject {
 public:
  // `ns` is the namespace the object came from; GetMethod hands it to the provider. `is_signature`
  // marks the parameter objects made by GetMethod, which have no methods of their own.
  Object(Runtime* runtime, std::string ns, WmiProperties properties, bool is_signature);

  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override;
  HRESULT Get(const char16_t* name, std::int32_t flags, Variant* value, std::int32_t* type,
              std::int32_t* flavor) override;
  HRESULT Put(const char16_t* name, std::int32_t flags, const Variant* value,
              std::int32_t type) override;
  HRESULT SpawnInstance(std::int32_t flags, WbemClassObject** instance) override;
  HRESULT GetMethod(const char16_t* name, std::int32_t flags, WbemClassObject** in,
                    WbemClassObject** out) override;

  const WmiProperties& properties() const { return properties_; }

 private:
  Runtime* runtime_;
  // Fixed at construction, like is_signature_, so both are read without mu_.
  std::string ns_;
  std::mutex mu_;
  WmiProperties properties_;  // Guarded by mu_.
  bool is_signature_;
  std::atomic<std::uint32_t> refs_{1};
};

// Holds the complete result of one query. ExecQuery computes the rows before the enumerator
// exists, so changes made in the provider afterwards do not alter what Next returns.
class Enumerator : public EnumWbemClassObject {
 public:
  Enumerator(Runtime* runtime, std::string ns, std::vector<WmiProperties> rows);
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override;
  HRESULT Next(std::int32_t timeout_ms, std::uint32_t count, WbemClassObject** objects,
               std::uint32_t* returned) override;

 private:
  Runtime* runtime_;
  std::string ns_;
  std::mutex mu_;
  std::vector<WmiProperties> rows_;  // Guarded by mu_.
  // Index of the first row not yet handed out. It only moves forward, up to rows_.size().
  std::size_t next_ = 0;             // Guarded by mu_.
  std::atomic<std::uint32_t> refs_{1};
};

// A connection to one namespace. Apart from the atomic count its fields do not change after
// construction, so it needs no mutex.
class Services : public WbemServices {
 public:
  Services(Runtime* runtime, std::string ns);
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override;
  HRESULT GetObject(const char16_t* path, std::int32_t flags, void* context,
                    WbemClassObject** object, void* call_result) override;
  HRESULT DeleteInstance(const char16_t* path, std::int32_t flags, void* context,
                         void* call_result) override;
  HRESULT ExecQuery(const char16_t* language, const char16_t* query, std::int32_t flags,
                    void* context, EnumWbemClassObject** enumerator) override;
  HRESULT ExecMethod(const char16_t* path, const char16_t* method, std::int32_t flags,
                     void* context, WbemClassObject* in, WbemClassObject** out,
                     void* call_result) override;

 private:
  Runtime* runtime_;
  std::string ns_;
  std::atomic<std::uint32_t> refs_{1};
};

class Locator : public WbemLocator {
 public:
  explicit Locator(Runtime* runtime);
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override;
  HRESULT ConnectServer(const char16_t* ns, const char16_t* user, const char16_t* password,
                        const char16_t* locale, std::int32_t security_flags,
                        const char16_t* authority, void* context, WbemServices** services) override;

 private:
  Runtime* runtime_;
  std::atomic<std::uint32_t> refs_{1};
};

// Shares ownership of the provider but only borrows the hooks, which must outlive it. Null hooks
// switch recording and interception off.
class Runtime : public ComRuntime {
 public:
  Runtime(std::shared_ptr<WmiProvider> provider, ComHooks* hooks)
      : provider_(std::move(provider)), hooks_(hooks) {}

  HRESULT CoInitializeEx(void*, std::uint32_t) override {
    Record("CoInitializeEx");
    // The flag belongs to the thread and nothing resets it, so a repeated call, even on another
    // Runtime, answers S_FALSE, which is still a success code.
    if (com_initialized) return S_FALSE;
    com_initialized = true;
    return S_OK;
  }

  HRESULT CoInitializeSecurity(void*, std::int32_t, void*, void*, std::uint32_t, std::uint32_t,
                               void*, std::uint32_t, void*) override {
    Record("CoInitializeSecurity");
    // Stays in place unless the lambda runs, which happens for the first call in the process only.
    HRESULT result = RPC_E_TOO_LATE;
    std::call_once(security_once, [&] { result = S_OK; });
    return result;
  }

  HRESULT CoCreateInstance(const Guid& clsid, ComObject* outer, std::uint32_t context,
                           const Guid& iid, void** out) override {
    Record("CoCreateInstance");
    if (!out) return E_POINTER;
    *out = nullptr;
    // A hook can fail the call with its own code, or set null_result to make it succeed with a
    // null pointer. The other methods that hand out objects use the same flag.
    bool null_result = false;
    // S_OK is 0, so this form returns any other code at once, success codes such as S_FALSE
    // included. Because it stands before the initialisation check, the hook's answer also wins on
    // a thread that never called CoInitializeEx.
    if (HRESULT hr = Intercept("CoCreateInstance", "", &null_result)) return hr;
    if (null_result) return S_OK;
    if (!com_initialized) return CO_E_NOTINITIALIZED;
    // `context` is a bit mask: the in-process bit must be set and other bits are ignored. A
    // non-null `outer` asks for aggregation, which is refused.
    if (outer || !(context & CLSCTX_INPROC_SERVER) || !(clsid == CLSID_WbemLocator)) {
      return REGDB_E_CLASSNOTREG;
    }
    // Checked before the Locator is made, so nothing has to be released on this path.
    if (!(iid == IID_IWbemLocator)) return E_NOINTERFACE;
    *out = static_cast<WbemLocator*>(new Locator(this));
    return S_OK;
  }

  HRESULT CoSetProxyBlanket(ComObject*, std::uint32_t, std::uint32_t, const char16_t*,
                            std::uint32_t, std::uint32_t, void*, std::uint32_t) override {
    Record("CoSetProxyBlanket");
    return S_OK;
  }

  BSTR SysAllocString(const char16_t* text) override {
    if (!text) return nullptr;
    return AllocString(std::u16string_view(text));
  }

  void SysFreeString(BSTR text) override {
    if (!text) return;
    // `text` points two char16_t units past the start of the block, behind the 32-bit length.
    // Stepping back gives the address that new[] returned, so only strings made by AllocString may
    // be passed in.
    delete[](text - 2);
    --live_strings_;
  }

  HRESULT VariantClear(Variant* value) override {
    if (!value) return E_INVALIDARG;
    if (value->vt == VT_BSTR) {
      // A VT_BSTR variant may hold a null pointer, which SysFreeString accepts.
      SysFreeString(reinterpret_cast<BSTR>(value->val));
    } else if (value->vt & VT_ARRAY) {
      // Undoes what ToVariant built: first the strings, then the pointer table, then the header.
      // An array of three strings lowers live_strings_ by four, one for each string and one for
      // the array.
      auto* array = reinterpret_cast<SafeArray*>(value->val);
      if (array) {
        auto** items = static_cast<BSTR*>(array->data);
        if ((value->vt & ~VT_ARRAY) == VT_BSTR) {
          for (std::uint32_t i = 0; i < array->bounds[0].elements; ++i) SysFreeString(items[i]);
        }
        delete[] items;
        delete array;
        --live_strings_;
      }
    }
    *value = Variant{};
    return S_OK;
  }

  // Counts objects whose last Release has not happened yet. Constructors raise it through Born and
  // the final Release lowers it through Died.
  std::int64_t LiveObjects() const override { return live_objects_; }
  // Counts BSTRs and also arrays, each array as one more.
  std::int64_t LiveStrings() const override { return live_strings_; }

  // A BSTR: the length in bytes in the 32 bits before the text, NUL-terminated.
  BSTR AllocString(std::u16string_view text) {
    // Two extra units hold the 32-bit length and one holds the NUL. For "C:" the block has 5
    // units: the length 4 in units 0 and 1, the text in units 2 and 3, and the NUL in unit 4.
    auto* block = new char16_t[text.size() + 3];
    std::uint32_t bytes = static_cast<std::uint32_t>(text.size() * 2);
    // Copied bytewise because the block is an array of char16_t and must not be written through a
    // 32-bit pointer.
    std::memcpy(block, &bytes, sizeof bytes);
    std::memcpy(block + 2, text.data(), text.size() * 2);
    block[text.size() + 2] = 0;
    ++live_strings_;
    return block + 2;
  }

  // Fills `out` with a copy of `value`.
  void ToVariant(const WmiValue& value, Variant* out) {
    *out = Variant{};
    // Set for every type; for VT_NULL and VT_EMPTY nothing follows and `val` stays 0.
    out->vt = value.vt;
    if (value.vt == VT_BSTR) {
      out->val = reinterpret_cast<std::uint64_t>(AllocString(Wide(value.text)));
    } else if (value.vt == (VT_ARRAY | VT_BSTR)) {
      // One dimension with pointer-sized elements. The data pointer and the element count are
      // filled in once the strings exist.
      auto* array = new SafeArray{1, 0, sizeof(BSTR), 0, nullptr, {{0, 0}}};
      // The extra slot stays unset and is not counted in `elements`, so VariantClear does not read
      // it.
      auto* items = new BSTR[value.texts.size() + 1];
      for (std::size_t i = 0; i < value.texts.size(); ++i) {
        items[i] = AllocString(Wide(value.texts[i]));
      }
      array->data = items;
      array->bounds[0].elements = static_cast<std::uint32_t>(value.texts.size());
      // Matched by the separate decrement for the array in VariantClear.
      ++live_strings_;
      out->val = reinterpret_cast<std::uint64_t>(array);
    } else if (value.vt != VT_NULL && value.vt != VT_EMPTY) {
      out->val = value.number;
    }
  }

  // Without hooks this answers S_OK and leaves null_result as the caller set it, so the call goes
  // on to the provider.
  HRESULT Intercept(std::string_view call, std::string_view arg, bool* null_result) {
    if (!hooks_) return S_OK;
    return hooks_->Intercept(call, arg, null_result);
  }
  void Record(std::string line) {
    if (hooks_) hooks_->Record(std::move(line));
  }
  WmiProvider& provider() { return *provider_; }
  void Born() { ++live_objects_; }
  void Died() { --live_objects_; }

 private:
  std::shared_ptr<WmiProvider> provider_;
  ComHooks* hooks_;
  std::atomic<std::int64_t> live_objects_{0};
  std::atomic<std::int64_t> live_strings_{0};
};

Object::Object(Runtime* runtime, std::string ns, WmiProperties properties, bool is_signature)
    : runtime_(runtime),
      ns_(std::move(ns)),
      properties_(std::move(properties)),
      is_signature_(is_signature) {
  runtime_->Born();
}

// The atomic decrement lets exactly one thread see 0, and that thread destroys the object. The
// count is kept in a local because refs_ is gone after `delete this`; for the same reason runtime_
// is used before it.
std::uint32_t Object::Release() {
  std::uint32_t left = --refs_;
  if (left == 0) {
    runtime_->Died();
    delete this;
  }
  return left;
}

HRESULT Object::Get(const char16_t* name, std::int32_t, Variant* value, std::int32_t* type,
                    std::int32_t* flavor) {
  std::string key = FromWide(name);
  // Recorded before the arguments are checked, so rejected calls appear in the record too.
  runtime_->Record("Get " + key);
  if (!value) return WBEM_E_INVALID_PARAMETER;
  bool null_result = false;
  // No object is handed out here, so null_result has no effect; the same holds for Put.
  if (HRESULT hr = runtime_->Intercept("Get", key, &null_result)) return hr;
  // Held until the copy is finished, because `found` points into properties_ and a concurrent Put
  // could change the value.
  std::lock_guard lock(mu_);
  const WmiValue* found = FindProperty(properties_, key);
  if (!found) return WBEM_E_NOT_FOUND;
  // Overwrites `value` without freeing what it held, so the caller must clear a reused variant
  // first.
  runtime_->ToVariant(*found, value);
  // Reported as 0 for every property; the client learns the type from the variant's vt.
  if (type) *type = 0;
  if (flavor) *flavor = 0;
  return S_OK;
}

HRESULT Object::Put(const char16_t* name, std::int32_t, const Variant* value, std::int32_t) {
  std::string key = FromWide(name);
  runtime_->Record("Put " + key + " vt=" + std::to_string(value ? value->vt : 0));
  if (!value) return WBEM_E_INVALID_PARAMETER;
  bool null_result = false;
  if (HRESULT hr = runtime_->Intercept("Put", key, &null_result)) return hr;
  std::lock_guard lock(mu_);
  // Put changes existing properties only. A misspelled parameter name therefore fails here and is
  // not silently added.
  if (!FindProperty(properties_, key)) return WBEM_E_NOT_FOUND;
  // VT_NULL and VT_EMPTY leave this default value, the same one GetMethod gives to parameters that
  // have not been set.
  WmiValue stored;
  if (value->vt == VT_BSTR) {
    const char16_t* text = reinterpret_cast<const char16_t*>(value->val);
    stored = WmiValue::Text(FromWide(text));
  } else if (value->vt != VT_NULL && value->vt != VT_EMPTY && !(value->vt & VT_ARRAY)) {
    stored = WmiValue::Typed(value->vt, value->val);
  }
  SetProperty(properties_, key, std::move(stored));
  return S_OK;
}

// Copies the current properties, __CLASS included, into a new object. For a method call the client
// spawns from the in-signature, fills the copy with Put and passes it to ExecMethod, leaving the
// signature unchanged.
HRESULT Object::SpawnInstance(std::int32_t, WbemClassObject** instance) {
  runtime_->Record("SpawnInstance");
  if (!instance) return WBEM_E_INVALID_PARAMETER;
  *instance = nullptr;
  bool null_result = false;
  if (HRESULT hr = runtime_->Intercept("SpawnInstance", "", &null_result)) return hr;
  if (null_result) return S_OK;
  std::lock_guard lock(mu_);
  *instance = new Object(runtime_, ns_, properties_, false);
  return S_OK;
}

HRESULT Object::GetMethod(const char16_t* name, std::int32_t, WbemClassObject** in,
                          WbemClassObject** out) {
  std::string method = FromWide(name);
  runtime_->Record("GetMethod " + method);
  if (in) *in = nullptr;
  if (out) *out = nullptr;
  bool null_result = false;
  if (HRESULT hr = runtime_->Intercept("GetMethod", method, &null_result)) return hr;
  // A signature object answers WBEM_E_NOT_FOUND even when the hook asked for a null result; other
  // objects then answer S_OK with both pointers null.
  if (null_result || is_signature_) return is_signature_ ? WBEM_E_NOT_FOUND : S_OK;
  // Copied out in a short locked block so that the provider is called without mu_ held.
  std::string class_name;
  {
    std::lock_guard lock(mu_);
    const WmiValue* cls = FindProperty(properties_, "__CLASS");
    if (cls) class_name = cls->text;
  }
  WmiMethodSignature signature;
  if (HRESULT hr = runtime_->provider().GetMethod(ns_, class_name, method, &signature)) {
    return hr;
  }
  // Builds an object with one unset property per parameter. The names have to be present because
  // Put refuses unknown ones.
  auto parameters = [](const std::vector<std::string>& names) {
    WmiProperties props;
    props.emplace_back("__CLASS", WmiValue::Text("__PARAMETERS"));
    for (const std::string& n : names) props.emplace_back(n, WmiValue{});
    return props;
  };
  if (in && !signature.inputs.empty()) {
    *in = new Object(runtime_, ns_, parameters(signature.inputs), true);
  }
  // Unlike the in-signature, this object is made even when the list of names is empty.
  if (out) *out = new Object(runtime_, ns_, parameters(signature.outputs), true);
  return S_OK;
}

Enumerator::Enumerator(Runtime* runtime, std::string ns, std::vector<WmiProperties> rows)
    : runtime_(runtime), ns_(std::move(ns)), rows_(std::move(rows)) {
  runtime_->Born();
}

std::uint32_t Enumerator::Release() {
  std::uint32_t left = --refs_;
  if (left == 0) {
    runtime_->Died();
    delete this;
  }
  return left;
}

HRESULT Enumerator::Next(std::int32_t, std::uint32_t count, WbemClassObject** objects,
                         std::uint32_t* returned) {
  runtime_->Record("Next");
  if (!objects || !returned) return WBEM_E_INVALID_PARAMETER;
  *returned = 0;
  bool null_result = false;
  if (HRESULT hr = runtime_->Intercept("Next", "", &null_result)) return hr;
  // Reports one returned object whose pointer is null. The position in the rows does not move.
  if (null_result) {
    objects[0] = nullptr;
    *returned = 1;
    return S_OK;
  }
  std::lock_guard lock(mu_);
  // With 3 rows and a count of 2, the first call returns 2 objects and S_OK, the second 1 object
  // and WBEM_S_FALSE, and the third none and WBEM_S_FALSE. A short batch can thus still hold
  // objects that the caller must release. The timeout is ignored because the rows are already in
  // memory.
  while (*returned < count && next_ < rows_.size()) {
    objects[(*returned)++] = new Object(runtime_, ns_, rows_[next_++], false);
  }
  return *returned == count ? S_OK : WBEM_S_FALSE;
}

Services::Services(Runtime* runtime, std::string ns) : runtime_(runtime), ns_(std::move(ns)) {
  runtime_->Born();
}

std::uint32_t Services::Release() {
  std::uint32_t left = --refs_;
  if (left == 0) {
    runtime_->Died();
    delete this;
  }
  return left;
}

HRESULT Services::GetObject(const char16_t* path, std::int32_t, void*, WbemClassObject** object,
                            void*) {
  std::string text = FromWide(path);
  runtime_->Record("GetObject " + text);
  if (!object) return WBEM_E_INVALID_PARAMETER;
  *object = nullptr;
  if (!path) return WBEM_E_INVALID_PARAMETER;
  bool null_result = false;
  if (HRESULT hr = runtime_->Intercept("GetObject", text, &null_result)) return hr;
  if (null_result) return S_OK;
  WmiProperties props;
  // The namespace travels with each request, since the provider interface has no notion of a
  // connection.
  if (HRESULT hr = runtime_->provider().GetObject(ns_, text, &props)) return hr;
  *object = new Object(runtime_, ns_, std::move(props), false);
  return S_OK;
}

HRESULT Services::DeleteInstance(const char16_t* path, std::int32_t, void*, void*) {
  std::string text = FromWide(path);
  runtime_->Record("DeleteInstance " + text);
  if (!path) return WBEM_E_INVALID_PARAMETER;
  bool null_result = false;
  if (HRESULT hr = runtime_->Intercept("DeleteInstance", text, &null_result)) return hr;
  return runtime_->provider().DeleteInstance(ns_, text);
}

HRESULT Services::ExecQuery(const char16_t* language, const char16_t* query, std::int32_t, void*,
                            EnumWbemClassObject** enumerator) {
  std::string lang = FromWide(language);
  std::string text = FromWide(query);
  runtime_->Record("ExecQuery " + lang + " " + text);
  if (!enumerator) return WBEM_E_INVALID_PARAMETER;
  *enumerator = nullptr;
  if (!language || !query) return WBEM_E_INVALID_PARAMETER;
  bool null_result = false;
  if (HRESULT hr = runtime_->Intercept("ExecQuery", text, &null_result)) return hr;
  if (null_result) return S_OK;
  std::vector<WmiProperties> rows;
  // The whole query runs here, so syntax and class errors come from ExecQuery and not from a later
  // Next.
  if (HRESULT hr = runtime_->provider().ExecQuery(ns_, lang, text, &rows)) return hr;
  *enumerator = new Enumerator(runtime_, ns_, std::move(rows));
  return S_OK;
}

HRESULT Services::ExecMethod(const char16_t* path, const char16_t* method, std::int32_t, void*,
                             WbemClassObject* in, WbemClassObject** out, void*) {
  std::string text = FromWide(path);
  std::string name = FromWide(method);
  runtime_->Record("ExecMethod " + text + " " + name + (in ? " in=yes" : " in=null"));
  if (out) *out = nullptr;
  if (!path || !method) return WBEM_E_INVALID_PARAMETER;
  bool null_result = false;
  // The hook is given the method name and not the path, and it runs before the inputs are
  // examined.
  if (HRESULT hr = runtime_->Intercept("ExecMethod", name, &null_result)) return hr;
  WmiProperties inputs;
  if (in) {
    // The properties are read directly from Object, so an implementation of the interface from
    // elsewhere is rejected.
    auto* object = dynamic_cast<Object*>(in);
    if (!object) return WBEM_E_INVALID_PARAMETER;
    for (const auto& [key, value] : object->properties()) {
      // __CLASS is not a parameter, and a provider that checks input names would refuse it.
      // Parameters holding VT_NULL count as not given and are dropped.
      if (key != "__CLASS" && value.vt != VT_NULL) inputs.emplace_back(key, value);
    }
  }
  WmiProperties outputs;
  if (HRESULT hr = runtime_->provider().ExecMethod(ns_, text, name, inputs, &outputs)) return hr;
  // null_result is looked at only after the provider has run, so the method takes effect and just
  // its out-parameters are withheld.
  if (out && !null_result) *out = new Object(runtime_, ns_, std::move(outputs), false);
  return S_OK;
}

Locator::Locator(Runtime* runtime) : runtime_(runtime) { runtime_->Born(); }

std::uint32_t Locator::Release() {
  std::uint32_t left = --refs_;
  if (left == 0) {
    runtime_->Died();
    delete this;
  }
  return left;
}

HRESULT Locator::ConnectServer(const char16_t* ns, const char16_t*, const char16_t*,
                               const char16_t*, std::int32_t, const char16_t*, void*,
                               WbemServices** services) {
  std::string text = FromWide(ns);
  runtime_->Record("ConnectServer " + text);
  if (!services) return WBEM_E_INVALID_PARAMETER;
  *services = nullptr;
  if (!ns) return WBEM_E_INVALID_PARAMETER;
  bool null_result = false;
  if (HRESULT hr = runtime_->Intercept("ConnectServer", text, &null_result)) return hr;
  if (null_result) return S_OK;
  // The provider decides whether the namespace exists; user, password, locale and authority are
  // ignored. The Services keeps the text as the client wrote it, so the provider must accept the
  // same spelling on later calls.
  if (HRESULT hr = runtime_->provider().Connect(text)) return hr;
  *services = new Services(runtime_, text);
  return S_OK;
}

}  // namespace

// `hooks` may be null; otherwise it must outlive the returned runtime.
std::unique_ptr<ComRuntime> NewComRuntime(std::shared_ptr<WmiProvider> provider, ComHooks* hooks) {
  return std::make_unique<Runtime>(std::move(provider), hooks);
}

}  // namespace kv::platform
