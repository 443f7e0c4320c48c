#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/wmi/wmi.h"

// A small WMI client over COM. Every operation is self-contained: it initialises COM
// on the calling thread, makes its own locator and namespace connection, and releases
// every interface, string and variant it obtained before it returns, on every path.
// Operations share nothing and may run on any thread; they block until WMI answers.
//
// Namespaces and object paths are plain texts: a class name alone (Win32_ShadowCopy,
// for a static method) or a class, a dot and a key with its value
// (Win32_EncryptableVolume.DriveLetter="C:"). Failures are errors whose texts name the
// step and the HRESULT in lower-case hexadecimal ("WMI ExecQuery: 0x80041017").
namespace kv::wbem {

// One property's value: a text property gives `text` and 0, a number property an
// empty text and `number`, any other type neither.
struct Property {
  std::string text;
  std::uint32_t number = 0;
};

// A method's outputs by name and its return value. Of the outputs only
// "ReturnValue", "ShadowID", "DeviceObject", "ProtectionStatus", "ConversionStatus",
// "EncryptionPercentage", "LockStatus" and "VolumeKeyProtectorID" are read: a text as
// it stands, an array as its element count in decimal, a number in decimal; an
// output that is missing or of another type has no entry.
struct MethodResult {
  std::map<std::string, std::string> outputs;
  // "ReturnValue" when it is a number, else 0. Reported, not judged.
  std::uint32_t return_value = 0;
};

// Reads `property` of the object at `object_path` in namespace `ns`.
Result<Property> GetProperty(std::string_view ns, std::string_view object_path,
                             std::string_view property, platform::Com& com = platform::LocalCom());

// Runs `method` on `object_path` with text inputs (VT_BSTR). The method's signature
// is looked up on the class of the path; without an in-signature, or without inputs,
// no in-parameters are passed and the inputs are ignored.
Result<MethodResult> ExecMethod(std::string_view ns, std::string_view object_path,
                                std::string_view method,
                                const std::map<std::string, std::string>& inputs,
                                platform::Com& com = platform::LocalCom());

// ExecMethod with unsigned 32-bit number inputs (VT_UI4).
Result<MethodResult> ExecMethodUint(std::string_view ns, std::string_view object_path,
                                    std::string_view method,
                                    const std::map<std::string, std::uint32_t>& inputs,
                                    platform::Com& com = platform::LocalCom());

// Deletes the instance at `object_path`.
Result<> DeleteInstance(std::string_view ns, std::string_view object_path,
                        platform::Com& com = platform::LocalCom());

// The non-empty text values of `property` over the result objects of the WQL
// `query`, in enumeration order. Objects whose property is missing, empty or not a
// text are skipped; the enumeration ends at the first call that does not return an
// object (its end, a 5 s time-out or a failure alike).
Result<std::vector<std::string>> QueryValues(std::string_view ns, std::string_view query,
                                             std::string_view property,
                                             platform::Com& com = platform::LocalCom());

}  // namespace kv::wbem
