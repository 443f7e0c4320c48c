/*
 * Shows Windows-style dialogs on Linux by running zenity or yad as a child process and translating
 * its exit code and printed answer into Windows results. The calls that show a dialog build an
 * argument vector and pass it to RunDialog, which blocks until the program ends; they then check
 * the Outcome for a failed start first, next the exit code, and only then the answer. Paths go
 * through the drive table of a machine description, given at construction or looked up at each
 * use. The prompt moves the password from the pipe through wiped memory straight into the caller's
 * buffer.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/ui/dialogs.h"
#include "internal/platform/ui/dialogs_linux_internal.h"

// Handed to posix_spawnp so that the dialog program inherits DISPLAY and the rest of this
// process's environment.
extern char** environ;

namespace kv::platform {
namespace internal {

// Working byte by byte suits UTF-8, because the four escaped characters are ASCII and never occur
// inside a multi-byte sequence. Apply it once per text: a second pass would escape the escapes and
// show them to the user.
std::string EscapeDialogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// First cuts the list into its texts, then joins them two by two. "Text", "*.txt;*.log" becomes
// "--file-filter=Text | *.txt *.log". The first empty text ends the list, so nothing after two
// adjacent zero units is read.
std::vector<std::string> ZenityFilters(std::u16string_view filter) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < filter.size()) {
    std::size_t end = filter.find(u'\0', pos);
    // A list without its closing zero is accepted; the last text then runs to the end of the view.
    if (end == std::u16string_view::npos) end = filter.size();
    if (end == pos) break;  // the final zero unit
    parts.push_back(FromUtf16(filter.substr(pos, end - pos)));
    pos = end + 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string patterns;
    std::size_t p = 0;
    const std::string& list = parts[i + 1];
    // The "<=" lets the last pattern through; p then becomes size + 1, which ends the loop. Empty
    // patterns, as between the signs of "*.png;;*.jpg", are skipped.
    while (p <= list.size()) {
      std::size_t e = list.find(';', p);
      if (e == std::string::npos) e = list.size();
      std::string one = list.substr(p, e - p);
      p = e + 1;
      if (one.empty()) continue;
      // Windows reads "*.*" as every file, also those without a dot.
      if (one == "*.*") one = "*";
      if (!patterns.empty()) patterns += ' ';
      patterns += one;
    }
    // A name whose patterns are all empty would give a filter that matches nothing, so the pair is
    // left out.
    if (patterns.empty()) continue;
    out.push_back("--file-filter=" + parts[i] + " | " + patterns);
  }
  return out;
}

// The lead byte gives the sequence length and the top bits of the character; each following byte
// adds six bits. Every write checks that one unit stays free for the terminating zero, so "abc"
// needs room for 4 units and fails with 3.
bool Utf8ToUtf16Into(std::span<const std::uint8_t> text, std::span<char16_t> out) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t c = text[i];
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      c &= 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (text[i + k] & 0x3F);
    }
    // The smallest value that needs each length, indexed by len. It rejects overlong forms: C0 80
    // decodes to 0, below the 0x80 that two bytes must reach. Surrogates are rejected too, and so
    // is NUL, which would cut the zero-terminated result short.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0) return false;
    i += len;
    if (c >= 0x10000) {
      if (n + 2 >= out.size()) return false;
      // Splits the 20 bits left after the subtraction into a surrogate pair. U+1F600 leaves
      // 0xF600, which gives 0xD83D and 0xDE00.
      c -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      if (n + 1 >= out.size()) return false;
      out[n++] = static_cast<char16_t>(c);
    }
  }
  if (n >= out.size()) return false;
  out[n] = u'\0';
  return true;
}

}  // namespace internal

namespace {

using internal::EscapeDialogText;

// The most a dialog may answer; a longer answer is a failed dialog.
constexpr std::size_t kMaxAnswer = 16 * 1024;

// Exit codes of zenity and yad for a dismissed dialog: cancel (1) and a window
// closed or escaped (252).
bool IsCancelExit(int code) { return code == 1 || code == 252; }

// The text before the first zero unit, or the whole buffer when it has none, so a caller's
// unterminated buffer is never read past its end.
std::u16string_view UpToZero(std::span<const char16_t> buf) {
  std::u16string_view s(buf.data(), buf.size());
  std::size_t z = s.find(u'\0');
  return z == std::u16string_view::npos ? s : s.substr(0, z);
}

// Looks the program up without starting it, close to the way posix_spawnp will search later. The
// result holds only for this moment, so RunDialog must still cope with a program that is gone.
bool FindProgram(const std::string& program) {
  if (program.empty()) return false;
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return executable(program);
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(pos, end - pos));
    pos = end + 1;
    // An empty PATH element, such as the one after a trailing ":", means the current folder.
    if (dir.empty()) dir = ".";
    if (executable(dir + "/" + program)) return true;
  }
  return false;
}

// How one dialog program ended.
struct Outcome {
  // 0 when it ran; else the Windows code of the failure to start or to read it.
  std::uint32_t start_error = 0;
  // The exit code, or -1 when a signal ended it.
  int exit_code = -1;
  // Its standard output, in memory that is zeroed when it goes away.
  SecretBytes answer;
  // Bytes of `answer` that were really read; the rest of the fixed-size buffer is not part of the
  // answer.
  std::size_t answer_size = 0;
  bool answer_too_long = false;
};

// Runs `argv` with standard output to a pipe and reads all of it. Blocks until the
// program has ended.
Outcome RunDialog(const std::vector<std::string>& argv) {
  Outcome outcome;
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of other children started at the same time. A stray copy of
  // the write end would hold back the end of file that the read loop waits for.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    outcome.start_error = ERROR_NO_SYSTEM_RESOURCES;
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not carry the close-on-exec flag, so it survives into the
  // program while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which must stay unchanged until the spawn call
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns the error number itself instead of setting errno. An error that maps to
  // code 0 still has to be reported as a failure, hence the fallback.
  if (rc != 0) {
    ::close(out[0]);
    std::uint32_t code = Win32CodeFromErrno(rc);
    outcome.start_error = code != 0 ? code : ERROR_GEN_FAILURE;
    return outcome;
  }
  // Allocated at full size up front: a buffer that grew would leave copies of the password behind
  // in freed memory.
  outcome.answer = SecretBytes(kMaxAnswer);
  std::uint8_t discard[512];
  // Reads to the end of file even when the buffer is full, because a program blocked on a full
  // pipe would never exit. Surplus bytes land in `discard` and only set answer_too_long; an answer
  // of exactly 16384 bytes is still accepted, since the next read returns 0.
  for (;;) {
    std::uint8_t* dst = discard;
    std::size_t room = sizeof discard;
    if (outcome.answer_size < kMaxAnswer) {
      dst = outcome.answer.data() + outcome.answer_size;
      room = kMaxAnswer - outcome.answer_size;
    }
    ssize_t n = ::read(out[0], dst, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (dst == discard) {
      outcome.answer_too_long = true;
    } else {
      outcome.answer_size += static_cast<std::size_t>(n);
    }
  }
  // The surplus may contain part of a password, so the scratch area is cleared as well.
  Wipe(std::span<std::uint8_t>(discard));
  ::close(out[0]);
  int status = 0;
  // Comes after the read loop on purpose: waiting first could deadlock with a program that still
  // has output to write. A signal that interrupts the wait only repeats it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.start_error = ERROR_GEN_FAILURE;
      return outcome;
    }
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

// The answer without its final line end, as a view into the wiped buffer.
std::span<const std::uint8_t> AnswerText(const Outcome& o) {
  // Drops at most one line end, so "a\n\n" keeps one and the path dialogs reject it as an answer
  // of several lines. The view is valid only as long as `o`.
  std::size_t n = o.answer_size;
  if (n > 0 && o.answer.data()[n - 1] == '\n') --n;
  return std::span<const std::uint8_t>(o.answer.data(), n);
}

// Makes an ordinary string copy that is not wiped, so it is for chosen paths and must not be used
// for a password.
std::string AnswerString(const Outcome& o) {
  auto text = AnswerText(o);
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Keeps the native path as chosen. Conversion waits until SHGetPathFromIDList, so a folder outside
// every drive still yields an item but no path.
class LocalItemIdList final : public ItemIdList {
 public:
  explicit LocalItemIdList(std::string native) : native_(std::move(native)) {}
  const std::string& native() const { return native_; }

 private:
  std::string native_;
};

// Holds its own copy of the program names, so it stays usable after the Dialogs object that bound
// it is gone.
class LocalCredUIPrompt final : public CredUIPromptProc {
 public:
  explicit LocalCredUIPrompt(DialogPrograms programs) : programs_(std::move(programs)) {}

  std::uint32_t Call(const CredUIInfo* info, std::u16string_view target, std::uint32_t auth_error,
                     std::span<char16_t> user, std::span<char16_t> password, std::int32_t* save,
                     std::uint32_t flags) override {
    // Cleared before any return, so the caller never sees a stale value. No check box is shown,
    // and the state therefore stays 0.
    if (save) *save = 0;
    if (user.empty() || password.empty()) return ERROR_INVALID_PARAMETER;
    if (info && info->size != sizeof(CredUIInfo)) return ERROR_INVALID_PARAMETER;
    std::string caption = info ? FromUtf16(info->caption) : std::string();
    std::string message = info ? FromUtf16(info->message) : std::string();
    if (caption.empty()) caption = FromUtf16(target);
    // Of all the flags only this one has an effect: it adds the text of auth_error to the message,
    // or that of a failed logon when auth_error is 0.
    if (flags & CREDUI_FLAGS_INCORRECT_PASSWORD) {
      message += "\n\n" + Win32Error(auth_error != 0 ? auth_error : ERROR_LOGON_FAILURE).message();
    }
    std::string proposed = FromUtf16(UpToZero(user));
    std::vector<std::string> argv;
    // yad takes field values as plain arguments after the options, and GLib would
    // read a value starting with "-" as an option (also after "--", which it then
    // keeps as a value): such a name is not proposed, the user types it.
    if (!proposed.empty() && proposed.front() != '-') {
      // A line end as separator lets names and passwords contain "|". The last two arguments fill
      // the fields in order: the proposed name, and an empty text for the hidden password field.
      argv = {programs_.yad,
              "--form",
              "--title=" + caption,
              "--text=" + EscapeDialogText(message),
              "--separator=\n",
              "--field=ユーザー名",
              "--field=パスワード:H",
              proposed,
              ""};
    } else {
      argv = {programs_.zenity,           "--forms",
              "--title=" + caption,       "--text=" + EscapeDialogText(message),
              "--separator=\n",           "--add-entry=ユーザー名",
              "--add-password=パスワード"};
      if (info && info->owner != 0) {
        // Position 2 lies behind the program name and "--forms", so the option follows the dialog
        // type.
        argv.insert(argv.begin() + 2, "--attach=" + std::to_string(info->owner));
      }
    }
    Outcome o = RunDialog(argv);
    if (o.start_error != 0) return o.start_error;
    // The exit code decides before the answer is looked at; output printed by a cancelled dialog
    // is ignored.
    if (o.exit_code != 0) return IsCancelExit(o.exit_code) ? ERROR_CANCELLED : ERROR_GEN_FAILURE;
    if (o.answer_too_long) return ERROR_INSUFFICIENT_BUFFER;
    // The answer is the user name and the password, each ended by a line end.
    std::span<const std::uint8_t> text(o.answer.data(), o.answer_size);
    // The first line end closes the user name. For "alice\npw\n" user_len is 5 and the rest is
    // "pw\n", cut to "pw". A further line end inside the rest makes the split ambiguous and is
    // refused.
    const std::uint8_t* nl =
        static_cast<const std::uint8_t*>(std::memchr(text.data(), '\n', text.size()));
    if (!nl) return ERROR_INVALID_DATA;
    std::size_t user_len = static_cast<std::size_t>(nl - text.data());
    std::span<const std::uint8_t> pass = text.subspan(user_len + 1);
    if (!pass.empty() && pass.back() == '\n') pass = pass.first(pass.size() - 1);
    if (std::memchr(pass.data(), '\n', pass.size()) != nullptr) return ERROR_INVALID_DATA;
    if (!internal::Utf8ToUtf16Into(text.first(user_len), user) ||
        !internal::Utf8ToUtf16Into(pass, password)) {
      // Decoding may stop halfway with a partial password in the buffer, so it is zeroed. Invalid
      // UTF-8 and a text that is too long share this return code; `user` may keep a partial name.
      std::fill(password.begin(), password.end(), u'\0');
      return ERROR_INSUFFICIENT_BUFFER;
    }
    return ERROR_SUCCESS;
  }

 private:
  DialogPrograms programs_;
};

class LocalDialogsImpl final : public Dialogs {
 public:
  LocalDialogsImpl(DialogPrograms programs, std::optional<MachineDescription> machine)
      : programs_(std::move(programs)), machine_(std::move(machine)) {}

  Result<std::shared_ptr<CredUIPromptProc>> BindCredUIPromptForCredentials() override {
    // Both programs are required here, because Call picks one only when it sees whether a user
    // name is proposed.
    if (!FindProgram(programs_.zenity) || !FindProgram(programs_.yad)) {
      return Win32Error(ERROR_MOD_NOT_FOUND);
    }
    return std::shared_ptr<CredUIPromptProc>(std::make_shared<LocalCredUIPrompt>(programs_));
  }

  bool GetSaveFileName(OpenFileName& ofn) override {
    // max_file may be smaller than the span but never larger; only the first max_file units are
    // read or written. On each false return the buffer still holds the proposed name.
    if (ofn.file.empty() || ofn.max_file == 0 || ofn.max_file > ofn.file.size()) return false;
    auto machine = Machine();
    if (!machine) return false;
    std::span<char16_t> file = ofn.file.first(ofn.max_file);
    std::string proposed = FromUtf16(UpToZero(file));
    std::string start = proposed;
    // initial_dir counts only for a bare file name: "D:\sub" with "x.bin" starts at the native
    // folder of D:\sub plus "/x.bin". A proposal that already has a folder is converted by itself,
    // and one that cannot be converted is passed on as it stands.
    if (!ofn.initial_dir.empty() && proposed.find_first_of("\\/") == std::string::npos) {
      auto dir = NativePath(FromUtf16(ofn.initial_dir), *machine);
      if (dir) start = *dir + "/" + proposed;
    } else if (proposed.find_first_of("\\/") != std::string::npos) {
      auto native = NativePath(proposed, *machine);
      if (native) start = *native;
    }
    std::vector<std::string> argv = {programs_.zenity, "--file-selection", "--save"};
    if (ofn.owner != 0) argv.push_back("--attach=" + std::to_string(ofn.owner));
    if (ofn.flags & OFN_OVERWRITEPROMPT) argv.push_back("--confirm-overwrite");
    if (!ofn.title.empty()) argv.push_back("--title=" + FromUtf16(ofn.title));
    if (!start.empty()) argv.push_back("--filename=" + start);
    for (std::string& f : internal::ZenityFilters(ofn.filter)) argv.push_back(std::move(f));
    Outcome o = RunDialog(argv);
    if (o.start_error != 0 || o.exit_code != 0 || o.answer_too_long) return false;
    std::string chosen = AnswerString(o);
    if (chosen.find('\n') != std::string::npos) return false;
    if (ofn.flags & OFN_PATHMUSTEXIST) {
      struct stat st {};
      // Checks the folder, not the file, since a new file does not exist yet.
      if (::stat(ParentDir(chosen).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    auto windows = WindowsPathFromNative(chosen, *machine);
    if (!windows) return false;
    auto wide = ToUtf16(*windows);
    // The extra unit is the terminating zero, which the fill below provides.
    if (!wide || wide->size() + 1 > file.size()) return false;
    std::fill(file.begin(), file.end(), u'\0');
    std::copy(wide->begin(), wide->end(), file.begin());
    return true;
  }

  std::unique_ptr<ItemIdList> SHBrowseForFolder(const BrowseInfo& info) override {
    std::vector<std::string> argv = {programs_.zenity, "--file-selection", "--directory"};
    if (info.owner != 0) argv.push_back("--attach=" + std::to_string(info.owner));
    if (!info.title.empty()) argv.push_back("--title=" + FromUtf16(info.title));
    Outcome o = RunDialog(argv);
    if (o.start_error != 0 || o.exit_code != 0 || o.answer_too_long) return nullptr;
    std::string chosen = AnswerString(o);
    if (chosen.empty() || chosen.find('\n') != std::string::npos) return nullptr;
    return std::make_unique<LocalItemIdList>(std::move(chosen));
  }

  bool SHGetPathFromIDList(const ItemIdList& item, std::span<char16_t> path) override {
    // An item of another implementation carries no native path, so it is refused instead of being
    // cast blindly.
    auto* local = dynamic_cast<const LocalItemIdList*>(&item);
    if (!local || path.empty()) return false;
    auto machine = Machine();
    if (!machine) return false;
    auto windows = WindowsPathFromNative(local->native(), *machine);
    if (!windows) return false;
    auto wide = ToUtf16(*windows);
    // MAX_PATH applies even when the caller's span is larger, so the longest path returned has 259
    // units.
    if (!wide || wide->size() + 1 > path.size() || wide->size() + 1 > MAX_PATH) return false;
    std::fill(path.begin(), path.end(), u'\0');
    std::copy(wide->begin(), wide->end(), path.begin());
    return true;
  }

  int MessageBox(WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                 std::uint32_t type) override {
    // The low four bits choose the buttons and the next four the icon: 0x24 is MB_YESNO with
    // MB_ICONQUESTION. Button sets other than the three handled here return 0 without showing
    // anything.
    std::uint32_t buttons = type & 0xF;
    std::uint32_t icon = type & 0xF0;
    std::vector<std::string> argv = {programs_.zenity};
    if (buttons == MB_YESNO) {
      argv.insert(argv.end(), {"--question", "--ok-label=はい", "--cancel-label=いいえ"});
    } else if (buttons == MB_OKCANCEL) {
      argv.insert(argv.end(), {"--question", "--ok-label=OK", "--cancel-label=キャンセル"});
    } else if (buttons == MB_OK) {
      argv.push_back(icon == MB_ICONERROR     ? "--error"
                     : icon == MB_ICONWARNING ? "--warning"
                                              : "--info");
    } else {
      return 0;
    }
    if (owner != 0) argv.push_back("--attach=" + std::to_string(owner));
    argv.push_back("--title=" + FromUtf16(caption));
    argv.push_back("--text=" + EscapeDialogText(FromUtf16(text)));
    Outcome o = RunDialog(argv);
    if (o.start_error != 0) return 0;
    // Dismissing the box counts as the negative button, or as IDOK when OK is the only one. Any
    // other nonzero exit is a failure and gives 0.
    switch (buttons) {
      case MB_YESNO:
        if (o.exit_code == 0) return IDYES;
        return IsCancelExit(o.exit_code) ? IDNO : 0;
      case MB_OKCANCEL:
        if (o.exit_code == 0) return IDOK;
        return IsCancelExit(o.exit_code) ? IDCANCEL : 0;
      default:
        return o.exit_code == 0 || IsCancelExit(o.exit_code) ? IDOK : 0;
    }
  }

  WindowHandle GetForegroundWindow() override { return internal::ActiveX11Window(); }

  bool SetForegroundWindow(WindowHandle window) override {
    return internal::ActivateX11Window(window);
  }

 private:
  // A borrowed pointer to the fixed description or to the current one; null when CurrentMachine()
  // fails, which callers report as a failed dialog.
  const MachineDescription* Machine() {
    if (machine_) return &*machine_;
    auto current = CurrentMachine();
    return current ? *current : nullptr;
  }

  DialogPrograms programs_;
  // Null: CurrentMachine() at each use.
  std::optional<MachineDescription> machine_;
};

// A variable that is set but empty keeps the default name.
DialogPrograms ProgramsFromEnvironment() {
  DialogPrograms programs;
  if (const char* z = std::getenv(kZenityEnv); z && *z) programs.zenity = z;
  if (const char* y = std::getenv(kYadEnv); y && *y) programs.yad = y;
  return programs;
}

}  // namespace

Dialogs& LocalDialogs() {
  // Created on first use, which is also the only time the environment is read. It is never
  // deleted, so it remains usable while other static objects are being destroyed.
  static Dialogs* dialogs = new LocalDialogsImpl(ProgramsFromEnvironment(), std::nullopt);
  return *dialogs;
}

std::unique_ptr<Dialogs> NewLocalDialogs(DialogPrograms programs, MachineDescription machine) {
  return std::make_unique<LocalDialogsImpl>(std::move(programs), std::move(machine));
}

}  // namespace kv::platform
