#include "internal/spyglass/transfer/receive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/beneath.h"
#include "internal/base/encoding.h"
#include "internal/base/eof.h"
#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/restore_staging.h"
#include "internal/platform/smb/shared_file.h"
#include "internal/spyglass/transfer/errors.h"
#include "internal/spyglass/transfer/stage.h"
#include "internal/spyglass/transfer/tar_stream.h"
#include "internal/winattr/winattr.h"
#include "internal/winpath/path.h"

namespace kv::spyglass::transfer {
namespace {

constexpr char kTempPrefix[] = ".spyglass-copy-";
constexpr int kFolderMode = 0700;

// The resolved dependencies of one Receive.
struct Env {
  platform::FileSystem& fs;
  const platform::MachineDescription& machine;
  RandomSource& random;
};

// The native path of a Windows path; a path that the system cannot resolve fails
// with its error, naming the path.
Result<std::string> Native(const Env& env, std::string_view windows_path) {
  auto native = platform::NativePath(windows_path, env.machine);
  if (!native) return native.error().Wrap(windows_path);
  return native;
}

// The current entry of a tar reader as a byte source.
class EntrySource final : public ByteSource {
 public:
  explicit EntrySource(TarReader& reader) : reader_(reader) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override { return reader_.Read(out); }

 private:
  TarReader& reader_;
};

// Writes the staged file and reports the running total after every write.
class progressWriter final : public ByteSink {
 public:
  progressWriter(int fd, std::string path, std::function<void(std::int64_t)> update)
      : fd_(fd), path_(std::move(path)), update_(std::move(update)) {}

  Result<> Write(ByteView data) override {
    std::size_t done = 0;
    std::optional<Error> failure;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = platform::ErrorFromErrno(errno, "write " + path_);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    bytes_ += static_cast<std::int64_t>(done);
    if (update_) update_(bytes_);
    if (failure) return *failure;
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::function<void(std::int64_t)> update_;
  std::int64_t bytes_ = 0;
};

// Writes into a file opened through the FileSystem.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(platform::WritableFile& file) : file_(file) {}
  Result<> Write(ByteView data) override { return file_.Write(data); }

 private:
  platform::WritableFile& file_;
};

// The Windows parent folder of a cleaned absolute path (the volume root for an
// item right below it).
std::string WindowsParent(const std::string& path) {
  const std::size_t root = winpath::VolumeName(path).size();
  std::size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos || cut <= root) return path.substr(0, root) + "\\";
  return path.substr(0, cut);
}

Error FileAlreadyExists() {
  return Error(platform::Win32Code(platform::ERROR_FILE_EXISTS), "file already exists");
}

Result<> applyAttributes(const Env& env, const std::string& path, const Item& item) {
  return winattr::Set(path, item.Attributes, env.fs, env.machine);
}

// The folder below which a restore writes: the destination as the user named it,
// opened once (a link there is the user's own choice and is followed), created when
// missing. Everything below it is reached through Placement, never through a link.
class DestinationRoot {
 public:
  // `windows` is the cleaned Windows path of the folder.
  DestinationRoot(const Env& env, std::string windows) : env_(env), windows_(std::move(windows)) {}

  const std::string& windows() const { return windows_; }

  // The native path of the folder, before it is opened.
  Result<std::string> NativePath() const { return Native(env_, windows_); }

  // The open folder, created with its missing parents on first use.
  Result<int> Open() {
    if (fd_.valid()) return fd_.get();
    KV_ASSIGN_OR_RETURN(native_, Native(env_, windows_));
    KV_TRY(env_.fs.MakeFolders(native_, kFolderMode));
    UniqueFd fd(::open(native_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return platform::ErrorFromErrno(errno, "open " + native_);
    fd_ = std::move(fd);
    return fd_.get();
  }
  const std::string& native() const { return native_; }

 private:
  const Env& env_;
  std::string windows_;
  std::string native_;
  UniqueFd fd_;
};

// `path` relative to the folder `root` (both written with `sep`), or nothing when
// it does not lie strictly below it.
std::optional<std::string> RelativeTo(const std::string& path, const std::string& root, char sep) {
  std::string prefix = root;
  if (prefix.empty() || prefix.back() != sep) prefix += sep;
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

std::vector<std::string> SplitOn(const std::string& rel, char sep) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t next = rel.find(sep, pos);
    parts.push_back(rel.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) return parts;
    pos = next + 1;
  }
}

Error OutsideDestination(const std::string& windows_entry) {
  return Error(ErrOutsideDestination).Wrap(windows_entry);
}

// Where one item lands: its folder, opened below the destination root one
// component at a time without following links, and its name there. The file
// system calls reach the folder through `anchor`, a path that names the open folder
// itself (/proc/self/fd/N), so that a folder swapped for a link meanwhile changes
// nothing; on a server share, whose names the server resolves, it is the folder's
// path.
class Placement {
 public:
  // Opens the folder of `target` (a Windows path below `root`), creating missing
  // folders when `create`. With `whole`, the target itself is that folder and the
  // name stays empty.
  Result<> Open(const Env& env, DestinationRoot& root, const std::string& target, bool whole,
                bool create) {
    KV_ASSIGN_OR_RETURN(std::string native_target, Native(env, target));
    KV_ASSIGN_OR_RETURN(std::string native_root, root.NativePath());
    auto windows_rel = RelativeTo(target, root.windows(), '\\');
    auto native_rel = RelativeTo(native_target, native_root, '/');
    if (!windows_rel || !native_rel) return OutsideDestination(target);
    const std::vector<std::string> windows_parts = SplitOn(*windows_rel, '\\');
    std::vector<std::string> parts = SplitOn(*native_rel, '/');
    if (parts.size() != windows_parts.size()) return OutsideDestination(target);
    if (!whole) {
      name_ = parts.back();
      parts.pop_back();
    }
    KV_ASSIGN_OR_RETURN(int root_fd, root.Open());
    std::string native = root.native();
    std::string windows = root.windows();
    UniqueFd folder;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      native += "/" + parts[i];
      windows = winpath::Join(windows, windows_parts[i]);
      auto next = OpenFolderAt(folder.valid() ? folder.get() : root_fd, parts[i], create,
                               kFolderMode);
      if (!next) {
        const int err = next.error().code().value();
        if (err == ELOOP) return OutsideDestination(windows);
        return platform::ErrorFromErrno(err, (create ? "mkdir " : "open ") + native);
      }
      folder = std::move(*next);
    }
    native_folder_ = native;
    if (platform::OnServerShare(native)) {
      anchor_ = native;
    } else {
      anchor_ = "/proc/self/fd/" + std::to_string(folder.valid() ? folder.get() : root_fd);
    }
    folder_ = std::move(folder);
    return {};
  }

  const std::string& name() const { return name_; }
  // A path for the system calls to `name` in the item's folder.
  std::string Path(const std::string& name) const { return anchor_ + "/" + name; }

  // `err` with the anchor in its text replaced by the folder's native path.
  Error Named(const Error& err) const {
    if (anchor_ == native_folder_) return err;
    const std::string from = anchor_ + "/";
    std::string text = err.message();
    bool changed = false;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + native_folder_.size() + 1)) {
      text.replace(at, from.size(), native_folder_ + "/");
      changed = true;
    }
    return changed ? Error(std::move(text), err) : err;
  }
  template <class T>
  Result<T> Named(Result<T> r) const {
    if (!r) return Named(r.error());
    return r;
  }

 private:
  UniqueFd folder_;  // the item's folder; closed with the placement
  std::string anchor_;
  std::string native_folder_;
  std::string name_;
};

// The temporary file beside a target: created new, and on every way out closed,
// cleared and removed, unless it was published under the target's name.
class TempFile {
 public:
  TempFile(const Env& env, const Placement& place) : env_(env), place_(place) {}
  ~TempFile() {
    if (file_) (void)file_->Close();
    if (name_.empty()) return;
    (void)winattr::Set(place_.Path(name_), platform::FILE_ATTRIBUTE_NORMAL, env_.fs, env_.machine);
    (void)env_.fs.Remove(place_.Path(name_));
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates ".spyglass-copy-*" in the item's folder.
  Result<> Create() {
    for (int attempt = 0;; ++attempt) {
      KV_ASSIGN_OR_RETURN(Bytes random, RandomBytes(8, env_.random));
      const std::string name = kTempPrefix + HexEncode(random);
      auto file = env_.fs.CreateExclusive(place_.Path(name), 0666);
      if (!file) {
        if (IsExist(file.error()) && attempt < 100) continue;
        return place_.Named(file.error());
      }
      file_ = std::move(*file);
      name_ = name;
      return {};
    }
  }

  platform::WritableFile& file() { return *file_; }
  Result<> Close() {
    auto file = std::move(file_);
    return place_.Named(file->Close());
  }
  // The file now lives under another name; the clean-up leaves its old name alone.
  void Published() { name_.clear(); }
  const std::string& name() const { return name_; }

 private:
  const Env& env_;
  const Placement& place_;
  std::unique_ptr<platform::WritableFile> file_;
  std::string name_;
};

Result<> FillTemp(const std::stop_token& cancel, const Placement& place, TempFile& temp,
                  const std::string& staged) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(staged, O_RDONLY));
  FdSource source(fd.get(), staged);
  FileSink sink(temp.file());
  auto copied = Copy(cancel, sink, source);
  auto closed_staged = fd.Close();
  auto flushed = copied ? temp.file().Flush() : Result<>();
  auto closed = temp.Close();
  KV_TRY(place.Named(copied));
  KV_TRY(closed_staged);
  KV_TRY(place.Named(flushed));
  return closed;
}

// Publishes one staged file as `place`'s name under the conflict policy; true when
// the policy skipped it.
Result<bool> copyStaged(const Env& env, const std::stop_token& cancel, const std::string& staged,
                        const Placement& place, std::string_view conflict, const Item& item) {
  std::string name = place.name();
  auto kind = platform::LinkKind(place.Path(name));
  if (!kind && !IsNotFound(kind.error())) return place.Named(kind.error());
  if (kind) {
    if (conflict == kConflictSkip) return true;
    if (conflict == kConflictError) return FileAlreadyExists();
    if (conflict == kConflictRename) {
      name = renamedPath(name, [&](const std::string& candidate) {
        return platform::LinkKind(place.Path(candidate)).has_value();
      });
    }
  }
  TempFile temp(env, place);
  KV_TRY(temp.Create());
  KV_TRY(FillTemp(cancel, place, temp, staged));
  KV_TRY(CheckCancelled(cancel));
  if (!item.ModifiedAt.IsZero()) {
    KV_TRY(place.Named(platform::SetFileTimes(place.Path(temp.name()), item.ModifiedAt)));
  }
  // Both names lie in the one open folder: the move never leaves it (MoveFileExW
  // with MOVEFILE_REPLACE_EXISTING, or MoveFileW, which replaces nothing).
  if (conflict == kConflictOverwrite) {
    KV_TRY(place.Named(env.fs.Rename(place.Path(temp.name()), place.Path(name))));
  } else {
    KV_TRY(place.Named(env.fs.RenameNoReplace(place.Path(temp.name()), place.Path(name))));
  }
  temp.Published();
  KV_TRY(applyAttributes(env, place.Path(name), item));
  return false;
}

// Stages the content of the current entry in `staged`, reporting progress.
Result<> StageEntry(const std::stop_token& cancel, TarReader& reader, const std::string& staged,
                    const std::function<void(std::int64_t)>& update) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(staged, O_WRONLY | O_CREAT | O_EXCL, 0600));
  EntrySource source(reader);
  progressWriter writer(fd.get(), staged, update);
  auto copied = Copy(cancel, writer, source);
  auto closed = fd.Close();
  KV_TRY(copied);
  return closed;
}

Result<> RemoveStaged(const std::string& staged) {
  clearReadonly(staged);
  if (::unlink(staged.c_str()) != 0) return platform::ErrorFromErrno(errno, "remove " + staged);
  return {};
}

Result<> ReadCompletion(TarReader& reader) {
  auto entry = reader.Next();
  if (!entry) return entry.error().Wrap(ErrStreamIncomplete.text);
  if (entry->name != kCompleteEntry || !entry->regular || entry->size > kMaxCompleteBytes) {
    return Error(ErrStreamIncomplete);
  }
  auto text = reader.ReadAll();
  if (!text) return Error(ErrStreamIncomplete);
  auto value = ParseJson(*text);
  if (!value || !value->is_object()) return Error(ErrStreamIncomplete);
  bool complete = false;
  if (!ReadField(*value, "complete", complete) || !complete) return Error(ErrStreamIncomplete);
  auto end = reader.Next();
  if (end || !Is(end.error(), ErrEOF)) return Error(ErrUnexpectedData);
  return {};
}

// The folder below which the items of a plan are written: the destination, or in
// exact mode the folder that holds it (for a folder item, the destination itself).
std::string RootOf(std::string_view destination, bool exact, const Plan& plan) {
  const std::string cleaned = winpath::Clean(destination);
  if (!exact || plan.Items.front().Directory) return cleaned;
  return WindowsParent(cleaned);
}

Result<> ReceiveItems(const Env& env, const std::stop_token& cancel, TarReader& reader,
                      const Plan& plan, std::string_view destination, bool exact,
                      std::string_view conflict, const ProgressFunc& progress,
                      StageFolders& stage_folders) {
  auto report = [&](const Progress& p) {
    if (progress) progress(plan, p);
  };
  DestinationRoot root(env, RootOf(destination, exact, plan));
  for (std::size_t i = 0; i < plan.Items.size(); ++i) {
    KV_TRY(CheckCancelled(cancel));
    const Item& item = plan.Items[i];
    const int index = static_cast<int>(i);
    KV_ASSIGN_OR_RETURN(std::string target, plan.Destination(destination, exact, i));
    if (item.Directory) {
      if (target == root.windows()) {
        KV_TRY(root.Open());
      } else {
        Placement place;
        KV_TRY(place.Open(env, root, target, /*whole=*/true, /*create=*/true));
      }
      report({.Index = index, .Bytes = 0, .Complete = true, .Skipped = false});
      continue;
    }
    KV_ASSIGN_OR_RETURN(TarEntry entry, reader.Next());
    if (entry.name != kFileEntryPrefix + std::to_string(i) || !entry.regular ||
        entry.size != item.Size) {
      return Error(ErrInvalidFileRecord);
    }
    KV_ASSIGN_OR_RETURN(const std::string staged, stage_folders.PayloadFor(item.Size));
    KV_TRY(StageEntry(cancel, reader, staged, [&](std::int64_t bytes) {
      report({.Index = index, .Bytes = bytes, .Complete = false, .Skipped = false});
    }));
    Placement place;
    Result<bool> skipped = false;
    if (auto placed = place.Open(env, root, target, /*whole=*/false, /*create=*/true); !placed) {
      skipped = std::unexpected(placed.error());
    } else {
      skipped = copyStaged(env, cancel, staged, place, conflict, item);
    }
    auto removed = RemoveStaged(staged);
    KV_TRY(skipped);
    KV_TRY(removed);
    report({.Index = index, .Bytes = 0, .Complete = true, .Skipped = *skipped});
  }
  KV_TRY(ReadCompletion(reader));
  for (std::size_t i = plan.Items.size(); i-- > 0;) {
    if (!plan.Items[i].Directory) continue;
    KV_ASSIGN_OR_RETURN(std::string target, plan.Destination(destination, exact, i));
    if (target == root.windows()) {
      KV_TRY(root.Open());
      KV_TRY(applyAttributes(env, root.native(), plan.Items[i]));
      continue;
    }
    Placement place;
    KV_TRY(place.Open(env, root, target, /*whole=*/false, /*create=*/false));
    KV_TRY(applyAttributes(env, place.Path(place.name()), plan.Items[i]));
  }
  return CheckCancelled(cancel);
}

}  // namespace

Error ReceiveFailure(const Error& receive_error, std::string_view trailer) {
  if (trailer.empty()) return receive_error;
  auto text = UnescapeTrailer(trailer);
  if (!text) return receive_error;
  return Error("復元データの展開に失敗しました: " + *text, receive_error);
}

std::string renamedPath(std::string_view path,
                        const std::function<bool(const std::string&)>& taken) {
  std::size_t sep = path.find_last_of("\\/");
  std::size_t dot = path.find_last_of('.');
  if (dot != std::string_view::npos && sep != std::string_view::npos && dot < sep) {
    dot = std::string_view::npos;
  }
  const std::string_view stem = dot == std::string_view::npos ? path : path.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : path.substr(dot);
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    if (!taken(candidate)) return candidate;
  }
}

Result<std::string> movePath(std::string_view path) {
  if (path.starts_with("\\\\?\\")) return std::string(path);
  if (!winpath::IsAbs(path)) return Error(ErrInvalidDestination);
  if (path.size() >= 2 && winpath::IsSeparator(path[0]) && winpath::IsSeparator(path[1])) {
    return "\\\\?\\UNC\\" + std::string(path.substr(2));
  }
  return "\\\\?\\" + std::string(path);
}

Result<> Receive(std::stop_token cancel, ByteSource& source, std::string_view destination,
                 bool exact, std::string_view conflict, const ProgressFunc& progress,
                 const ReceiveEnv& options) {
  if (conflict.empty()) conflict = kConflictError;
  if (conflict != kConflictError && conflict != kConflictSkip && conflict != kConflictRename &&
      conflict != kConflictOverwrite) {
    return Error(ErrInvalidConflict);
  }
  contextReader stream(cancel, source);
  KV_ASSIGN_OR_RETURN(auto reader, TarReader::Open(stream));
  KV_ASSIGN_OR_RETURN(TarEntry first, reader->Next());
  if (first.name != kPlanEntry || !first.regular || first.size > kMaxPlanBytes) {
    return Error(ErrInvalidStream);
  }
  KV_ASSIGN_OR_RETURN(std::string plan_json, reader->ReadAll());
  KV_ASSIGN_OR_RETURN(Plan plan, DecodePlan(plan_json));
  KV_TRY(plan.Validate(exact));
  if (!winpath::IsAbs(destination)) return Error(ErrDestinationNotAbsolute);

  const platform::MachineDescription* machine = options.machine;
  if (machine == nullptr) {
    KV_ASSIGN_OR_RETURN(machine, platform::CurrentMachine());
  }
  Env env{options.fs ? *options.fs : platform::LocalFileSystem(), *machine,
          options.random ? *options.random : SecureRandom()};

  if (progress) progress(plan, Progress{});
  StageFolders stage_folders;
  KV_TRY(stage_folders.Open());
  auto result = ReceiveItems(env, cancel, *reader, plan, destination, exact, conflict, progress,
                             stage_folders);
  stage_folders.Remove();
  return result;
}

}  // namespace kv::spyglass::transfer
