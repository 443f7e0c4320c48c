#include "internal/spyglass/transfer/receive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/eof.h"
#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/platform/native_path.h"
#include "internal/platform/restore_staging.h"
#include "internal/platform/win32.h"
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

// Moves a file to a name that must not exist; a target that appeared meanwhile is
// never replaced (MoveFileW).
Result<> publishExclusive(const Env& env, const std::string& from, const std::string& to) {
  KV_ASSIGN_OR_RETURN(std::string from_long, movePath(from));
  KV_ASSIGN_OR_RETURN(std::string to_long, movePath(to));
  KV_ASSIGN_OR_RETURN(std::string from_native, Native(env, from_long));
  KV_ASSIGN_OR_RETURN(std::string to_native, Native(env, to_long));
  return env.fs.RenameNoReplace(from_native, to_native);
}

// Moves a file onto its target, replacing an existing file (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING).
Result<> publishReplace(const Env& env, const std::string& from, const std::string& to) {
  KV_ASSIGN_OR_RETURN(std::string from_long, movePath(from));
  KV_ASSIGN_OR_RETURN(std::string to_long, movePath(to));
  KV_ASSIGN_OR_RETURN(std::string from_native, Native(env, from_long));
  KV_ASSIGN_OR_RETURN(std::string to_native, Native(env, to_long));
  return env.fs.Rename(from_native, to_native);
}

// The temporary file beside a target: created new, and on every way out closed,
// cleared and removed, unless it was published under the target's name.
class TempFile {
 public:
  explicit TempFile(const Env& env) : env_(env) {}
  ~TempFile() {
    if (file_) (void)file_->Close();
    if (native_.empty()) return;
    (void)winattr::Set(native_, platform::FILE_ATTRIBUTE_NORMAL, env_.fs, env_.machine);
    (void)env_.fs.Remove(native_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates ".spyglass-copy-*" in the Windows folder `folder`.
  Result<> Create(const std::string& folder) {
    KV_ASSIGN_OR_RETURN(std::string native_folder, Native(env_, folder));
    for (int attempt = 0;; ++attempt) {
      KV_ASSIGN_OR_RETURN(Bytes random, RandomBytes(8, env_.random));
      const std::string name = kTempPrefix + HexEncode(random);
      const std::string native = native_folder + "/" + name;
      auto file = env_.fs.CreateExclusive(native, 0666);
      if (!file) {
        if (IsExist(file.error()) && attempt < 100) continue;
        return file.error();
      }
      file_ = std::move(*file);
      native_ = native;
      windows_ = winpath::Join(folder, name);
      return {};
    }
  }

  platform::WritableFile& file() { return *file_; }
  Result<> Close() {
    auto file = std::move(file_);
    return file->Close();
  }
  // The file now lives under another name; the clean-up leaves its old name alone.
  void Published() { native_.clear(); }
  const std::string& native() const { return native_; }
  const std::string& windows() const { return windows_; }

 private:
  const Env& env_;
  std::unique_ptr<platform::WritableFile> file_;
  std::string native_;
  std::string windows_;
};

Result<> FillTemp(const std::stop_token& cancel, TempFile& temp, const std::string& staged) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(staged, O_RDONLY));
  FdSource source(fd.get(), staged);
  FileSink sink(temp.file());
  auto copied = Copy(cancel, sink, source);
  auto closed_staged = fd.Close();
  auto flushed = copied ? temp.file().Flush() : Result<>();
  auto closed = temp.Close();
  KV_TRY(copied);
  KV_TRY(closed_staged);
  KV_TRY(flushed);
  return closed;
}

// Publishes one staged file at `target` under the conflict policy; true when the
// policy skipped it.
Result<bool> copyStaged(const Env& env, const std::stop_token& cancel, const std::string& staged,
                        std::string target, std::string_view conflict, const Item& item) {
  KV_ASSIGN_OR_RETURN(std::string native_target, Native(env, target));
  auto kind = platform::LinkKind(native_target);
  if (!kind && !IsNotFound(kind.error())) return kind.error();
  if (kind) {
    if (conflict == kConflictSkip) return true;
    if (conflict == kConflictError) return FileAlreadyExists();
    if (conflict == kConflictRename) {
      target = renamedPath(target, [&](const std::string& candidate) {
        auto native = Native(env, candidate);
        return native && platform::LinkKind(*native).has_value();
      });
    }
  }
  const std::string folder = WindowsParent(target);
  KV_ASSIGN_OR_RETURN(std::string native_folder, Native(env, folder));
  KV_TRY(env.fs.MakeFolders(native_folder, kFolderMode));
  TempFile temp(env);
  KV_TRY(temp.Create(folder));
  KV_TRY(FillTemp(cancel, temp, staged));
  KV_TRY(CheckCancelled(cancel));
  if (!item.ModifiedAt.IsZero()) {
    KV_TRY(platform::SetFileTimes(temp.native(), item.ModifiedAt));
  }
  if (conflict == kConflictOverwrite) {
    KV_TRY(publishReplace(env, temp.windows(), target));
  } else {
    KV_TRY(publishExclusive(env, temp.windows(), target));
  }
  temp.Published();
  KV_TRY(applyAttributes(env, target, item));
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

Result<> ReceiveItems(const Env& env, const std::stop_token& cancel, TarReader& reader,
                      const Plan& plan, std::string_view destination, bool exact,
                      std::string_view conflict, const ProgressFunc& progress,
                      StageFolders& stage_folders) {
  auto report = [&](const Progress& p) {
    if (progress) progress(plan, p);
  };
  for (std::size_t i = 0; i < plan.Items.size(); ++i) {
    KV_TRY(CheckCancelled(cancel));
    const Item& item = plan.Items[i];
    const int index = static_cast<int>(i);
    KV_ASSIGN_OR_RETURN(std::string target, plan.Destination(destination, exact, i));
    if (item.Directory) {
      KV_ASSIGN_OR_RETURN(std::string native, Native(env, target));
      KV_TRY(env.fs.MakeFolders(native, kFolderMode));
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
    auto skipped = copyStaged(env, cancel, staged, target, conflict, item);
    auto removed = RemoveStaged(staged);
    KV_TRY(skipped);
    KV_TRY(removed);
    report({.Index = index, .Bytes = 0, .Complete = true, .Skipped = *skipped});
  }
  KV_TRY(ReadCompletion(reader));
  for (std::size_t i = plan.Items.size(); i-- > 0;) {
    if (!plan.Items[i].Directory) continue;
    KV_ASSIGN_OR_RETURN(std::string target, plan.Destination(destination, exact, i));
    KV_TRY(applyAttributes(env, target, plan.Items[i]));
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
