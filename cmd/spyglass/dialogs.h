#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/ui/dialogs.h"
#include "internal/wincred/wincred.h"

namespace kv::spyglass {

// The result of a picker: the Windows path and whether one was chosen. A picker
// that the user cancels or that fails gives not chosen and an empty path.
struct PickResult {
  std::string path;
  bool chosen = false;
  bool operator==(const PickResult&) const = default;
};

// The native dialogs that the UI host shows on behalf of the page: the credential
// prompt for an SMB repository and the two pickers of a restore destination. Each
// call builds its own records and buffers and blocks until the user closes its
// dialog, so concurrent requests may show dialogs at once. Thread-safe.
class NativeDialogs {
 public:
  explicit NativeDialogs(platform::Dialogs& dialogs) : dialogs_(dialogs), prompter_(dialogs) {}

  // Asks for the credentials of the repository at `path` in front of `owner` (0:
  // none), which is first brought to the foreground, with the user field filled
  // from `domain` and `user`. The cancel sentinel errCredentialPromptCanceled and
  // every other failure of the prompt come back unchanged.
  Result<wincred::Credential> promptViewCredentials(platform::WindowHandle owner,
                                                    std::string_view path, std::string_view domain,
                                                    std::string_view user);

  // The window in the foreground now (the browser window showing the page), or 0.
  platform::WindowHandle nativeDialogOwner();

  // The folder browser when `folder` is set, else the save dialog proposing
  // `suggested`.
  PickResult pickSavePath(platform::WindowHandle owner, std::string_view suggested, bool folder);

  // The save dialog, proposing the last element of `suggested` ("restored.bin" when
  // that is empty, "." or "\", or holds a NUL character; cut to 259 units).
  PickResult saveFile(platform::WindowHandle owner, std::string_view suggested);

  // The folder browser.
  PickResult browseFolder(platform::WindowHandle owner);

 private:
  platform::Dialogs& dialogs_;
  wincred::Prompter prompter_;
};

// The process-wide dialogs over LocalDialogs().
NativeDialogs& DefaultNativeDialogs();

// `text` as zero-terminated UTF-16; a text that holds a NUL character becomes the
// empty text (a lone zero unit). Invalid UTF-8 becomes U+FFFD.
std::u16string utf16Ptr(std::string_view text);

// The parts as one UTF-16 list, each part followed by a zero unit, ended by one more
// zero unit (a list that already ends with an empty part gets none): the form of a
// filter list. A part that holds a NUL character counts as empty.
std::u16string utf16Z(std::initializer_list<std::string_view> parts);

}  // namespace kv::spyglass
