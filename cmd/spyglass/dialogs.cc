/*
 * Builds the records and UTF-16 buffers for the native dialogs and turns what they give back into
 * UTF-8 paths. Text goes out through utf16Ptr and utf16Z and returns through UpToZero and
 * FromUtf16. The pickers report a cancelled and a failed dialog alike, as a default PickResult.
 * The records hold views of local strings and buffers, which must therefore live until the dialog
 * call has returned.
 */
#include "cmd/spyglass/dialogs.h"

#include <algorithm>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/version/version.h"
#include "internal/winpath/path.h"

namespace kv::spyglass {
namespace {

constexpr char kFallbackName[] = "restored.bin";

std::u16string_view UpToZero(std::span<const char16_t> buf) {
  std::u16string_view s(buf.data(), buf.size());
  // Without a zero, find gives npos and min turns that into the whole buffer.
  return s.substr(0, std::min(s.find(u'\0'), s.size()));
}

// The last element of a Windows path: trailing separators ignored, the volume name
// dropped; "." for an empty path and "\" for one of separators only.
std::string LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && winpath::IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(winpath::VolumeName(path).size());
  // For "D:\docs\a.txt\" the steps above leave "\docs\a.txt"; the last separator is at 5, so
  // "a.txt" remains.
  std::size_t i = path.find_last_of("\\/");
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  // "C:\" ends here: its separator is trimmed, then "C:" goes as the volume name.
  if (path.empty()) return "\\";
  return std::string(path);
}

}  // namespace

Result<wincred::Credential> NativeDialogs::promptViewCredentials(platform::WindowHandle owner,
                                                                 std::string_view path,
                                                                 std::string_view domain,
                                                                 std::string_view user) {
  std::string repository(TrimSpace(path));
  std::string message = repository.empty()
                            ? "保存先へ接続するWindows資格情報を入力してください。"
                            : "保存先 " + repository + " へ接続する資格情報を入力してください。";
  if (owner != 0) dialogs_.SetForegroundWindow(owner);
  std::string caption = version::Header("Spyglass") + ": SMB 接続";
  // The target name comes from the trimmed path, so blanks around the input do not change it.
  return prompter_.Prompt(owner, caption, message, wincred::TargetName(repository), domain, user,
                          0);
}

platform::WindowHandle NativeDialogs::nativeDialogOwner() { return dialogs_.GetForegroundWindow(); }

PickResult NativeDialogs::pickSavePath(platform::WindowHandle owner, std::string_view suggested,
                                       bool folder) {
  return folder ? browseFolder(owner) : saveFile(owner, suggested);
}

PickResult NativeDialogs::saveFile(platform::WindowHandle owner, std::string_view suggested) {
  std::string name = LastElement(winpath::FromSlash(suggested));
  // A NUL has to be caught here, because utf16Ptr would turn such a name into an empty proposal.
  if (name.empty() || name == "." || name == "\\" || name.find('\0') != std::string::npos) {
    name = kFallbackName;
  }
  // Used both ways: it holds the proposed name on entry and the chosen path on return.
  std::vector<char16_t> file(platform::MAX_PATH, u'\0');
  std::u16string wide = utf16Ptr(name);
  wide.pop_back();  // the terminating zero; the buffer supplies its own
  // Leaves at least one zero unit at the end of the buffer.
  std::size_t n = std::min(wide.size(), platform::MAX_PATH - 1);
  // A cut between the halves of a surrogate pair would leave a lone high half. If unit 258 is
  // 0xD83D and its partner is 259, n drops from 259 to 258.
  if (n < wide.size() && n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] < 0xDC00) --n;
  std::copy_n(wide.begin(), n, file.begin());

  const std::u16string filter = utf16Z({"すべてのファイル (*.*)", "*.*"});
  const std::u16string title = utf16Ptr(version::Header("Spyglass") + " 名前を付けて保存");

  platform::OpenFileName ofn;
  ofn.struct_size = sizeof(platform::OpenFileName);
  ofn.owner = owner;
  ofn.filter = filter;
  ofn.file = file;
  ofn.max_file = static_cast<std::uint32_t>(file.size());
  // The view leaves out the terminating zero, which still follows it in memory.
  ofn.title = std::u16string_view(title).substr(0, title.size() - 1);
  ofn.flags = platform::OFN_OVERWRITEPROMPT | platform::OFN_HIDEREADONLY |
              platform::OFN_PATHMUSTEXIST | platform::OFN_EXPLORER;
  if (!dialogs_.GetSaveFileName(ofn)) return {};
  return {FromUtf16(UpToZero(file)), true};
}

PickResult NativeDialogs::browseFolder(platform::WindowHandle owner) {
  const std::u16string title =
      utf16Ptr(version::Header("Spyglass") + " 名前を付けて保存（フォルダーの選択）");
  platform::BrowseInfo info;
  info.owner = owner;
  info.root = 0;
  info.display_name = 0;
  info.title = std::u16string_view(title).substr(0, title.size() - 1);
  info.flags =
      platform::BIF_RETURNONLYFSDIRS | platform::BIF_EDITBOX | platform::BIF_NEWDIALOGSTYLE;
  info.callback = 0;
  info.param = 0;
  // The item list is released (CoTaskMemFree) when `item` goes out of scope.
  std::unique_ptr<platform::ItemIdList> item = dialogs_.SHBrowseForFolder(info);
  if (!item) return {};
  std::vector<char16_t> path(platform::MAX_PATH, u'\0');
  // An item that has no file system path fails here and counts as not chosen.
  if (!dialogs_.SHGetPathFromIDList(*item, path)) return {};
  return {FromUtf16(UpToZero(path)), true};
}

NativeDialogs& DefaultNativeDialogs() {
  // Initialised once even when first calls race, and never deleted, so it stays usable while the
  // process shuts down.
  static NativeDialogs* dialogs = new NativeDialogs(platform::LocalDialogs());
  return *dialogs;
}

std::u16string utf16Ptr(std::string_view text) {
  std::u16string out;
  // A zero-terminated reader would stop at the NUL and show a cut text, so the whole text is
  // dropped instead.
  if (text.find('\0') == std::string_view::npos) {
    out = ToUtf16(ToValidUtf8(text)).value_or(std::u16string());
  }
  out.push_back(u'\0');
  return out;
}

std::u16string utf16Z(std::initializer_list<std::string_view> parts) {
  std::u16string out;
  for (std::string_view part : parts) out += utf16Ptr(part);
  // {"a", "b"} gives a 0 b 0 and gets another zero; {"a", ""} already ends in two. The size test
  // covers lists too short to look back in: {""} becomes two zeros and an empty list one.
  if (out.size() < 2 || out[out.size() - 2] != u'\0') out.push_back(u'\0');
  return out;
}

}  // namespace kv::spyglass
