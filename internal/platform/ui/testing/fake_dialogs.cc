/*
 * Plays the dialog layer from answers a test sets beforehand, and records the arguments of the
 * prompt, save, folder and set-foreground calls. An answer is not used up by a call: it holds
 * until the test sets another. The credential prompt takes two steps, binding a Proc and then
 * calling it, which leads back to CallPrompt. The folder browser also takes two, since the Item it
 * returns carries the path that SHGetPathFromIDList later writes out. Answers and records share
 * one mutex.
 */
#include "internal/platform/ui/testing/fake_dialogs.h"

#include <algorithm>

namespace kv::platform::testing {
namespace {

// Without a zero unit, `find` gives npos and the whole buffer is returned.
std::u16string UpToZero(std::span<const char16_t> buf) {
  std::u16string s(buf.begin(), buf.end());
  return s.substr(0, std::min(s.find(u'\0'), s.size()));
}

// Writes `text` cut to fit and a zero unit into `buf`.
void Fill(std::span<char16_t> buf, const std::u16string& text) {
  if (buf.empty()) return;
  // One unit is kept for the zero: a buffer of 4 takes 3 units of a longer text. Clearing the
  // whole buffer first leaves nothing of the old content behind the new text.
  std::size_t n = std::min(text.size(), buf.size() - 1);
  std::fill(buf.begin(), buf.end(), u'\0');
  std::copy_n(text.begin(), n, buf.begin());
}

}  // namespace

// Holds a plain reference, so the FakeDialogs must outlive every shared pointer to the Proc it
// handed out.
class FakeDialogs::Proc final : public CredUIPromptProc {
 public:
  explicit Proc(FakeDialogs& owner) : owner_(owner) {}
  std::uint32_t Call(const CredUIInfo* info, std::u16string_view target, std::uint32_t auth_error,
                     std::span<char16_t> user, std::span<char16_t> password, std::int32_t* save,
                     std::uint32_t flags) override {
    return owner_.CallPrompt(info, target, auth_error, user, password, save, flags);
  }

 private:
  FakeDialogs& owner_;
};

// Carries the scripted path and adds one to the counter when destroyed, which lets a test check
// that items are released. The counter is shared, so it stays valid even if an item outlives the
// FakeDialogs.
class FakeDialogs::Item final : public ItemIdList {
 public:
  Item(std::u16string path, bool ok, std::shared_ptr<int> freed)
      : path_(std::move(path)), ok_(ok), freed_(std::move(freed)) {}
  ~Item() override { ++*freed_; }
  const std::u16string& path() const { return path_; }
  bool ok() const { return ok_; }

 private:
  std::u16string path_;
  bool ok_;
  std::shared_ptr<int> freed_;
};

void FakeDialogs::FailBinding(Error err) {
  std::lock_guard lock(mu_);
  bind_error_ = std::move(err);
}

void FakeDialogs::AnswerPrompt(std::uint32_t result, std::u16string user, std::u16string password) {
  // The code and both texts change under one lock, so a concurrent prompt cannot see a mix of two
  // answers.
  std::lock_guard lock(mu_);
  prompt_result_ = result;
  prompt_user_ = std::move(user);
  prompt_password_ = std::move(password);
}

void FakeDialogs::AnswerSave(std::optional<std::u16string> path) {
  std::lock_guard lock(mu_);
  save_answer_ = std::move(path);
}

void FakeDialogs::AnswerFolder(std::optional<std::u16string> path, bool path_ok) {
  std::lock_guard lock(mu_);
  folder_answer_ = std::move(path);
  folder_path_ok_ = path_ok;
}

void FakeDialogs::SetForeground(WindowHandle window) {
  std::lock_guard lock(mu_);
  foreground_ = window;
}

std::vector<CredUICall> FakeDialogs::prompt_calls() const {
  std::lock_guard lock(mu_);
  return prompt_calls_;
}
std::vector<SaveCall> FakeDialogs::save_calls() const {
  std::lock_guard lock(mu_);
  return save_calls_;
}
std::vector<FolderCall> FakeDialogs::folder_calls() const {
  std::lock_guard lock(mu_);
  return folder_calls_;
}
std::vector<WindowHandle> FakeDialogs::set_foreground_calls() const {
  std::lock_guard lock(mu_);
  return set_foreground_calls_;
}
int FakeDialogs::bind_count() const {
  std::lock_guard lock(mu_);
  return bind_count_;
}
int FakeDialogs::freed_items() const {
  std::lock_guard lock(mu_);
  return *freed_items_;
}

Result<std::shared_ptr<CredUIPromptProc>> FakeDialogs::BindCredUIPromptForCredentials() {
  std::lock_guard lock(mu_);
  // Counted before the error check, so failed attempts to bind are included.
  ++bind_count_;
  if (bind_error_) return *bind_error_;
  return std::shared_ptr<CredUIPromptProc>(std::make_shared<Proc>(*this));
}

std::uint32_t FakeDialogs::CallPrompt(const CredUIInfo* info, std::u16string_view target,
                                      std::uint32_t auth_error, std::span<char16_t> user,
                                      std::span<char16_t> password, std::int32_t* save,
                                      std::uint32_t flags) {
  std::lock_guard lock(mu_);
  CredUICall call;
  // A null `info` is accepted and leaves the recorded info fields at their defaults.
  if (info) {
    call.info_size = info->size;
    call.owner = info->owner;
    call.message = std::u16string(info->message);
    call.caption = std::u16string(info->caption);
    call.banner = info->banner;
  }
  call.target = std::u16string(target);
  call.auth_error = auth_error;
  call.user = UpToZero(user);
  call.user_units = user.size();
  call.password_units = password.size();
  // An empty password buffer also counts as zeroed.
  call.password_zeroed =
      std::all_of(password.begin(), password.end(), [](char16_t u) { return u == 0; });
  call.save_given = save != nullptr;
  call.flags = flags;
  // The record is complete before Fill overwrites the buffers, so it shows what the caller passed
  // in and not the answer.
  prompt_calls_.push_back(std::move(call));
  // For any other result the buffers and `save` are left untouched.
  if (prompt_result_ == ERROR_SUCCESS) {
    Fill(user, prompt_user_);
    Fill(password, prompt_password_);
    if (save) *save = 0;
  }
  return prompt_result_;
}

bool FakeDialogs::GetSaveFileName(OpenFileName& ofn) {
  std::lock_guard lock(mu_);
  SaveCall call;
  call.ofn = ofn;
  call.filter = std::u16string(ofn.filter);
  call.title = std::u16string(ofn.title);
  call.file = UpToZero(ofn.file);
  call.file_units = ofn.file.size();
  // The check starts at the first zero unit: with "a.txt" in a buffer of 8 it covers units 5 to 7.
  // If the buffer has no zero the range is empty and the result is true.
  call.file_tail_zeroed =
      std::all_of(ofn.file.begin() + static_cast<std::ptrdiff_t>(call.file.size()), ofn.file.end(),
                  [](char16_t u) { return u == 0; });
  save_calls_.push_back(std::move(call));
  // Cancelling leaves the caller's file buffer as it was; the call has been recorded by then.
  if (!save_answer_) return false;
  Fill(ofn.file, *save_answer_);
  return true;
}

std::unique_ptr<ItemIdList> FakeDialogs::SHBrowseForFolder(const BrowseInfo& info) {
  std::lock_guard lock(mu_);
  folder_calls_.push_back({info, std::u16string(info.title)});
  if (!folder_answer_) return nullptr;
  // The caller owns the item, and destroying it is what raises the freed count.
  return std::make_unique<Item>(*folder_answer_, folder_path_ok_, freed_items_);
}

bool FakeDialogs::SHGetPathFromIDList(const ItemIdList& item, std::span<char16_t> path) {
  auto* fake = dynamic_cast<const Item*>(&item);
  // A list that is not an Item is refused. The path must fit whole with its zero, so 3 units need
  // a buffer of 4; Fill alone would cut it. No lock is needed, as only the item's own unchanging
  // fields are read.
  if (!fake || !fake->ok() || fake->path().size() + 1 > path.size()) return false;
  Fill(path, fake->path());
  return true;
}

// Answers OK at once and records nothing.
int FakeDialogs::MessageBox(WindowHandle, std::u16string_view, std::u16string_view, std::uint32_t) {
  return IDOK;
}

WindowHandle FakeDialogs::GetForegroundWindow() {
  std::lock_guard lock(mu_);
  return foreground_;
}

bool FakeDialogs::SetForegroundWindow(WindowHandle window) {
  std::lock_guard lock(mu_);
  // Recorded whatever the outcome. The call succeeds just for the window already set through
  // SetForeground, and `foreground_` itself does not change here.
  set_foreground_calls_.push_back(window);
  return window == foreground_;
}

}  // namespace kv::platform::testing
