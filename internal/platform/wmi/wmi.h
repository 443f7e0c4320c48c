#pragma once

#include <cstdint>
#include <memory>

#include "internal/platform/core/machine.h"

// COM and WMI as the system calls them: the procedures of ole32.dll and oleaut32.dll
// that a WMI client needs, and the four WMI interfaces it calls through their method
// tables. The Linux stand-in is an in-process WMI provider with the classes
// Win32_ShadowCopy (namespace root\cimv2) and Win32_EncryptableVolume (namespace
// root\cimv2\Security\MicrosoftVolumeEncryption) over the machine description's drive
// letters. The layer is dumb: it answers HRESULTs and fills variants exactly as
// Windows does, and all interpretation stays with the client.
namespace kv::platform {

using HRESULT = std::uint32_t;
using BSTR = char16_t*;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = 0x80004002;
inline constexpr HRESULT E_POINTER = 0x80004003;
inline constexpr HRESULT E_FAIL = 0x80004005;
inline constexpr HRESULT E_OUTOFMEMORY = 0x8007000E;
inline constexpr HRESULT E_INVALIDARG = 0x80070057;
inline constexpr HRESULT REGDB_E_CLASSNOTREG = 0x80040154;
inline constexpr HRESULT CO_E_NOTINITIALIZED = 0x800401F0;
inline constexpr HRESULT RPC_E_TOO_LATE = 0x80010119;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
inline constexpr HRESULT WBEM_E_FAILED = 0x80041001;
inline constexpr HRESULT WBEM_E_NOT_FOUND = 0x80041002;
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = 0x80041003;
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = 0x80041008;
inline constexpr HRESULT WBEM_E_NOT_SUPPORTED = 0x8004100C;
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = 0x8004100E;
inline constexpr HRESULT WBEM_E_INVALID_CLASS = 0x80041010;
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = 0x80041005;
inline constexpr HRESULT WBEM_E_INVALID_QUERY = 0x80041017;
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = 0x80041018;
inline constexpr HRESULT WBEM_E_INVALID_METHOD = 0x8004102E;
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = 0x8004103A;

// VARIANT type codes.
inline constexpr std::uint16_t VT_EMPTY = 0;
inline constexpr std::uint16_t VT_NULL = 1;
inline constexpr std::uint16_t VT_I2 = 2;
inline constexpr std::uint16_t VT_I4 = 3;
inline constexpr std::uint16_t VT_BSTR = 8;
inline constexpr std::uint16_t VT_BOOL = 11;
inline constexpr std::uint16_t VT_UI1 = 17;
inline constexpr std::uint16_t VT_UI2 = 18;
inline constexpr std::uint16_t VT_UI4 = 19;
inline constexpr std::uint16_t VT_I8 = 20;
inline constexpr std::uint16_t VT_ARRAY = 0x2000;

inline constexpr std::uint32_t COINIT_MULTITHREADED = 0;
inline constexpr std::uint32_t CLSCTX_INPROC_SERVER = 1;
inline constexpr std::uint32_t RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr std::uint32_t RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr std::uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr std::uint32_t RPC_C_AUTHN_WINNT = 10;
inline constexpr std::uint32_t RPC_C_AUTHZ_NONE = 0;
inline constexpr std::uint32_t EOAC_NONE = 0;
inline constexpr std::int32_t WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr std::int32_t WBEM_FLAG_FORWARD_ONLY = 0x20;

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  friend bool operator==(const Guid&, const Guid&) = default;
};

inline constexpr Guid CLSID_WbemLocator{
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr Guid IID_IWbemLocator{
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

// The Windows VARIANT: a type code, three reserved words and two value words. `val`
// holds the number itself, or a BSTR or a SafeArray pointer.
struct Variant {
  std::uint16_t vt = VT_EMPTY;
  std::uint16_t r1 = 0;
  std::uint16_t r2 = 0;
  std::uint16_t r3 = 0;
  std::uint64_t val = 0;
  std::uint64_t extra = 0;
};

struct SafeArrayBound {
  std::uint32_t elements;
  std::int32_t lower_bound;
};

// The Windows SAFEARRAY header for one dimension.
struct SafeArray {
  std::uint16_t dims;
  std::uint16_t features;
  std::uint32_t element_size;
  std::uint32_t locks;
  void* data;
  SafeArrayBound bounds[1];
};

// IUnknown's lifetime half. Objects start with one reference owned by whoever
// received the pointer.
class ComObject {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  virtual ~ComObject() = default;
};

class WbemClassObject : public ComObject {
 public:
  // Copies the property `name` into `value` (which the caller clears with
  // VariantClear). `type` and `flavor` may be null.
  virtual HRESULT Get(const char16_t* name, std::int32_t flags, Variant* value, std::int32_t* type,
                      std::int32_t* flavor) = 0;
  // Sets property `name` to a copy of `value`.
  virtual HRESULT Put(const char16_t* name, std::int32_t flags, const Variant* value,
                      std::int32_t type) = 0;
  virtual HRESULT SpawnInstance(std::int32_t flags, WbemClassObject** instance) = 0;
  // The in- and out-signatures of a method of this class; either may come back null
  // (a method without inputs has no in-signature).
  virtual HRESULT GetMethod(const char16_t* name, std::int32_t flags, WbemClassObject** in,
                            WbemClassObject** out) = 0;
};

class EnumWbemClassObject : public ComObject {
 public:
  virtual HRESULT Next(std::int32_t timeout_ms, std::uint32_t count, WbemClassObject** objects,
                       std::uint32_t* returned) = 0;
};

class WbemServices : public ComObject {
 public:
  virtual HRESULT GetObject(const char16_t* path, std::int32_t flags, void* context,
                            WbemClassObject** object, void* call_result) = 0;
  virtual HRESULT DeleteInstance(const char16_t* path, std::int32_t flags, void* context,
                                 void* call_result) = 0;
  virtual HRESULT ExecQuery(const char16_t* language, const char16_t* query, std::int32_t flags,
                            void* context, EnumWbemClassObject** enumerator) = 0;
  virtual HRESULT ExecMethod(const char16_t* path, const char16_t* method, std::int32_t flags,
                             void* context, WbemClassObject* in, WbemClassObject** out,
                             void* call_result) = 0;
};

class WbemLocator : public ComObject {
 public:
  virtual HRESULT ConnectServer(const char16_t* ns, const char16_t* user, const char16_t* password,
                                const char16_t* locale, std::int32_t security_flags,
                                const char16_t* authority, void* context,
                                WbemServices** services) = 0;
};

// The procedures of ole32.dll and oleaut32.dll. Implementations are thread-safe.
class Com {
 public:
  virtual ~Com() = default;
  virtual HRESULT CoInitializeEx(void* reserved, std::uint32_t coinit) = 0;
  virtual HRESULT CoInitializeSecurity(void* descriptor, std::int32_t auth_services, void* services,
                                       void* reserved1, std::uint32_t authn_level,
                                       std::uint32_t imp_level, void* auth_list,
                                       std::uint32_t capabilities, void* reserved3) = 0;
  // Only CLSID_WbemLocator with IID_IWbemLocator is known; `*out` receives a
  // WbemLocator*. Fails with CO_E_NOTINITIALIZED on a thread that did not call
  // CoInitializeEx.
  virtual HRESULT CoCreateInstance(const Guid& clsid, ComObject* outer, std::uint32_t context,
                                   const Guid& iid, void** out) = 0;
  virtual HRESULT CoSetProxyBlanket(ComObject* proxy, std::uint32_t authn_service,
                                    std::uint32_t authz_service, const char16_t* principal,
                                    std::uint32_t authn_level, std::uint32_t imp_level,
                                    void* identity, std::uint32_t capabilities) = 0;
  // A copy of the NUL-terminated `text`; null for a null `text`.
  virtual BSTR SysAllocString(const char16_t* text) = 0;
  virtual void SysFreeString(BSTR text) = 0;
  // Frees what `value` owns (a BSTR, an array) and sets it to VT_EMPTY.
  virtual HRESULT VariantClear(Variant* value) = 0;
};

// The process-wide stand-in over CurrentMachine(). When the description cannot be
// loaded, ConnectServer fails with WBEM_E_FAILED.
Com& LocalCom();

// A stand-in over `machine`, which must outlive it; used by tests with their own
// description and shadow folder.
std::unique_ptr<Com> NewLocalCom(const MachineDescription& machine);

}  // namespace kv::platform
