/*
 * Builds typed property values and keeps them in a property list whose names match without regard
 * to ASCII case, a rule FindProperty and SetProperty share so that one finds what the other
 * stored.
 */
#include <string>

#include "internal/base/unicode.h"
#include "internal/platform/wmi/wmi_provider.h"

namespace kv::platform {

WmiValue WmiValue::Text(std::string text) {
  WmiValue v;
  v.vt = VT_BSTR;
  v.text = std::move(text);
  return v;
}

WmiValue WmiValue::Uint32(std::uint32_t number) { return Typed(VT_UI4, number); }

WmiValue WmiValue::Texts(std::vector<std::string> texts) {
  WmiValue v;
  v.vt = VT_ARRAY | VT_BSTR;
  v.texts = std::move(texts);
  return v;
}

WmiValue WmiValue::Typed(std::uint16_t vt, std::uint64_t number) {
  WmiValue v;
  v.vt = vt;
  v.number = number;
  return v;
}

// The result points into `properties`, so it lives no longer than that list.
const WmiValue* FindProperty(const WmiProperties& properties, std::string_view name) {
  std::string key = AsciiLower(name);
  for (const auto& [n, value] : properties) {
    if (AsciiLower(n) == key) return &value;
  }
  return nullptr;
}

// A name already present keeps its first spelling and place: setting "NAME" over "Name" replaces
// only the value.
void SetProperty(WmiProperties& properties, std::string_view name, WmiValue value) {
  std::string key = AsciiLower(name);
  for (auto& [n, v] : properties) {
    if (AsciiLower(n) == key) {
      v = std::move(value);
      return;
    }
  }
  properties.emplace_back(std::string(name), std::move(value));
}

std::string FromWide(const char16_t* text) {
  if (!text) return std::string();
  return FromUtf16(std::u16string_view(text));
}

}  // namespace kv::platform
