/*
 * Answers WMI requests about shadow copies and encryptable volumes from the machine description,
 * the boot sectors of its drive letters and the files in the shadow folder. LinuxProvider parses
 * the object path or WQL text, normalises the namespace and branches on namespace and class. It
 * keeps no list of shadow copies: requests that need them read the .meta files again, so the
 * folder itself is the state and can be shared between processes. Create reserves a name through
 * an owner record, makes the copy and writes the .meta record last, while DeleteInstance removes
 * the .meta record first. Either way a copy is listed only while it is complete.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/base/uuid.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/shadow_copy_linux.h"
#include "internal/platform/wmi/wmi.h"
#include "internal/platform/wmi/wmi_provider.h"
#include "internal/platform/wmi/wmi_volume_internal.h"

namespace kv::platform {
namespace {

using wmi_internal::VolumeSource;

// Both namespaces are written in lower case with backslashes, the form Namespace() produces, so
// plain equality is enough.
constexpr std::string_view kCimv2 = "root\\cimv2";
constexpr std::string_view kEncryption = "root\\cimv2\\security\\microsoftvolumeencryption";
constexpr std::string_view kShadowClass = "Win32_ShadowCopy";
constexpr std::string_view kVolumeClass = "Win32_EncryptableVolume";
constexpr std::string_view kDevicePrefix = "\\\\?\\GLOBALROOT\\Device\\";
constexpr std::string_view kShadowName = "HarddiskVolumeShadowCopy";
// Listing goes by this suffix alone, so a copy becomes visible when the file with this ending
// appears and vanishes when it is removed.
constexpr std::string_view kMetaSuffix = ".meta";
// The owner record exists from the reservation of the name until the copy is deleted, and so spans
// the time in which no .meta file exists yet.
constexpr std::string_view kOwnerSuffix = ".owner";
// The signature of a BitLocker volume at the OEM-ID offset of its boot sector.
constexpr std::string_view kFveSignature = "-FVE-FS-";
// Compared with the copies already listed for the volume: with 63 present another is accepted,
// with 64 it is refused.
constexpr std::size_t kMaxShadowsPerVolume = 64;

// Win32_ShadowCopy.Create return values.
constexpr std::uint32_t kCreateAccessDenied = 1;
constexpr std::uint32_t kCreateInvalidArgument = 2;
constexpr std::uint32_t kCreateVolumeNotFound = 3;
constexpr std::uint32_t kCreateVolumeNotSupported = 4;
constexpr std::uint32_t kCreateUnsupportedContext = 5;
constexpr std::uint32_t kCreateInsufficientStorage = 6;
constexpr std::uint32_t kCreateMaximumReached = 8;
constexpr std::uint32_t kCreateProviderFailure = 12;

// Brings the spellings of a namespace to one form. "//./ROOT/CIMV2/" becomes "root\cimv2": lower
// case first, then backslashes, then the local-machine prefix and the trailing separator are
// removed. The slashes must be converted before the prefix test, which looks for backslashes only.
std::string Namespace(std::string_view ns) {
  std::string n = AsciiLower(ns);
  for (char& c : n) {
    if (c == '/') c = '\\';
  }
  if (n.starts_with("\\\\.\\")) n.erase(0, 4);
  while (!n.empty() && n.back() == '\\') n.pop_back();
  return n;
}

bool SameClass(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// A drive letter from "C:", "C:\" (either case), or 0.
char LetterOf(std::string_view text) {
  // The cast matters because isalpha and toupper are undefined for negative char values, which
  // bytes of non-ASCII text can be.
  if (text.size() < 2 || !std::isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':') {
    return 0;
  }
  // After the colon a single backslash may follow and nothing else, so "C:\x" and "C:/" both give
  // 0.
  if (text.size() > 3 || (text.size() == 3 && text[2] != '\\')) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

// Translates a failure into the ReturnValue of Create. Codes without a counterpart there become
// the general provider failure.
std::uint32_t CreateCodeOf(const Error& err) {
  switch (Win32CodeOf(err)) {
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return kCreateAccessDenied;
    case ERROR_DISK_FULL:
      return kCreateInsufficientStorage;
    case ERROR_NOT_SUPPORTED:
      return kCreateVolumeNotSupported;
    case ERROR_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return kCreateVolumeNotFound;
    default:
      return kCreateProviderFailure;
  }
}

// Translates a failure into an HRESULT for object lookups. An unsupported volume is reported like
// a missing one, so the client sees no volume object for that letter.
HRESULT ObjectErrorOf(const Error& err) {
  switch (Win32CodeOf(err)) {
    case ERROR_ACCESS_DENIED:
      return WBEM_E_ACCESS_DENIED;
    case ERROR_NOT_SUPPORTED:
    case ERROR_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return WBEM_E_NOT_FOUND;
    default:
      return WBEM_E_FAILED;
  }
}

// One stored shadow copy: HarddiskVolumeShadowCopyN (the copy) and
// HarddiskVolumeShadowCopyN.meta (its ID, volume and time, one "key\tvalue" a line,
// written last so that only complete copies are listed).
struct Shadow {
  // Also the base name of the copy's files in the shadow folder and the last part of its
  // DeviceObject.
  std::string name;  // HarddiskVolumeShadowCopyN
  std::string id;
  std::string volume;
  std::string install_date;
};

WmiProperties ShadowProperties(const Shadow& s, const std::string& computer) {
  WmiProperties p;
  p.emplace_back("__CLASS", WmiValue::Text(std::string(kShadowClass)));
  p.emplace_back("ID", WmiValue::Text(s.id));
  p.emplace_back("DeviceObject", WmiValue::Text(std::string(kDevicePrefix) + s.name));
  p.emplace_back("VolumeName", WmiValue::Text(s.volume));
  p.emplace_back("InstallDate", WmiValue::Text(s.install_date));
  p.emplace_back("OriginatingMachine", WmiValue::Text(computer));
  // A VARIANT boolean is 16 bits wide and true has all of them set.
  p.emplace_back("ClientAccessible", WmiValue::Typed(VT_BOOL, 0xFFFF));
  return p;
}

// A CIM datetime in UTC: yyyymmddHHMMSS.000000+000.
std::string CimNow() {
  // Whole seconds only, so the fraction is written as fixed zeros and two copies made within one
  // second get the same InstallDate.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The text takes 14 digits and 11 fixed characters, 26 bytes with the NUL.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S.000000+000", &tm);
  return buf;
}

// Keeps no state per connection; the namespace comes with each call. Connect is the one place that
// tests machine_ for null, and a Services object exists only after Connect has succeeded, so the
// other methods use machine_ directly.
class LinuxProvider : public WmiProvider {
 public:
  // A null `machine` (a description that could not be loaded) fails every
  // connection.
  explicit LinuxProvider(const MachineDescription* machine) : machine_(machine) {}

  HRESULT Connect(std::string_view ns) override {
    if (!machine_) return WBEM_E_FAILED;
    std::string n = Namespace(ns);
    return n == kCimv2 || n == kEncryption ? S_OK : WBEM_E_INVALID_NAMESPACE;
  }

  HRESULT GetObject(std::string_view ns, std::string_view path, WmiProperties* out) override {
    WmiObjectPath p;
    if (HRESULT hr = ParseObjectPath(path, &p)) return hr;
    std::string n = Namespace(ns);
    if (n == kCimv2 && SameClass(p.class_name, kShadowClass)) {
      // A path without a key names the class itself, not an instance.
      if (p.key.empty()) return ClassObject(kShadowClass, out);
      if (AsciiLower(p.key) != "id") return WBEM_E_INVALID_OBJECT_PATH;
      // Keeps a DeleteInstance on another thread from removing records while they are being read.
      std::lock_guard lock(mu_);
      for (const Shadow& s : ListShadows()) {
        if (EqualFold(s.id, p.value)) {
          *out = ShadowProperties(s, machine_->computer_name);
          return S_OK;
        }
      }
      return WBEM_E_NOT_FOUND;
    }
    if (n == kEncryption && SameClass(p.class_name, kVolumeClass)) {
      if (p.key.empty()) return ClassObject(kVolumeClass, out);
      std::string key = AsciiLower(p.key);
      if (key != "driveletter" && key != "deviceid") return WBEM_E_INVALID_OBJECT_PATH;
      // Either key accepts both "C:" and "C:\", so the DeviceID and the DriveLetter that
      // VolumeObject reports can each be used in a path. LetterOf returns the letter in upper
      // case.
      char letter = LetterOf(p.value);
      const DriveLetter* entry = letter ? machine_->FindLetter(letter) : nullptr;
      if (!entry) return WBEM_E_NOT_FOUND;
      return VolumeObject(*entry, out);
    }
    return WBEM_E_INVALID_CLASS;
  }

  // Also the gatekeeper for ExecMethod, which calls it first. A method added here needs its own
  // branch there, because the last branch of ExecMethod takes whatever the earlier ones did not
  // match.
  HRESULT GetMethod(std::string_view ns, std::string_view class_name, std::string_view method,
                    WmiMethodSignature* out) override {
    std::string n = Namespace(ns);
    std::string m = AsciiLower(method);
    if (n == kCimv2 && SameClass(class_name, kShadowClass)) {
      // The first list names the inputs and the second the outputs. ExecMethod checks the client's
      // parameters against the first.
      if (m == "create") {
        *out = {{"Volume", "Context"}, {"ShadowID", "ReturnValue"}};
        return S_OK;
      }
      return WBEM_E_INVALID_METHOD;
    }
    if (n == kEncryption && SameClass(class_name, kVolumeClass)) {
      if (m == "getprotectionstatus") {
        *out = {{}, {"ProtectionStatus", "ReturnValue"}};
      } else if (m == "getconversionstatus") {
        *out = {{"PrecisionFactor"},
                {"ConversionStatus", "EncryptionPercentage", "EncryptionFlags", "WipingStatus",
                 "WipingPercentage", "ReturnValue"}};
      } else if (m == "getlockstatus") {
        *out = {{}, {"LockStatus", "ReturnValue"}};
      } else if (m == "getkeyprotectors") {
        *out = {{"KeyProtectorType"}, {"VolumeKeyProtectorID", "ReturnValue"}};
      } else {
        return WBEM_E_INVALID_METHOD;
      }
      return S_OK;
    }
    return WBEM_E_INVALID_CLASS;
  }

  HRESULT ExecMethod(std::string_view ns, std::string_view path, std::string_view method,
                     const WmiProperties& inputs, WmiProperties* outputs) override {
    WmiObjectPath p;
    if (HRESULT hr = ParseObjectPath(path, &p)) return hr;
    WmiMethodSignature signature;
    // Rejects unknown namespaces, classes and methods, so below it the class name alone tells the
    // two classes apart.
    if (HRESULT hr = GetMethod(ns, p.class_name, method, &signature)) return hr;
    // An input that the signature does not name fails the whole call before anything is done.
    for (const auto& [name, value] : inputs) {
      bool known = false;
      for (const std::string& in : signature.inputs) known = known || EqualFold(in, name);
      if (!known) return WBEM_E_INVALID_PARAMETER;
    }
    outputs->clear();
    if (SameClass(p.class_name, kShadowClass)) {
      if (!p.key.empty()) return WBEM_E_INVALID_PARAMETER;  // Create is static
      std::string id;
      // A failed Create still returns S_OK as its HRESULT. The client has to read ReturnValue, and
      // ShadowID is present only when that is 0.
      std::uint32_t code = CreateShadow(inputs, &id);
      if (code == 0) outputs->emplace_back("ShadowID", WmiValue::Text(id));
      outputs->emplace_back("ReturnValue", WmiValue::Uint32(code));
      return S_OK;
    }
    if (p.key.empty()) return WBEM_E_INVALID_PARAMETER;  // instance methods only
    WmiProperties volume;
    // Reads the boot sector again for each call, so the answer reflects the volume as it is now.
    // The key was checked above, so this yields an instance and not the class object, and
    // ProtectionStatus is certain to be there for the next line.
    if (HRESULT hr = GetObject(ns, path, &volume)) return hr;
    bool fve = FindProperty(volume, "ProtectionStatus")->number == 1;
    std::string m = AsciiLower(method);
    if (m == "getprotectionstatus") {
      outputs->emplace_back("ProtectionStatus", WmiValue::Uint32(fve ? 1 : 0));
    } else if (m == "getconversionstatus") {
      // All figures follow from the boot sector signature alone: 1 and 100 percent when it is
      // present, 0 and 0 percent when it is not.
      outputs->emplace_back("ConversionStatus", WmiValue::Uint32(fve ? 1 : 0));
      outputs->emplace_back("EncryptionPercentage", WmiValue::Uint32(fve ? 100 : 0));
      outputs->emplace_back("EncryptionFlags", WmiValue::Uint32(0));
      outputs->emplace_back("WipingStatus", WmiValue::Uint32(0));
      outputs->emplace_back("WipingPercentage", WmiValue::Uint32(0));
    } else if (m == "getlockstatus") {
      outputs->emplace_back("LockStatus", WmiValue::Uint32(fve ? 1 : 0));
    } else {
      // The boot sector does not tell which protectors a volume has.
      outputs->emplace_back("VolumeKeyProtectorID", WmiValue::Texts({}));
    }
    outputs->emplace_back("ReturnValue", WmiValue::Uint32(0));
    return S_OK;
  }

  HRESULT ExecQuery(std::string_view ns, std::string_view language, std::string_view query,
                    std::vector<WmiProperties>* out) override {
    // Checked before parsing, so a wrong language is reported as such even if the query text is
    // malformed too.
    if (AsciiLower(language) != "wql") return WBEM_E_INVALID_QUERY_TYPE;
    WqlQuery q;
    if (HRESULT hr = ParseWql(query, &q)) return hr;
    std::string n = Namespace(ns);
    std::vector<WmiProperties> rows;
    if (n == kCimv2 && SameClass(q.class_name, kShadowClass)) {
      std::lock_guard lock(mu_);
      for (const Shadow& s : ListShadows()) {
        rows.push_back(ShadowProperties(s, machine_->computer_name));
      }
    } else if (n == kEncryption && SameClass(q.class_name, kVolumeClass)) {
      for (const DriveLetter& l : machine_->letters) {
        WmiProperties props;
        // A letter whose volume cannot be resolved or read is left out, so one bad drive does not
        // fail the query for the others. GetObject on that letter returns the error instead.
        if (VolumeObject(l, &props) == S_OK) rows.push_back(std::move(props));
      }
    } else {
      return WBEM_E_INVALID_CLASS;
    }
    out->clear();
    for (WmiProperties& row : rows) {
      if (!q.where_name.empty()) {
        const WmiValue* v = FindProperty(row, q.where_name);
        // Rows of one class carry the same properties, so a name missing from a row is an error in
        // the query and not a non-match.
        if (!v) return WBEM_E_INVALID_QUERY;
        // Strings are compared without regard to case, numbers by their decimal text: a
        // ProtectionStatus of 1 matches "1" but not "01".
        bool match = v->vt == VT_BSTR ? EqualFold(v->text, q.where_value)
                                      : std::to_string(v->number) == q.where_value;
        if (!match) continue;
      }
      // An empty property list selects the whole row.
      if (q.properties.empty()) {
        out->push_back(std::move(row));
        continue;
      }
      WmiProperties selected;
      // Kept even when the query does not ask for it, because Object::GetMethod finds the class of
      // a row through this property.
      selected.emplace_back("__CLASS", *FindProperty(row, "__CLASS"));
      for (const std::string& name : q.properties) {
        const WmiValue* v = FindProperty(row, name);
        if (!v) return WBEM_E_INVALID_QUERY;
        selected.emplace_back(name, *v);
      }
      out->push_back(std::move(selected));
    }
    return S_OK;
  }

  HRESULT DeleteInstance(std::string_view ns, std::string_view path) override {
    WmiObjectPath p;
    if (HRESULT hr = ParseObjectPath(path, &p)) return hr;
    std::string n = Namespace(ns);
    // The class exists but its instances cannot be deleted, which is told apart from an unknown
    // class.
    if (n == kEncryption && SameClass(p.class_name, kVolumeClass)) return WBEM_E_NOT_SUPPORTED;
    if (n != kCimv2 || !SameClass(p.class_name, kShadowClass)) return WBEM_E_INVALID_CLASS;
    if (p.key.empty() || AsciiLower(p.key) != "id") return WBEM_E_INVALID_OBJECT_PATH;
    std::lock_guard lock(mu_);
    for (const Shadow& s : ListShadows()) {
      if (!EqualFold(s.id, p.value)) continue;
      std::string base = machine_->shadow_folder + "/" + s.name;
      // The record goes first, because from then on the copy is no longer listed and cannot be
      // found half deleted. If this step fails, nothing else has been touched and the copy stays
      // usable.
      if (::unlink((base + std::string(kMetaSuffix)).c_str()) != 0) {
        return errno == EACCES || errno == EPERM ? WBEM_E_ACCESS_DENIED : WBEM_E_FAILED;
      }
      // The owner record is removed last, so the name stays reserved until the files behind it are
      // gone.
      shadow_internal::DropInPlace(base);
      ::unlink(base.c_str());
      ::unlink((base + std::string(kOwnerSuffix)).c_str());
      return S_OK;
    }
    return WBEM_E_NOT_FOUND;
  }

 private:
  // An object with nothing but __CLASS, which is all that Object::GetMethod needs to look up
  // signatures.
  static HRESULT ClassObject(std::string_view name, WmiProperties* out) {
    out->clear();
    out->emplace_back("__CLASS", WmiValue::Text(std::string(name)));
    return S_OK;
  }

  HRESULT VolumeObject(const DriveLetter& letter, WmiProperties* out) {
    auto volume = wmi_internal::ResolveVolume(*machine_, letter);
    if (!volume) return ObjectErrorOf(volume.error());
    auto sector = wmi_internal::ReadBootSector(*volume);
    if (!sector) return ObjectErrorOf(sector.error());
    // Compares bytes 3 to 10 of the sector, so at least 11 bytes must have been read.
    bool fve = AsString(ByteView(*sector).subspan(3, kFveSignature.size())) == kFveSignature;
    std::string drive = std::string(1, letter.letter) + ":";
    out->clear();
    out->emplace_back("__CLASS", WmiValue::Text(std::string(kVolumeClass)));
    // DeviceID carries the trailing backslash and DriveLetter does not, for example "C:\" and
    // "C:".
    out->emplace_back("DeviceID", WmiValue::Text(drive + "\\"));
    out->emplace_back("DriveLetter", WmiValue::Text(drive));
    out->emplace_back("ProtectionStatus", WmiValue::Uint32(fve ? 1 : 0));
    return S_OK;
  }

  // The shadow folder, made private to this user when missing. A folder that others
  // could reach (or a link in its place) is refused.
  Result<> PrepareFolder() {
    const std::string& folder = machine_->shadow_folder;
    // Creating the folder with 0700 is not enough, since a folder that already exists keeps its
    // own owner and mode. That is why both are checked afterwards.
    KV_TRY(MakeDirs(folder, 0700));
    struct stat st;
    // lstat does not follow a link, so a link to a directory fails the S_ISDIR test below.
    if (::lstat(folder.c_str(), &st) != 0) return ErrorFromErrno(errno, "stat " + folder);
    // The mask covers all group and other bits: 0700 passes, while 0750 leaves 050 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return Win32Error(ERROR_ACCESS_DENIED, "shadow folder " + folder);
    }
    return {};
  }

  // The complete shadow copies in the folder. Caller holds mu_.
  std::vector<Shadow> ListShadows() {
    std::vector<Shadow> out;
    DIR* dir = ::opendir(machine_->shadow_folder.c_str());
    // A folder that is missing or cannot be opened counts as holding no copies.
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      // Only .meta files are considered, so data files, owner records and .tmp files are passed
      // over.
      if (!name.starts_with(kShadowName) || !name.ends_with(kMetaSuffix)) continue;
      Shadow s;
      s.name = std::string(name.substr(0, name.size() - kMetaSuffix.size()));
      auto text = ReadWholeFile(machine_->shadow_folder + "/" + std::string(name));
      // Another process may delete a record between readdir and this read, so an unreadable one is
      // skipped and does not end the listing.
      if (!text) continue;
      std::string_view rest = AsString(*text);
      while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        // Without a newline `nl` is npos and substr takes the whole rest, so an unterminated last
        // line is still read.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::size_t tab = line.find('\t');
        // Lines without a tab are skipped, and keys not tested below, such as Method, are ignored.
        if (tab == std::string_view::npos) continue;
        std::string_view key = line.substr(0, tab), value = line.substr(tab + 1);
        if (key == "ID") s.id = value;
        if (key == "VolumeName") s.volume = value;
        if (key == "InstallDate") s.install_date = value;
      }
      // A record without an ID is dropped, since lookup and deletion find a copy by its ID.
      if (!s.id.empty()) out.push_back(std::move(s));
    }
    ::closedir(dir);
    return out;
  }

  // Returns the ReturnValue of Create, with 0 for success; `*id` is set only in that case. The
  // checks that need no file access come first, and the shadow folder is not touched until the
  // volume is known to be usable.
  std::uint32_t CreateShadow(const WmiProperties& inputs, std::string* id) {
    const WmiValue* volume_input = FindProperty(inputs, "Volume");
    if (!volume_input || volume_input->vt != VT_BSTR) return kCreateInvalidArgument;
    const WmiValue* context = FindProperty(inputs, "Context");
    // Context may be left out, but when given it must be the string "ClientAccessible", in any
    // case.
    if (context && (context->vt != VT_BSTR || !EqualFold(context->text, "ClientAccessible"))) {
      return kCreateUnsupportedContext;
    }
    char letter = LetterOf(volume_input->text);
    if (!letter) return kCreateInvalidArgument;
    const DriveLetter* entry = machine_->FindLetter(letter);
    if (!entry) return kCreateVolumeNotFound;
    auto volume = wmi_internal::ResolveVolume(*machine_, *entry);
    if (!volume) return CreateCodeOf(volume.error());
    // A volume that is being written has no point-in-time copy here.
    auto live = wmi_internal::MountedReadWrite(volume->path);
    if (!live) return CreateCodeOf(live.error());
    if (*live) return kCreateVolumeNotSupported;
    if (!PrepareFolder()) return kCreateAccessDenied;
    // Runs before the counting below, so copies left by processes that are gone neither use up the
    // limit nor push the numbers higher.
    shadow_internal::RemoveAbandoned(machine_->shadow_folder);
    auto uuid = NewUuidString();
    if (!uuid) return kCreateProviderFailure;
    Shadow shadow;
    shadow.id = "{" + ToUpper(*uuid) + "}";
    shadow.volume = std::string(1, letter) + ":\\";
    shadow.install_date = CimNow();

    std::size_t on_volume = 0, highest = 0;
    {
      std::lock_guard lock(mu_);
      for (const Shadow& s : ListShadows()) {
        if (s.volume == shadow.volume) ++on_volume;
        // In range because ListShadows returns only names that begin with kShadowName.
        std::string_view digits = std::string_view(s.name).substr(kShadowName.size());
        std::size_t number = 0;
        // Stops at the first character that is not a digit and leaves `number` at 0 when there is
        // none, so an odd name does not disturb the maximum.
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
        highest = std::max(highest, number);
      }
    }
    if (on_volume >= kMaxShadowsPerVolume) return kCreateMaximumReached;
    // Each copy's name is reserved by the exclusive creation of its owner record,
    // which lets a later Create (or the service's start) remove the copies of a
    // process that is gone. The copy runs without the lock, and it is listed only
    // once its record exists.
    const std::string& folder = machine_->shadow_folder;
    std::string owner;
    // If the highest listed number is 7, the search starts at 8 and goes on to 9 when 8 is taken.
    // Copies still being made have no .meta record and are missing from `highest`; their owner
    // records are what makes the loop skip them.
    for (std::size_t n = highest + 1;; ++n) {
      shadow.name = std::string(kShadowName) + std::to_string(n);
      owner = folder + "/" + shadow.name + std::string(kOwnerSuffix);
      // The record is written whole under a private name first and then linked
      // into place, so that no owner record is ever seen empty: a run killed at
      // any point leaves either no record or a complete one.
      auto reserved = shadow_internal::ReserveOwner(folder, owner);
      if (!reserved) return kCreateProviderFailure;
      if (*reserved == shadow_internal::Reservation::kTaken) continue;  // another process's
      if (*reserved == shadow_internal::Reservation::kNoSpace) return kCreateInsufficientStorage;
      struct stat st;
      // lstat failing means the name is free. It looks at the name itself, so a link whose target
      // has disappeared still counts as occupied.
      if (::lstat((folder + "/" + shadow.name).c_str(), &st) != 0) break;
      // A copy of an older kind under that name: leave the name.
      ::unlink(owner.c_str());
    }
    std::string base = folder + "/" + shadow.name;
    auto method = MakeCopy(*volume, base);
    if (!method) {
      ::unlink(owner.c_str());
      return CreateCodeOf(method.error());
    }
    // The first three keys must stay in step with the ones ListShadows looks for.
    std::string meta = "ID\t" + shadow.id + "\nVolumeName\t" + shadow.volume + "\nInstallDate\t" +
                       shadow.install_date + "\nMethod\t" + std::string(*method) + "\n";
    // The record is renamed into place whole. It is not flushed: a shadow copy does
    // not outlive the process that made it (after a crash its owner record is swept),
    // so nothing needs it on disk, and a flush waits for the file system's journal.
    std::string temp = base + ".tmp";
    // The .tmp ending keeps a half-written record out of ListShadows until the rename gives it its
    // final name.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, so a truncated record is never renamed into place.
    bool ok = fd >= 0 && ::write(fd, meta.data(), meta.size()) == static_cast<ssize_t>(meta.size());
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(temp.c_str(), (base + std::string(kMetaSuffix)).c_str()) == 0;
    if (!ok) {
      std::uint32_t code = errno == ENOSPC ? kCreateInsufficientStorage : kCreateProviderFailure;
      ::unlink(temp.c_str());
      // Same order as in DeleteInstance: the data goes first and the owner record last, so the
      // name is not free while its files remain.
      shadow_internal::DropInPlace(base);
      ::unlink(base.c_str());
      ::unlink(owner.c_str());
      return code;
    }
    *id = shadow.id;
    return 0;
  }

  // Makes `target` the point-in-time view of `volume`: the block device itself
  // (through a link), the image read in place under a read lease (an empty file
  // holds the name), a reflink, or a copy as the last resort. Returns the method.
  static Result<std::string_view> MakeCopy(const wmi_internal::VolumeSource& volume,
                                           const std::string& target) {
    // A block device goes straight to CopyVolume. An image file is first tried in place, and
    // CopyVolume takes over when TakeInPlace declines.
    if (!volume.block_device) {
      KV_ASSIGN_OR_RETURN(const std::uint64_t length, wmi_internal::VolumeLength(volume));
      if (shadow_internal::TakeInPlace(target, volume.path, volume.offset, length)) {
        // O_EXCL makes the creation fail if anything already has this name, so an existing file is
        // never taken for the placeholder.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
          ::close(fd);
          return wmi_internal::kMethodInPlace;
        }
        // The error is built from errno before DropInPlace runs, since that call could change
        // errno.
        Error err = ErrorFromErrno(errno, "create snapshot " + target);
        shadow_internal::DropInPlace(target);
        return err;
      }
    }
    return wmi_internal::CopyVolume(volume, target);
  }

  // Borrowed, not owned. It is null only when the description could not be loaded, and then
  // Connect refuses every namespace.
  const MachineDescription* machine_;
  // Serialises listing and deleting in the shadow folder within the process;
  // between processes (and for the copies themselves) exclusive creation of each
  // copy's name keeps them apart.
  std::mutex mu_;
};

}  // namespace

// The provider keeps the address of `machine` and not a copy, so objects obtained through the
// returned Com depend on it as well.
std::unique_ptr<Com> NewLocalCom(const MachineDescription& machine) {
  return NewComRuntime(std::make_shared<LinuxProvider>(&machine));
}

Com& LocalCom() {
  // Built once, on the first call, and the language makes concurrent first calls wait for it. The
  // pointer is released and never deleted, so COM objects that outlive main, for example in static
  // destructors, still find their runtime.
  static Com* com = [] {
    auto machine = CurrentMachine();
    const MachineDescription* m = machine ? *machine : nullptr;
    return NewComRuntime(std::make_shared<LinuxProvider>(m)).release();
  }();
  return *com;
}

}  // namespace kv::platform
