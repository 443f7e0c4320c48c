#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/settings.h"
#include "internal/platform/fs/file_system.h"

// The protected commands store: the two result commands that the service runs as
// its own account live outside settings.json, in commands/settings.json under the
// data directory, in a folder that only the privileged accounts can change.
//
// On this platform the privileged accounts (LocalSystem and the built-in
// Administrators) are root, and the folder's protected access list "full access for
// SYSTEM and Administrators, inherited by files and subfolders, nothing inherited
// from the data directory" is a folder owned by root with mode 0700 and no POSIX
// ACL (neither an access nor a default ACL).
namespace kv::scheduler {

// The commands folder inside the data directory and the commands file inside it.
inline constexpr char kCommandsFolderName[] = "commands";
inline constexpr char kCommandsFileName[] = "settings.json";

// The access list the folder must carry, in the system's own notation; the
// folder's mode and owner below are its form here.
inline constexpr char kCommandDirectoryDACL[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The owner that saving sets (the built-in Administrators, root here).
inline constexpr std::uint32_t kCommandDirectoryOwner = 0;
// The permission bits of the protected folder.
inline constexpr std::uint32_t kCommandDirectoryMode = 0700;
// The permission of the commands file.
inline constexpr int kCommandsFileMode = 0600;

// The folder exists with another owner or another access list.
inline constexpr Sentinel ErrCommandDirectorySecurity{
    "コマンド設定ディレクトリの管理者アクセス権を確認できません"};
// The context of a failure to protect the folder when saving.
inline constexpr char kProtectCommandsContext[] = "コマンド設定の保護";
// A client that is not privileged sent result commands that differ from the stored.
inline constexpr Sentinel ErrCommandChangeNotPrivileged{
    "コマンド設定の変更には管理者権限が必要です"};

// Slot 1, then slot 2.
using Commands = std::array<config::Command, 2>;

// Both slots "never", empty executable and arguments, time-out 60 s: what the
// service runs with while no commands file exists.
Commands DefaultCommands();

// The commands folder and the commands file of data directory `data_dir` (native).
std::string CommandsDir(const std::string& data_dir);
std::string CommandsPath(const std::string& data_dir);

// The security of a folder as the service checks it: its owner and its access list
// in this platform's form.
struct FolderSecurity {
  // The path names a folder itself (not a symbolic link or a file).
  bool folder = false;
  // The owning user ID.
  std::uint32_t owner = 0;
  // The permission bits (mode & 07777).
  std::uint32_t mode = 0;
  // The folder carries a POSIX access ACL or a default ACL, which grant or pass on
  // access beyond the permission bits.
  bool extended_acl = false;

  bool operator==(const FolderSecurity&) const = default;
};

// Reads the owner and access list of `path` without following a final symbolic
// link (GetNamedSecurityInfoW). Fails with the system's error; a file system
// without ACL support reads as having no ACL.
Result<FolderSecurity> ReadFolderSecurity(const std::string& path);

// Checks the commands folder's security: a folder owned by the Administrators or
// LocalSystem (root) whose access list is exactly the protected one (mode 0700, no
// ACL). Any other owner, entry or flag fails with ErrCommandDirectorySecurity.
Result<> ValidateCommandDirectorySecurity(const FolderSecurity& security);

// The commands file's bytes: a JSON array of the two commands, each with condition,
// executable, arguments and timeout_seconds in that order, indented by two spaces,
// without a line feed after the closing bracket.
std::string EncodeCommands(const Commands& commands);

// Decodes a commands file over the defaults, leniently (keys without regard to
// case, unknown keys ignored): a top-level null keeps the defaults; elements are
// decoded over their slot, a slot the array does not reach becomes a zero command
// (empty condition, executable and arguments, time-out 0), extra elements are
// ignored. Not JSON, not an array, or a member of the wrong kind fails with the
// decoder's error ("0: timeout_seconds: ..." names the element and key).
Result<Commands> DecodeCommands(std::string_view text);

// The commands the service starts with, from data directory `data_dir`:
// - no commands folder, or no commands file in it: DefaultCommands(), no error;
// - a folder that cannot be examined or whose security cannot be read: that error;
// - a folder with another owner or access list: ErrCommandDirectorySecurity;
// - a file that cannot be read or decoded: that error;
// - then slot 1 and slot 2 must pass the non-strict command check
//   (config::Command::Validate(false)); the first failure is returned unchanged.
// Runs once at start-up, before the pipe serves; the caller stops on an error.
Result<Commands> LoadCommands(const std::string& data_dir);

// Loads the commands (LoadCommands) and puts them in place of `settings`' commands,
// which keep what settings.json said only when loading fails.
Result<> ApplyProtectedCommands(const std::string& data_dir, config::Settings& settings);

// Stores the commands: creates the commands folder with its parents (new folders
// 0700; its error unchanged), protects the folder again on every save (owner root,
// mode 0700, any ACL removed; a failure is "コマンド設定の保護: <system text>"), then
// replaces the file with EncodeCommands through an atomic write with permission 0600
// (its error unchanged; the old file then stays). The caller serialises saves.
Result<> SaveCommands(const std::string& data_dir, const Commands& commands);
Result<> SaveCommands(const std::string& data_dir, const Commands& commands,
                      platform::FileSystem& fs);

// Whether `sent` differs from `stored` in any field of either slot (condition,
// executable, arguments, timeout_seconds; texts compared exactly).
bool CommandsChanged(const Commands& sent, const Commands& stored);

// The rule that only privileged clients change the result commands: fails with
// ErrCommandChangeNotPrivileged when `privileged` is false and the commands changed.
Result<> CheckCommandChange(bool privileged, const Commands& sent, const Commands& stored);

}  // namespace kv::scheduler
