#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kv::platform {

// `text` with every native path under `native_root` written as the Windows path the
// user configured: `native_root` itself becomes `windows_root`, and the rest of such
// a path (up to a blank, a colon, a quote, a comma or a bracket) follows it with "\"
// for "/". "open /mnt/pc/share/repo/encryption/repository-key.json: The file exists"
// with /mnt/pc/share/repo for \\nas\share\repo reads "open
// \\nas\share\repo\encryption\repository-key.json: The file exists". An empty
// `native_root` leaves the text as it is.
std::string WindowsFormText(std::string_view text, std::string_view native_root,
                            std::string_view windows_root);

// `err` with its text in Windows form (WindowsFormText), kept as the cause so that
// its kind is still found.
Error WindowsFormError(const Error& err, std::string_view native_root,
                       std::string_view windows_root);

}  // namespace kv::platform
