#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/ui/dialogs.h"

namespace kv::platform::testing {

// What one CredUIPromptForCredentialsW call was given.
struct CredUICall {
  std::uint32_t info_size = 0;
  WindowHandle owner = 0;
  std::u16string message;
  std::u16string caption;
  std::uintptr_t banner = 0;
  std::u16string target;
  std::uint32_t auth_error = 0;
  std::u16string user;         // the user buffer up to its first zero unit
  std::size_t user_units = 0;  // the buffer sizes
  std::size_t password_units = 0;
  bool password_zeroed = false;  // the password buffer was all zeros on the way in
  bool save_given = false;
  std::uint32_t flags = 0;
};

// What one GetSaveFileNameW call was given.
struct SaveCall {
  OpenFileName ofn;       // views and spans point into the caller's memory
  std::u16string filter;  // copies of the texts
  std::u16string title;
  std::u16string file;  // the file buffer up to its first zero unit
  std::size_t file_units = 0;
  bool file_tail_zeroed = false;  // every unit after the proposed name was zero
};

// What one SHBrowseForFolderW call was given.
struct FolderCall {
  BrowseInfo info;       // its title view points into the caller's memory
  std::u16string title;  // a copy of the title
};

// A scripted dialog layer: each dialog answers what the test set and records what
// it was given. Thread-safe.
class FakeDialogs : public Dialogs {
 public:
  // Binding fails with this error when set.
  void FailBinding(Error err);
  // The credential prompt's next answer: the result code and, for 0, the texts
  // written into the two buffers (cut to fit, always zero-terminated).
  void AnswerPrompt(std::uint32_t result, std::u16string user = {}, std::u16string password = {});
  // The save dialog's next answer: the chosen path, or nullopt for cancelled.
  void AnswerSave(std::optional<std::u16string> path);
  // The folder browser's next answer: nullopt for cancelled; `path_ok` false makes
  // SHGetPathFromIDList fail for the item.
  void AnswerFolder(std::optional<std::u16string> path, bool path_ok = true);
  void SetForeground(WindowHandle window);

  std::vector<CredUICall> prompt_calls() const;
  std::vector<SaveCall> save_calls() const;
  std::vector<FolderCall> folder_calls() const;
  std::vector<WindowHandle> set_foreground_calls() const;
  int bind_count() const;
  int freed_items() const;

  Result<std::shared_ptr<CredUIPromptProc>> BindCredUIPromptForCredentials() override;
  bool GetSaveFileName(OpenFileName& ofn) override;
  std::unique_ptr<ItemIdList> SHBrowseForFolder(const BrowseInfo& info) override;
  bool SHGetPathFromIDList(const ItemIdList& item, std::span<char16_t> path) override;
  int MessageBox(WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                 std::uint32_t type) override;
  WindowHandle GetForegroundWindow() override;
  bool SetForegroundWindow(WindowHandle window) override;

 private:
  class Proc;
  class Item;
  std::uint32_t CallPrompt(const CredUIInfo* info, std::u16string_view target,
                           std::uint32_t auth_error, std::span<char16_t> user,
                           std::span<char16_t> password, std::int32_t* save, std::uint32_t flags);

  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  std::optional<Error> bind_error_;
  int bind_count_ = 0;
  std::uint32_t prompt_result_ = ERROR_CANCELLED;
  std::u16string prompt_user_;
  std::u16string prompt_password_;
  std::optional<std::u16string> save_answer_;
  std::optional<std::u16string> folder_answer_;
  bool folder_path_ok_ = true;
  WindowHandle foreground_ = 0;
  std::vector<CredUICall> prompt_calls_;
  std::vector<SaveCall> save_calls_;
  std::vector<FolderCall> folder_calls_;
  std::vector<WindowHandle> set_foreground_calls_;
  std::shared_ptr<int> freed_items_ = std::make_shared<int>(0);
};

}  // namespace kv::platform::testing
