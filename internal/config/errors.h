#pragma once

#include "internal/base/error.h"

// The validation failures of the settings and the schedule. Their texts reach users
// unchanged (helm shows the text of a refused save).
namespace kv::config {

// The destination folder is blank.
inline constexpr Sentinel ErrDestinationRequired{"保存先を入力してください"};
// No source volume remains after normalisation.
inline constexpr Sentinel ErrSourceRequired{"バックアップ元を1つ以上選択してください"};
// A source is not the root of a volume. The error's text is this one followed by
// ": " and the trimmed, cleaned source.
inline constexpr Sentinel ErrSourceNotVolumeRoot{
    "バックアップ元はボリューム単位 (例: C:\\) で指定してください"};
inline constexpr Sentinel ErrUnsupportedSchemaVersion{"unsupported settings schema_version"};
inline constexpr Sentinel ErrInvalidBackend{"backend must be local or smb"};

// A result command's condition is not "", "never", "failure" or "success".
inline constexpr Sentinel ErrCommandCondition{"コマンドの実行条件が不正です"};
// A result command's executable is not an absolute .exe path, or a text holds a
// NUL, CR or LF.
inline constexpr Sentinel ErrCommandExecutable{
    "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません"};
inline constexpr Sentinel ErrCommandTimeout{"コマンドのタイムアウトは1〜90秒で指定してください"};

// An enabled schedule names no weekday.
inline constexpr Sentinel ErrScheduleNoWeekday{"実行する曜日を1つ以上選択してください"};
// The schedule's time is not five bytes long.
inline constexpr Sentinel ErrScheduleTimeFormat{"実行時刻はHH:MM形式で指定してください"};
// The schedule's time is five bytes long but not a time of day 00:00 to 23:59.
inline constexpr Sentinel ErrScheduleTimeRange{"実行時刻は00:00〜23:59で指定してください"};

}  // namespace kv::config
