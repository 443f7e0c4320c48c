/*
 * Checks restore plans, works out the target path of an item and converts plans to and from JSON.
 * SafePath brings an item's path into backslash form and refuses one that would climb out of the
 * destination or name a device. Validate and Destination both run that check, so Destination does
 * not rely on an earlier Validate, but only Validate finds two items with one target. Decoding
 * does not call Validate, so a decoded plan still has to be passed to it.
 */
#include "internal/spyglass/transfer/plan.h"

#include <unordered_set>

#include "internal/base/json_record.h"
#include "internal/base/unicode.h"
#include "internal/platform/core/native_path.h"
#include "internal/spyglass/transfer/errors.h"
#include "internal/winpath/path.h"

namespace kv::spyglass::transfer {
namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Expects a name already cut free of its extension and trailing blanks, as IsReservedName does.
bool IsReservedBaseName(std::string_view name) {
  if (name.size() == 3) {
    std::string up{AsciiUpper(name[0]), AsciiUpper(name[1]), AsciiUpper(name[2])};
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  }
  if (name.size() >= 4) {
    std::string up{AsciiUpper(name[0]), AsciiUpper(name[1]), AsciiUpper(name[2])};
    if (up == "COM" || up == "LPT") {
      if (name.size() == 4 && name[3] >= '1' && name[3] <= '9') return true;
      // The superscript digits take two bytes each in UTF-8, so the whole rest is compared instead
      // of one character. "COM10" leaves "10" and is not reserved.
      std::string_view digit = name.substr(3);
      return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
    }
  }
  if (name.size() == 6 && name[5] == '$' && EqualFoldAscii(name, "CONIN$")) return true;
  if (name.size() == 7 && name[6] == '$' && EqualFoldAscii(name, "CONOUT$")) return true;
  return false;
}

// True when a plan path holds a character that no plan path may hold.
bool UnsafeText(std::string_view path) {
  // The length 3 is given because the set ends in a NUL, which a plain C string would lose. Plan
  // paths use "/", so a backslash is refused before FromSlash could make it look like a separator.
  return path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos;
}

// Whether an item's path may stand in a plan; fills `windows_form` with its path in "\\" form.
bool SafePath(const std::string& path, bool exact, std::string& windows_form) {
  if (UnsafeText(path)) return false;
  windows_form = winpath::FromSlash(path);
  if (!IsLocalPath(windows_form)) return false;
  // A path such as "a/.." cleans to ".", the destination folder itself. That is allowed only in
  // exact mode, where the item's path does not form the target.
  if (!exact && winpath::Clean(windows_form) == ".") return false;
  return true;
}

// "modified_at" keeps the parser's own error text, for an empty text too.
Result<> ReadModifiedAt(const JsonValue& v, Item& item) {
  if (v.is_null()) return {};
  KV_ASSIGN_OR_RETURN(std::string text, v.AsString());
  KV_ASSIGN_OR_RETURN(item.ModifiedAt, ParseRFC3339(text));
  return {};
}

const json::Record<Item>& ItemRecord() {
  using json::Member;
  static const json::Record<Item> record(
      {
          Member("path", &Item::Path),
          Member("size", &Item::Size),
          Member("directory", &Item::Directory),
          Member("mode", &Item::Mode),
          json::Custom<Item>(
              "modified_at",
              [](const Item& item) -> std::optional<OrderedJson> {
                return FormatRFC3339Nano(item.ModifiedAt);
              },
              ReadModifiedAt),
          Member("attributes", &Item::Attributes),
      },
      {.not_object = "json: cannot decode restore item from a non-object", .null_keeps = true});
  return record;
}

const json::Record<Plan>& PlanRecord() {
  static const json::Record<Plan> record(
      {json::Member("version", &Plan::Version), json::Member("items", &Plan::Items, ItemRecord())},
      {.not_object = "json: cannot decode restore plan from a non-object",
       .not_array = "json: cannot decode a non-array",
       .null_items_keep = true,
       .null_keeps = true});
  return record;
}

}  // namespace

bool IsReservedName(std::string_view name) {
  std::string_view base = name;
  // Cuts at the first dot or colon and then drops blanks, so "con.tar.gz" and "con .txt" both come
  // down to "con".
  std::size_t cut = base.find_first_of(".:");
  if (cut != std::string_view::npos) base = base.substr(0, cut);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (!IsReservedBaseName(base)) return false;
  // A bare device name always names the device, and so does one followed by
  // nothing but dots and blanks, which Windows drops from every name ("nul.");
  // with an extension or a stream it does only where the system still resolves
  // such names to devices.
  if (cut == std::string_view::npos ||
      name.find_first_not_of(". ", cut) == std::string_view::npos) {
    return true;
  }
  return platform::ResolvesToDevice(name);
}

bool IsLocalPath(std::string_view path) {
  if (path.empty() || winpath::IsSeparator(path.front())) return false;
  if (path.find(':') != std::string_view::npos) return false;
  std::size_t i = 0;
  // The loop also runs with i equal to the size: after a trailing separator it checks one empty
  // last part, which is not reserved.
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && !winpath::IsSeparator(path[j])) ++j;
    if (IsReservedName(path.substr(i, j - i))) return false;
    i = j + 1;
  }
  // ".." inside a path is fine as long as the result stays below the start: "a\..\b" cleans to
  // "b", but "a\..\..\b" cleans to "..\b" and is refused.
  const std::string clean = winpath::Clean(path);
  return clean != ".." && !clean.starts_with("..\\");
}

Result<> Plan::Validate(bool exact) const {
  if (Version != 1 || Items.empty() || (exact && Items.size() != 1)) return Error(ErrInvalidPlan);
  std::unordered_set<std::string> seen;
  for (const Item& item : Items) {
    std::string windows_form;
    if (item.Size < 0 || !SafePath(item.Path, exact, windows_form)) return Error(ErrUnsafePath);
    // Windows file names normally ignore case, so targets are compared cleaned and in lower case:
    // "A/b" and "a/./B" both become "a\b" and count as duplicates.
    if (!seen.insert(ToLower(winpath::Clean(windows_form))).second) {
      return Error(ErrDuplicateDestination);
    }
  }
  return {};
}

Result<std::string> Plan::Destination(std::string_view destination, bool exact,
                                      std::size_t index) const {
  if (!winpath::IsAbs(destination) || index >= Items.size()) {
    return Error(ErrInvalidDestination);
  }
  std::string windows_form;
  if (!SafePath(Items[index].Path, exact, windows_form)) return Error(ErrUnsafePath);
  // In exact mode the destination is itself the item's target, and the item's path is checked but
  // not appended. Otherwise "D:\out" and "a/b" give "D:\out\a\b".
  if (exact) return winpath::Clean(destination);
  return winpath::Join(destination, windows_form);
}

OrderedJson ItemJson(const Item& item) { return ItemRecord().Encode(item); }

OrderedJson PlanJson(const Plan& plan) { return PlanRecord().Encode(plan); }

std::string EncodePlan(const Plan& plan) { return JsonCompact(PlanJson(plan)); }

Result<Plan> DecodePlan(const JsonValue& value) {
  Plan plan;
  // Starts from 0 so that input without "version" keeps a number that Validate refuses, rather
  // than passing on a default.
  plan.Version = 0;
  KV_TRY(PlanRecord().Decode(value, plan));
  return plan;
}

Result<Plan> DecodePlan(std::string_view json) {
  KV_ASSIGN_OR_RETURN(JsonValue value, ParseJson(json));
  return DecodePlan(value);
}

}  // namespace kv::spyglass::transfer
