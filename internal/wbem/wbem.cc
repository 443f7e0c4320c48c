/*
 * Runs single WMI operations over COM and turns failing HRESULTs into errors with readable texts.
 * Each public operation first goes through connect, which initialises COM, creates the locator and
 * yields the services interface for the rest of the work. What COM hands out sits in Iface, Bstr
 * and FilledVariant holders, so the early returns of KV_TRY and of the error checks need no
 * cleanup of their own. ExecMethod and ExecMethodUint share execMethod and differ only in the
 * input map they pass.
 */
#include "internal/wbem/wbem.h"

#include <array>
#include <cstdio>
#include <utility>

#include "internal/base/unicode.h"

namespace kv::wbem {
namespace {

using platform::BSTR;
using platform::Com;
using platform::ComObject;
using platform::EnumWbemClassObject;
using platform::HRESULT;
using platform::SafeArray;
using platform::Variant;
using platform::WbemClassObject;
using platform::WbemLocator;
using platform::WbemServices;

// The outputs a method call reports, in the order they are sought.
constexpr std::array<std::string_view, 8> kOutputNames = {
    "ReturnValue",      "ShadowID",
    "DeviceObject",     "ProtectionStatus",
    "ConversionStatus", "EncryptionPercentage",
    "LockStatus",       "VolumeKeyProtectorID"};

// Returning immediately means that a bad query may show up only in Next, where QueryValues ends
// its list. A forward-only enumerator can be read once, which is all that loop needs.
constexpr std::int32_t kQueryFlags =
    platform::WBEM_FLAG_FORWARD_ONLY | platform::WBEM_FLAG_RETURN_IMMEDIATELY;
// Limits the wait for one object, not for the whole query: ten objects may take up to ten such
// waits, plus one for the end.
constexpr std::int32_t kNextTimeoutMs = 5000;

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", hr);
  return buf;
}

// An interface pointer released when the holder goes away.
template <class T>
class Iface {
 public:
  Iface() = default;
  ~Iface() { release(); }
  Iface(const Iface&) = delete;
  Iface& operator=(const Iface&) = delete;
  T* get() const { return p_; }
  // For COM calls that write a pointer whose reference the caller then owns. The old one is
  // released first, so a holder that is filled again does not leak, and a call that writes nothing
  // leaves it null.
  T** out() {
    release();
    return &p_;
  }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void release() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* p_ = nullptr;
};

// A BSTR freed when the holder goes away. A text that holds a NUL character (or is
// not UTF-8) cannot be converted and gives a null BSTR, which the COM call then
// refuses on its own.
class Bstr {
 public:
  Bstr(Com& com, std::string_view text) : com_(com) {
    // SysAllocString stops at the first NUL, so a text with one inside would be cut short and
    // could name something else.
    if (text.find('\0') != std::string_view::npos) return;
    auto wide = ToUtf16(text);
    if (wide) p_ = com_.SysAllocString(wide->c_str());
  }
  ~Bstr() { free(); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return p_; }
  void free() {
    if (p_) com_.SysFreeString(p_);
    p_ = nullptr;
  }

 private:
  Com& com_;
  BSTR p_ = nullptr;
};

// A variant that WMI filled, cleared when the holder goes away.
class FilledVariant {
 public:
  explicit FilledVariant(Com& com) : com_(com) {}
  ~FilledVariant() { clear(); }
  FilledVariant(const FilledVariant&) = delete;
  FilledVariant& operator=(const FilledVariant&) = delete;
  // Marks the variant as filled before the call has run, so a caller whose call fails must follow
  // with unfill, as objGet does.
  Variant* out() {
    clear();
    filled_ = true;
    return &v_;
  }
  const Variant& value() const { return v_; }
  void clear() {
    if (filled_) com_.VariantClear(&v_);
    filled_ = false;
  }
  // A failed Get leaves nothing to clear.
  void unfill() { filled_ = false; }

 private:
  Com& com_;
  Variant v_;
  bool filled_ = false;
};

bool IsNumberType(std::uint16_t vt) {
  return vt == platform::VT_I2 || vt == platform::VT_I4 || vt == platform::VT_BOOL ||
         vt == platform::VT_UI2 || vt == platform::VT_UI4;
}

// The caller must have seen VT_BSTR, since the bits of `val` are taken as a pointer. COM allows a
// null BSTR for an empty text. The result is a copy and outlives the variant.
std::string variantString(const Variant& v) {
  const auto* text = reinterpret_cast<const char16_t*>(v.val);
  if (!text) return std::string();
  return FromUtf16(std::u16string_view(text));
}

// WMI delivers uint32 properties as the signed VT_I4. The cast keeps the low 32 bits, so
// -2147024891 comes out as 2147942405, which is 0x80070005.
std::uint32_t variantUint(const Variant& v) { return static_cast<std::uint32_t>(v.val); }

std::uint32_t variantArrayLen(const Variant& v) {
  const auto* array = reinterpret_cast<const SafeArray*>(v.val);
  return array ? array->bounds[0].elements : 0;
}

// Runs at the start of every operation, so repeats are normal: a thread that is already
// initialised, or process-wide security that is already set, gives a status other than plain
// success. The results are therefore dropped, and COM that is not usable shows in the
// CoCreateInstance that follows.
void initCOM(Com& com) {
  (void)com.CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED);
  (void)com.CoInitializeSecurity(nullptr, -1, nullptr, nullptr, platform::RPC_C_AUTHN_LEVEL_DEFAULT,
                                 platform::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                 platform::EOAC_NONE, nullptr);
}

// The blanket belongs to one proxy, so connect sets it on the services and QueryValues again on
// its enumerator. Impersonation lets WMI act with the caller's rights.
void setProxy(Com& com, ComObject* proxy) {
  (void)com.CoSetProxyBlanket(proxy, platform::RPC_C_AUTHN_WINNT, platform::RPC_C_AUTHZ_NONE,
                              nullptr, platform::RPC_C_AUTHN_LEVEL_CALL,
                              platform::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, platform::EOAC_NONE);
}

// Connects to `ns`; the services interface goes to `services`.
Result<> connect(Com& com, std::string_view ns, Iface<WbemServices>& services) {
  initCOM(com);
  Iface<WbemLocator> locator;
  void* raw = nullptr;
  HRESULT hr =
      com.CoCreateInstance(platform::CLSID_WbemLocator, nullptr, platform::CLSCTX_INPROC_SERVER,
                           platform::IID_IWbemLocator, &raw);
  *locator.out() = static_cast<WbemLocator*>(raw);
  if (hr != 0 || !locator) return Error("WbemLocator を作成できません: 0x" + Hex(hr));
  Bstr name(com, ns);
  hr = locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                              services.out());
  if (hr != 0 || !services) {
    return Error("WMI に接続できません (" + std::string(ns) + "): 0x" + Hex(hr));
  }
  setProxy(com, services.get());
  return {};
}

Result<> getObject(Com& com, WbemServices* services, std::string_view path,
                   Iface<WbemClassObject>& object) {
  Bstr p(com, path);
  HRESULT hr = services->GetObject(p.get(), 0, nullptr, object.out(), nullptr);
  if (hr != 0 || !object) {
    return Error("WMI オブジェクト " + std::string(path) + " を取得できません: 0x" + Hex(hr));
  }
  return {};
}

// Returns the bare HRESULT because callers differ: GetProperty makes it an error, while execMethod
// and QueryValues skip the property.
HRESULT objGet(Com& com, WbemClassObject* object, std::string_view name, FilledVariant& value) {
  Bstr n(com, name);
  HRESULT hr = object->Get(n.get(), 0, value.out(), nullptr, nullptr);
  if (hr != 0) value.unfill();
  return hr;
}

HRESULT objPut(Com& com, WbemClassObject* object, std::string_view name, const Variant& value) {
  Bstr n(com, name);
  return object->Put(n.get(), 0, &value, 0);
}

Result<> spawnInstance(WbemClassObject* cls, Iface<WbemClassObject>& instance) {
  HRESULT hr = cls->SpawnInstance(0, instance.out());
  if (hr != 0 || !instance) return Error("WMI SpawnInstance: 0x" + Hex(hr));
  return {};
}

Result<> getMethod(Com& com, WbemClassObject* cls, std::string_view method,
                   Iface<WbemClassObject>& in, Iface<WbemClassObject>& out) {
  Bstr m(com, method);
  HRESULT hr = cls->GetMethod(m.get(), 0, in.out(), out.out());
  // Null signatures are not an error: a method without inputs succeeds with no in-signature, and
  // execMethod tests for that.
  if (hr != 0) return Error("WMI GetMethod " + std::string(method) + ": 0x" + Hex(hr));
  return {};
}

// Cuts at the first dot: Win32_EncryptableVolume.DriveLetter="C:" has it at index 23 and gives
// Win32_EncryptableVolume, while Win32_ShadowCopy has none, so npos keeps the whole text. A path
// must start with its class, since a dot in a server prefix would be taken for the end of the
// name.
std::string_view className(std::string_view path) { return path.substr(0, path.find('.')); }

Result<MethodResult> execMethod(Com& com, std::string_view ns, std::string_view path,
                                std::string_view method,
                                const std::map<std::string, std::string>* texts,
                                const std::map<std::string, std::uint32_t>* numbers) {
  Iface<WbemServices> services;
  KV_TRY(connect(com, ns, services));
  Iface<WbemClassObject> cls;
  // GetMethod works on class definitions only, so the signature comes from the class even when the
  // path names an instance.
  KV_TRY(getObject(com, services.get(), className(path), cls));
  Iface<WbemClassObject> in_signature, out_signature;
  KV_TRY(getMethod(com, cls.get(), method, in_signature, out_signature));

  Iface<WbemClassObject> in_params;
  bool has_inputs = (texts && !texts->empty()) || (numbers && !numbers->empty());
  if (in_signature && has_inputs) {
    KV_TRY(spawnInstance(in_signature.get(), in_params));
    if (texts) {
      for (const auto& [name, text] : *texts) {
        Bstr value(com, text);
        // Only borrows the string; `value` owns and frees it, so this variant must not be cleared
        // as well.
        Variant v;
        v.vt = platform::VT_BSTR;
        v.val = reinterpret_cast<std::uint64_t>(value.get());
        HRESULT hr = objPut(com, in_params.get(), name, v);
        // Put has taken its own copy by now, so the string can go before the result is checked.
        value.free();
        if (hr != 0) return Error("WMI プロパティ " + name + " を設定できません: 0x" + Hex(hr));
      }
    }
    if (numbers) {
      for (const auto& [name, number] : *numbers) {
        Variant v;
        v.vt = platform::VT_UI4;
        v.val = number;
        HRESULT hr = objPut(com, in_params.get(), name, v);
        if (hr != 0) return Error("WMI プロパティ " + name + " を設定できません: 0x" + Hex(hr));
      }
    }
  }

  // The full path goes to the call, key included, so an instance method reaches that instance and
  // not just its class.
  Bstr p(com, path);
  Bstr m(com, method);
  Iface<WbemClassObject> out_params;
  HRESULT hr = services->ExecMethod(p.get(), m.get(), 0, nullptr, in_params.get(), out_params.out(),
                                    nullptr);
  if (hr != 0) {
    return Error("WMI ExecMethod " + std::string(path) + "." + std::string(method) + ": 0x" +
                 Hex(hr));
  }

  MethodResult result;
  if (!out_params) return result;
  for (std::string_view name : kOutputNames) {
    FilledVariant value(com);
    if (objGet(com, out_params.get(), name, value) != 0) continue;
    const Variant& v = value.value();
    std::string key(name);
    // A text array has the type VT_ARRAY | VT_BSTR, which is not equal to VT_BSTR, so it falls
    // through to the array branch: three protector IDs give "3", and the array pointer is not read
    // as text.
    if (v.vt == platform::VT_BSTR) {
      result.outputs[key] = variantString(v);
    } else if (v.vt & platform::VT_ARRAY) {
      result.outputs[key] = std::to_string(variantArrayLen(v));
    } else if (IsNumberType(v.vt)) {
      result.outputs[key] = std::to_string(variantUint(v));
    }
    if (name == "ReturnValue") result.return_value = IsNumberType(v.vt) ? variantUint(v) : 0;
  }
  return result;
}

}  // namespace

Result<Property> GetProperty(std::string_view ns, std::string_view object_path,
                             std::string_view property, Com& com) {
  Iface<WbemServices> services;
  KV_TRY(connect(com, ns, services));
  Iface<WbemClassObject> object;
  KV_TRY(getObject(com, services.get(), object_path, object));
  FilledVariant value(com);
  HRESULT hr = objGet(com, object.get(), property, value);
  if (hr != 0) return Error("WMI プロパティ " + std::string(property) + ": 0x" + Hex(hr));
  const Variant& v = value.value();
  // A null property also succeeds and leaves both fields at their defaults, so callers cannot tell
  // it from an empty text or a 0.
  Property out;
  if (v.vt == platform::VT_BSTR) {
    out.text = variantString(v);
  } else if (IsNumberType(v.vt)) {
    out.number = variantUint(v);
  }
  return out;
}

Result<MethodResult> ExecMethod(std::string_view ns, std::string_view object_path,
                                std::string_view method,
                                const std::map<std::string, std::string>& inputs, Com& com) {
  return execMethod(com, ns, object_path, method, &inputs, nullptr);
}

Result<MethodResult> ExecMethodUint(std::string_view ns, std::string_view object_path,
                                    std::string_view method,
                                    const std::map<std::string, std::uint32_t>& inputs, Com& com) {
  return execMethod(com, ns, object_path, method, nullptr, &inputs);
}

Result<> DeleteInstance(std::string_view ns, std::string_view object_path, Com& com) {
  Iface<WbemServices> services;
  KV_TRY(connect(com, ns, services));
  Bstr p(com, object_path);
  HRESULT hr = services->DeleteInstance(p.get(), 0, nullptr, nullptr);
  if (hr != 0) {
    return Error("WMI DeleteInstance " + std::string(object_path) + ": 0x" + Hex(hr));
  }
  return {};
}

Result<std::vector<std::string>> QueryValues(std::string_view ns, std::string_view query,
                                             std::string_view property, Com& com) {
  Iface<WbemServices> services;
  KV_TRY(connect(com, ns, services));
  Bstr language(com, "WQL");
  Bstr text(com, query);
  Iface<EnumWbemClassObject> enumerator;
  HRESULT hr =
      services->ExecQuery(language.get(), text.get(), kQueryFlags, nullptr, enumerator.out());
  if (hr != 0 || !enumerator) return Error("WMI ExecQuery: 0x" + Hex(hr));
  setProxy(com, enumerator.get());

  std::vector<std::string> values;
  for (;;) {
    Iface<WbemClassObject> object;
    std::uint32_t returned = 0;
    hr = enumerator->Next(kNextTimeoutMs, 1, object.out(), &returned);
    // At the end Next gives 1, and on a time-out another non-zero success code, so the test is
    // against 0 and not for failure codes. Values already gathered are kept.
    if (hr != 0 || returned == 0 || !object) break;
    FilledVariant value(com);
    if (objGet(com, object.get(), property, value) == 0 && value.value().vt == platform::VT_BSTR) {
      std::string s = variantString(value.value());
      if (!s.empty()) values.push_back(std::move(s));
    }
  }
  return values;
}

}  // namespace kv::wbem
