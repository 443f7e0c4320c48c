/*
 * Turns JSON text into a checked MachineDescription and keeps one such description for the
 * process. Parsing copies a base description, then overwrites it section by section and stops at
 * the first fault, so an error means no partial result. Drives come before letters because a
 * letter's disk index is checked against the number of drives. CurrentMachine chooses between a
 * file and the host's own facts on its first call, and later calls return that same outcome,
 * success or error.
 */
#include "internal/platform/core/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/platform/core/native_read.h"

namespace kv::platform {
namespace {

// Field("letters", 1, "letter") gives "letters[1].letter"; an empty name gives "letters[1]", used
// for faults of the element as a whole.
std::string Field(std::string_view prefix, std::size_t index, std::string_view name) {
  std::string s(prefix);
  s += "[" + std::to_string(index) + "]";
  if (!name.empty()) s.append(".").append(name);
  return s;
}

// ReadField's errors name only the key; this names the whole field.
Result<> ReadNamed(const JsonValue& object, std::string_view key, const std::string& field,
                   auto& out) {
  auto r = ReadField(object, key, out);
  // The cut drops the key and the two characters ": " after it. With key "path", "path: json:
  // expected a string" becomes "drives[0].path: json: expected a string". This relies on
  // ReadField's messages starting that way.
  if (!r) return Error(field + ": " + r.error().message().substr(key.size() + 2), r.error());
  return {};
}

// An absent key and an empty string look the same here: both leave `out` empty, which is an error
// only when `required`. Just the first character is tested, so "C:\" is refused, while a path that
// does not exist passes.
Result<> ReadPath(const JsonValue& object, std::string_view key, const std::string& field,
                  std::string& out, bool required) {
  KV_TRY(ReadNamed(object, key, field, out));
  if (out.empty()) {
    if (required) return Error(field + ": missing");
    return {};
  }
  if (out.front() != '/') return Error(field + ": not an absolute path: " + Quote(out));
  return {};
}

// Keeps the drives in input order, because a letter's `disk` is an index into this vector; sorting
// it would point letters at the wrong drives.
Result<std::vector<PhysicalDrive>> ParseDrives(const JsonValue& root) {
  std::vector<PhysicalDrive> drives;
  const JsonValue* list = root.Find("drives");
  if (!list || list->is_null()) return drives;
  if (!list->is_array()) return Error("drives: not an array");
  for (std::size_t i = 0; i < list->items().size(); ++i) {
    const JsonValue& item = list->items()[i];
    if (!item.is_object()) return Error(Field("drives", i, "") + ": not an object");
    PhysicalDrive d;
    KV_TRY(ReadPath(item, "path", Field("drives", i, "path"), d.path, true));
    KV_TRY(ReadNamed(item, "vendor", Field("drives", i, "vendor"), d.vendor));
    KV_TRY(ReadNamed(item, "product", Field("drives", i, "product"), d.product));
    KV_TRY(ReadNamed(item, "serial", Field("drives", i, "serial"), d.serial));
    KV_TRY(ReadNamed(item, "bus", Field("drives", i, "bus"), d.bus));
    // Paths are compared as written against the drives accepted so far, so the error names the
    // later of two equal entries.
    for (const PhysicalDrive& other : drives) {
      if (other.path == d.path) {
        return Error(Field("drives", i, "path") + ": drive " + Quote(d.path) + " listed twice");
      }
    }
    drives.push_back(std::move(d));
  }
  return drives;
}

Result<std::vector<DriveLetter>> ParseLetters(const JsonValue& root, std::size_t drive_count) {
  std::vector<DriveLetter> letters;
  const JsonValue* list = root.Find("letters");
  if (!list || list->is_null()) return letters;
  if (!list->is_array()) return Error("letters: not an array");
  for (std::size_t i = 0; i < list->items().size(); ++i) {
    const JsonValue& item = list->items()[i];
    if (!item.is_object()) return Error(Field("letters", i, "") + ": not an object");
    DriveLetter l;
    std::string letter;
    KV_TRY(ReadNamed(item, "letter", Field("letters", i, "letter"), letter));
    // "d:" becomes "d". "CD" keeps both characters and fails the size test below, as does a
    // missing letter, which leaves the string empty.
    if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
    if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
      return Error(Field("letters", i, "letter") + ": invalid drive letter " + Quote(letter));
    }
    // Folding to upper case must come before the duplicate test, so that "C" and "c" collide;
    // FindLetter relies on it too.
    l.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
    for (const DriveLetter& other : letters) {
      if (other.letter == l.letter) {
        return Error(Field("letters", i, "letter") + ": duplicate drive letter " +
                     Quote(std::string(1, l.letter)));
      }
    }
    KV_TRY(ReadPath(item, "root", Field("letters", i, "root"), l.root, true));
    KV_TRY(ReadPath(item, "device", Field("letters", i, "device"), l.device, false));
    KV_TRY(ReadNamed(item, "label", Field("letters", i, "label"), l.label));
    KV_TRY(ReadNamed(item, "file_system", Field("letters", i, "file_system"), l.file_system));
    // These lookups tell "not given" from a given 0, since disk 0 is a valid index. A JSON null
    // counts as not given.
    const JsonValue* disk = item.Find("disk");
    const JsonValue* partition = item.Find("partition");
    if (disk && !disk->is_null()) {
      std::uint32_t v = 0;
      KV_TRY(ReadNamed(item, "disk", Field("letters", i, "disk"), v));
      // Indexes start at 0: with two drives, 0 and 1 pass and 2 fails; with no drives, any index
      // fails.
      if (v >= drive_count) {
        return Error(Field("letters", i, "disk") + ": no physical drive " + std::to_string(v));
      }
      l.disk = v;
    }
    if (partition && !partition->is_null()) {
      std::uint32_t v = 0;
      KV_TRY(ReadNamed(item, "partition", Field("letters", i, "partition"), v));
      if (v == 0) return Error(Field("letters", i, "partition") + ": must be 1 or more");
      l.partition = v;
    }
    // Either number alone cannot name a volume. A letter with neither is accepted, with or without
    // a device.
    if (l.disk.has_value() != l.partition.has_value()) {
      return Error(Field("letters", i, "") + ": disk and partition must be given together");
    }
    // The pair is known to be complete by now, so testing `disk` alone covers both.
    if (l.disk && !l.device.empty()) {
      return Error(Field("letters", i, "device") + ": given together with disk and partition");
    }
    letters.push_back(std::move(l));
  }
  // Duplicates are already refused, so the order is unambiguous: "d:" listed before "C" ends up
  // second.
  std::sort(letters.begin(), letters.end(),
            [](const DriveLetter& a, const DriveLetter& b) { return a.letter < b.letter; });
  return letters;
}

// `parse` runs only for a real object. An absent or null key leaves the base's facts alone, while
// {} does run it and so resets the section to its defaults.
Result<> ParseObject(const JsonValue& root, std::string_view key, auto&& parse) {
  const JsonValue* v = root.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Error(std::string(key) + ": not an object");
  return parse(*v);
}

}  // namespace

const DriveLetter* MachineDescription::FindLetter(char letter) const {
  char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const DriveLetter& l : letters) {
    // Stored letters must be upper case to match. The result points into `letters`, so it lasts
    // only until that vector changes or the description is destroyed.
    if (l.letter == upper) return &l;
  }
  return nullptr;
}

Result<MachineDescription> ParseMachineDescription(std::string_view text,
                                                   const MachineDescription& base) {
  KV_ASSIGN_OR_RETURN(JsonValue root, ParseJson(text));
  if (!root.is_object()) return Error("not a JSON object");
  MachineDescription m = base;
  KV_TRY(ReadNamed(root, "computer_name", "computer_name", m.computer_name));
  // A given list replaces the base's list and is not merged with it; [] clears it. The null test
  // is needed because ParseDrives returns an empty list for null, which would wipe the base's
  // drives.
  if (const JsonValue* d = root.Find("drives"); d && !d->is_null()) {
    KV_ASSIGN_OR_RETURN(m.drives, ParseDrives(root));
  }
  if (const JsonValue* l = root.Find("letters"); l && !l->is_null()) {
    // The bound is the drives now in `m`: those of the text if it gave them, otherwise the base's.
    KV_ASSIGN_OR_RETURN(m.letters, ParseLetters(root, m.drives.size()));
  }
  // A firmware or TPM object replaces the base's facts as a whole.
  KV_TRY(ParseObject(root, "firmware", [&](const JsonValue& v) -> Result<> {
    // After this reset, {"secure_boot": true} alone gives type "unknown", whatever the base held.
    m.firmware = Firmware{};
    KV_TRY(ReadNamed(v, "type", "firmware.type", m.firmware.type));
    KV_TRY(ReadNamed(v, "secure_boot", "firmware.secure_boot", m.firmware.secure_boot));
    if (m.firmware.type != "uefi" && m.firmware.type != "bios" && m.firmware.type != "unknown") {
      return Error("firmware.type: unknown firmware type " + Quote(m.firmware.type));
    }
    return {};
  }));
  KV_TRY(ParseObject(root, "tpm", [&](const JsonValue& v) -> Result<> {
    m.tpm = Tpm{};
    KV_TRY(ReadNamed(v, "present", "tpm.present", m.tpm.present));
    KV_TRY(ReadNamed(v, "version", "tpm.version", m.tpm.version));
    if (!m.tpm.version.empty() && m.tpm.version != "1.2" && m.tpm.version != "2.0") {
      return Error("tpm.version: unknown TPM version " + Quote(m.tpm.version));
    }
    // An omitted "present" is false after the reset, so a version on its own is refused here. A
    // present TPM without a version is accepted.
    if (!m.tpm.present && !m.tpm.version.empty()) {
      return Error("tpm.version: given for an absent TPM");
    }
    return {};
  }));
  // Reading into empty strings first lets "" in the text mean "keep the base's path" instead of
  // erasing it.
  std::string key_file, installation_file, pipe_folder, shadow_folder;
  KV_TRY(ReadPath(root, "machine_key_file", "machine_key_file", key_file, false));
  KV_TRY(ReadPath(root, "installation_file", "installation_file", installation_file, false));
  KV_TRY(ReadPath(root, "pipe_folder", "pipe_folder", pipe_folder, false));
  KV_TRY(ReadPath(root, "shadow_folder", "shadow_folder", shadow_folder, false));
  if (!key_file.empty()) m.machine_key_file = key_file;
  if (!installation_file.empty()) m.installation_file = installation_file;
  if (!pipe_folder.empty()) m.pipe_folder = pipe_folder;
  if (!shadow_folder.empty()) m.shadow_folder = shadow_folder;
  return m;
}

Result<MachineDescription> LoadMachineDescription(const std::string& path) {
  const std::string context = "machine description " + path;
  // The error must still satisfy IsNotFound after the context is added, because CurrentMachine
  // uses that to detect an absent default file.
  KV_ASSIGN_OR_RETURN(Bytes data, ReadNativeFile(path), context);
  KV_ASSIGN_OR_RETURN(MachineDescription m, ParseMachineDescription(AsString(data), HostFacts()),
                      context);
  return m;
}

Result<const MachineDescription*> CurrentMachine() {
  static std::once_flag once;
  static Result<MachineDescription>* loaded = nullptr;
  // Concurrent first callers wait here until `loaded` is set; afterwards it is only read. The
  // object is not deleted, so returned pointers stay valid until the process ends.
  std::call_once(once, [] {
    const char* env = std::getenv(kMachineEnv);
    // A file named by the environment is binding: if it is missing or bad, that error is kept and
    // neither the default file nor the host's facts are tried.
    if (env && *env) {
      loaded = new Result<MachineDescription>(LoadMachineDescription(env));
      return;
    }
    auto from_file = LoadMachineDescription(kDefaultMachineFile);
    // Only a missing default file leads on to derivation. One that exists but cannot be read or
    // parsed is kept as an error, so a typo does not silently swap in other facts.
    if (from_file || !IsNotFound(from_file.error())) {
      loaded = new Result<MachineDescription>(std::move(from_file));
      return;
    }
    loaded = new Result<MachineDescription>(DeriveMachineDescription());
  });
  if (!*loaded) return loaded->error();
  // The first star reaches the stored Result, the second its value, so successful callers all get
  // the same address.
  return &**loaded;
}

}  // namespace kv::platform
