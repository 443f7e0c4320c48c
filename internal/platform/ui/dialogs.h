#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {

// A top-level window (HWND); 0 is none. On Linux the X11 window ID.
using WindowHandle = std::uintptr_t;

// Flags of CredUIPromptForCredentialsW.
inline constexpr std::uint32_t CREDUI_FLAGS_INCORRECT_PASSWORD = 0x1;
inline constexpr std::uint32_t CREDUI_FLAGS_DO_NOT_PERSIST = 0x2;
inline constexpr std::uint32_t CREDUI_FLAGS_EXCLUDE_CERTIFICATES = 0x8;
inline constexpr std::uint32_t CREDUI_FLAGS_ALWAYS_SHOW_UI = 0x80;
inline constexpr std::uint32_t CREDUI_FLAGS_GENERIC_CREDENTIALS = 0x40000;

// Flags of GetSaveFileNameW.
inline constexpr std::uint32_t OFN_OVERWRITEPROMPT = 0x2;
inline constexpr std::uint32_t OFN_HIDEREADONLY = 0x4;
inline constexpr std::uint32_t OFN_PATHMUSTEXIST = 0x800;
inline constexpr std::uint32_t OFN_EXPLORER = 0x80000;

// Flags of SHBrowseForFolderW.
inline constexpr std::uint32_t BIF_RETURNONLYFSDIRS = 0x1;
inline constexpr std::uint32_t BIF_EDITBOX = 0x10;
inline constexpr std::uint32_t BIF_NEWDIALOGSTYLE = 0x40;

// The longest path the pickers return, terminating zero included.
inline constexpr std::size_t MAX_PATH = 260;

// Types and results of MessageBoxW.
inline constexpr std::uint32_t MB_OK = 0x0;
inline constexpr std::uint32_t MB_OKCANCEL = 0x1;
inline constexpr std::uint32_t MB_YESNO = 0x4;
inline constexpr std::uint32_t MB_ICONERROR = 0x10;
inline constexpr std::uint32_t MB_ICONQUESTION = 0x20;
inline constexpr std::uint32_t MB_ICONWARNING = 0x30;
inline constexpr std::uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// CREDUI_INFOW, fields in their Windows order.
struct CredUIInfo {
  std::uint32_t size = 0;
  WindowHandle owner = 0;
  std::u16string_view message;
  std::u16string_view caption;
  std::uintptr_t banner = 0;  // HBITMAP
};

// OPENFILENAMEW, the fields a save dialog reads and writes. `filter` is the Windows
// filter list: pairs of zero-terminated texts (display name, patterns separated by
// ";"), ended by one more zero unit. `file` holds the proposed name on the way in
// and the chosen path, zero-terminated, on the way out; `max_file` is its length
// in units. Pointer-like fields are modelled as numbers so that a caller can show
// that they stay zero.
struct OpenFileName {
  std::uint32_t struct_size = 0;
  WindowHandle owner = 0;
  std::uintptr_t instance = 0;
  std::u16string_view filter;
  std::uintptr_t custom_filter = 0;
  std::uint32_t max_cust_filter = 0;
  std::uint32_t filter_index = 0;
  std::span<char16_t> file;
  std::uint32_t max_file = 0;
  std::uintptr_t file_title = 0;
  std::uint32_t max_file_title = 0;
  std::u16string_view initial_dir;
  std::u16string_view title;
  std::uint32_t flags = 0;
  std::u16string_view def_ext;
  std::uintptr_t hook = 0;
  std::uintptr_t template_name = 0;
};

// BROWSEINFOW.
struct BrowseInfo {
  WindowHandle owner = 0;
  std::uintptr_t root = 0;          // PCIDLIST_ABSOLUTE; 0 is the desktop
  std::uintptr_t display_name = 0;  // buffer for the item's display name, or 0
  std::u16string_view title;
  std::uint32_t flags = 0;
  std::uintptr_t callback = 0;
  std::uintptr_t param = 0;
};

// An item list that SHBrowseForFolderW returned. Its owner frees it with
// CoTaskMemFree (destruction).
class ItemIdList {
 public:
  virtual ~ItemIdList() = default;
};

// The bound CredUIPromptForCredentialsW procedure. Thread-safe; each call shows
// its own dialog and blocks until the user closes it.
class CredUIPromptProc {
 public:
  virtual ~CredUIPromptProc() = default;

  // Shows the prompt described by `info` for `target`. `user` holds the proposed user
  // name on the way in (zero-terminated) and the entered one on the way out; the
  // entered password is written into `password`, zero-terminated; both spans are
  // the buffers with their sizes in units. Returns 0 (ERROR_SUCCESS),
  // ERROR_CANCELLED when the user dismissed it, or another Windows code. `save`
  // receives the state of the save check box. The password never leaves the given
  // buffer and a scratch area that is zeroed before the call returns.
  virtual std::uint32_t Call(const CredUIInfo* info, std::u16string_view target,
                             std::uint32_t auth_error, std::span<char16_t> user,
                             std::span<char16_t> password, std::int32_t* save,
                             std::uint32_t flags) = 0;
};

// The dialog facilities of the system: the credential prompt, the save dialog, the
// folder browser, message boxes and the foreground window. Consumers take a
// Dialogs& and default to LocalDialogs(). Thread-safe: nothing is shared between
// two dialogs.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // LoadLibraryExW of credui.dll from the system folder and GetProcAddress of
  // CredUIPromptForCredentialsW: the bound procedure, or ERROR_MOD_NOT_FOUND /
  // ERROR_PROC_NOT_FOUND.
  virtual Result<std::shared_ptr<CredUIPromptProc>> BindCredUIPromptForCredentials() = 0;

  // GetSaveFileNameW: true when the user chose a path, which is then in
  // `ofn.file`; false when the user cancelled or the dialog failed.
  virtual bool GetSaveFileName(OpenFileName& ofn) = 0;

  // SHBrowseForFolderW: the chosen item, or null when the user cancelled (or the
  // browser failed).
  virtual std::unique_ptr<ItemIdList> SHBrowseForFolder(const BrowseInfo& info) = 0;

  // SHGetPathFromIDListW: writes the Windows path of `item`, zero-terminated, into
  // `path` (MAX_PATH units); false when the item has no file-system path or it does
  // not fit.
  virtual bool SHGetPathFromIDList(const ItemIdList& item, std::span<char16_t> path) = 0;

  // MessageBoxW: IDOK, IDCANCEL, IDYES or IDNO; 0 when the box cannot be shown.
  virtual int MessageBox(WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                         std::uint32_t type) = 0;

  // GetForegroundWindow: 0 when there is none.
  virtual WindowHandle GetForegroundWindow() = 0;

  // SetForegroundWindow: whether the window was brought to the front.
  virtual bool SetForegroundWindow(WindowHandle window) = 0;
};

// The programs the Linux stand-in shows its dialogs with: a program name is looked up
// on PATH, a name with "/" is used as it stands.
struct DialogPrograms {
  // File pickers, message boxes and the credential prompt without a proposed user.
  std::string zenity = "zenity";
  // The credential prompt with a proposed user name (a prefilled form field).
  std::string yad = "yad";
};

// The environment variables that override the programs of LocalDialogs().
inline constexpr char kZenityEnv[] = "KELVORA_DIALOG_ZENITY";
inline constexpr char kYadEnv[] = "KELVORA_DIALOG_YAD";

// The process-wide Linux stand-in: the programs of DialogPrograms (overridden by
// KELVORA_DIALOG_ZENITY and KELVORA_DIALOG_YAD when set and not empty) and Windows
// paths through CurrentMachine(). Each dialog is one child process started with
// posix_spawn and an argument vector (never a shell), standard input and error on
// the null device and its answer read from a pipe on its standard output; a
// password travels only through that pipe. Exit codes 1 (cancel) and 252 (window
// closed) mean the user cancelled; a program that cannot start, fails or answers
// something malformed is a failed dialog. Chosen native paths are turned into
// Windows paths through the drive table; one outside every drive is a failure.
Dialogs& LocalDialogs();

// A stand-in with `programs` and `machine`; the foreground window is read from the
// X display named by DISPLAY.
std::unique_ptr<Dialogs> NewLocalDialogs(DialogPrograms programs, MachineDescription machine);

}  // namespace kv::platform
