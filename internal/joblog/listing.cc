/*
 * Lists the run logs of the runs folder, returns the text of one and deletes surplus ones, reading
 * the folder anew on each call and keeping no state in memory. A file counts as a run log by its
 * name, and its start time is parsed from that name, with the modification time as fallback. The
 * marker file is the link to the writer: List flags the log it names and Rotate spares it. List
 * and Read take the logs folder and add the runs folder themselves, while Rotate takes the runs
 * folder directly.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/appdata/paths.h"
#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/joblog/joblog_internal.h"
#include "internal/joblog/runlog.h"

namespace kv::joblog {
namespace {

constexpr std::string_view kPrefix = "backup-";
constexpr std::string_view kSuffix = ".log";

// The shortest name that passes is "backup-.log", 7 + 4 = 11 characters. The middle is not
// checked, so a name without a valid time still counts as a run log.
bool IsRunLogName(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

// Reads `n` digits at `pos` of `s` into `out`.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, as it indexes the table; ParseStamp tests the month earlier in the same
// || chain. 1900 is no leap year, 2000 is one.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<Time> ParseStamp(std::string_view s, bool with_millis) {
  // 20261221T055937.123Z has 20 characters and 20261221T055937Z has 16. The size test comes first
  // so that the fixed indexes below stay in range.
  const std::size_t size = with_millis ? 20 : 16;
  if (s.size() != size || s[8] != 'T' || s.back() != 'Z') return std::nullopt;
  int year, month, day, hour, minute, second, millis = 0;
  if (!Digits(s, 0, 4, year) || !Digits(s, 4, 2, month) || !Digits(s, 6, 2, day) ||
      !Digits(s, 9, 2, hour) || !Digits(s, 11, 2, minute) || !Digits(s, 13, 2, second)) {
    return std::nullopt;
  }
  if (with_millis && (s[15] != '.' || !Digits(s, 16, 3, millis))) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  CivilTime c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  c.nanosecond = millis * 1000000;
  return FromCivilUTC(c);
}

Time ModTime(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The last element of a Windows or native path, as Windows path rules see it: a
// drive prefix and trailing separators go; nothing left but separators gives "\".
std::string_view LastElement(std::string_view path) {
  // "C:\logs\backup-x.log" gives "backup-x.log", "C:" gives "." and "C:\" gives "\". The returned
  // view points into `path` or at a literal and owns nothing.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  if (path.empty()) return ".";
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  if (path.empty()) return "\\";
  auto sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

struct RotateEntry {
  std::string name;
  std::string path;
  bool examined = false;
  std::optional<Time> started;
  Time modified;
};

// Whether `a` sorts before `b`, newest first.
bool Newer(const RotateEntry& a, const RotateEntry& b) {
  // An entry that could not be examined has no modification time, so the paths decide. For names
  // with the same stamp format in one folder, descending text order is also newest first.
  if (!a.examined || !b.examined) return a.path > b.path;
  if (a.started && b.started) return *a.started > *b.started;
  // One name without a time makes both sides use the modification time, so that like is compared
  // with like.
  return a.modified > b.modified;
}

}  // namespace

std::optional<Time> ParseRunName(std::string_view name) {
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  if (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  if (auto t = ParseStamp(name, true)) return t;
  return ParseStamp(name, false);
}

std::string ActiveName(const std::string& logs_dir) {
  auto bytes = ReadWholeFile(appdata::JoinPath(Dir(logs_dir), kMarkerName));
  if (!bytes) return "";
  return std::string(
      TrimSpace(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

Result<std::vector<Info>> List(const std::string& logs_dir) {
  const std::string dir = Dir(logs_dir);
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<Info>{};
    return Error::FromErrno(errno, "open " + dir);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  int read_errno = errno;
  closedir(d);
  if (read_errno != 0) return Error::FromErrno(read_errno, "readdir " + dir);

  const std::string active = ActiveName(logs_dir);
  std::vector<Info> logs;
  for (const auto& name : names) {
    if (name == kMarkerName || !IsRunLogName(name)) continue;
    Info info;
    info.Name = name;
    info.Path = appdata::JoinPath(dir, name);
    struct stat st {};
    // lstat describes a link itself, not its target. A file deleted since readdir fails here and
    // is left out.
    if (lstat(info.Path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    info.StartedAt = ParseRunName(name).value_or(ModTime(st));
    info.Size = static_cast<std::int64_t>(st.st_size);
    info.Active = name == active;
    logs.push_back(std::move(info));
  }
  // The name breaks ties between equal start times, so the order does not depend on readdir's.
  std::sort(logs.begin(), logs.end(), [](const Info& a, const Info& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
    return a.Name > b.Name;
  });
  return logs;
}

Result<std::string> Read(const std::string& logs_dir, std::string_view requested) {
  std::string_view name = LastElement(TrimSpace(requested));
  // LastElement leaves no slash in the name, so the joined path is an entry directly in the runs
  // folder. Input made of separators alone arrives as "\" and fails here.
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string_view::npos ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return Error(ErrInvalidLogName);
  }
  const std::string path = appdata::JoinPath(Dir(logs_dir), std::string(name));
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDONLY));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  Bytes data;
  bool cut = false;
  if (st.st_size <= kReadLimit) {
    KV_TRY(ReadToEnd(fd.get(), data, path));
  } else {
    // A file of 3000000 bytes is read from offset 3000000 - 2097152 = 902848.
    if (lseek(fd.get(), st.st_size - kReadLimit, SEEK_SET) < 0) {
      return Error::FromErrno(errno, "seek " + path);
    }
    data.resize(static_cast<std::size_t>(kReadLimit));
    KV_TRY(ReadFull(fd.get(), data, path));
    cut = true;
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::string out;
  if (cut) {
    auto lf = text.find('\n');
    // The tail can start inside a line or a multi-byte character, so the text up to the first line
    // feed goes. With no line feed, or the first one at the very end, everything stays, since
    // otherwise nothing would follow the marker line.
    if (lf != std::string_view::npos && lf + 1 < text.size()) text.remove_prefix(lf + 1);
    out = kTruncatedMarker;
  }
  out.reserve(out.size() + text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Result<> Rotate(const std::string& runs_dir, int keep) {
  if (keep < 1) keep = kKeep;
  DIR* d = opendir(runs_dir.c_str());
  if (!d) {
    if (errno == ENOENT) return {};
    return Error::FromErrno(errno, "open " + runs_dir);
  }
  std::vector<RotateEntry> entries;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!IsRunLogName(name)) continue;
    RotateEntry entry;
    entry.path = appdata::JoinPath(runs_dir, name);
    struct stat st {};
    // A failed stat does not drop the entry: it still takes a place in the order and can be
    // deleted.
    entry.examined = stat(entry.path.c_str(), &st) == 0;
    if (entry.examined) entry.modified = ModTime(st);
    entry.started = ParseRunName(name);
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  closedir(d);
  // Insertion sort: the order mixes three keys and need not be a strict weak order
  // when some files cannot be examined; the folder holds a dozen files.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    for (std::size_t j = i; j > 0 && Newer(entries[j], entries[j - 1]); --j) {
      std::swap(entries[j], entries[j - 1]);
    }
  }
  // ActiveName would append the runs folder to `runs_dir` a second time, so the marker is read
  // here directly.
  std::string marked;
  if (auto bytes = ReadWholeFile(appdata::JoinPath(runs_dir, kMarkerName))) {
    marked = std::string(
        TrimSpace(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  }
  // With `keep` 10 and 13 logs, indexes 10 to 12 are surplus. If the marker names the one at 11,
  // it stays and 11 files remain.
  for (std::size_t i = static_cast<std::size_t>(keep); i < entries.size(); ++i) {
    if (entries[i].name != marked) unlink(entries[i].path.c_str());
  }
  return {};
}

}  // namespace kv::joblog
