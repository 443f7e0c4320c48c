#include "internal/spyglass/transfer/receive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

// Writes into a file opened through the FileSystem and starts the writeback of
// every kWritebackStep bytes as they are written, so that the device is busy while
// the copy goes on and the flush at its end waits for the last step only.
class FileSink final : public ByteSink {
 public:
  static constexpr std::uint64_t kWritebackStep = std::uint64_t{16} << 20;

  explicit FileSink(platform::WritableFile& file) : file_(file) {}
  Result<> Write(ByteView data) override {
    KV_TRY(file_.Write(data));
    written_ += data.size();
    if (written_ - started_ >= kWritebackStep) {
      file_.StartWriteback(written_);
      started_ = written_;
    }
    return {};
  }

 private:
  platform::WritableFile& file_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;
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
      // A folder that is there already is opened at once; only a missing one costs
      // the creation as well.
      const int at = folder.valid() ? folder.get() : root_fd;
      auto next = OpenFolderAt(at, parts[i], /*create=*/false, kFolderMode);
      if (!next && create && next.error().code().value() == ENOENT) {
        next = OpenFolderAt(at, parts[i], /*create=*/true, kFolderMode);
      }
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

// Copies the staged file into `temp`, which stays open for its flush: inside the
// system in steps of FileSink::kWritebackStep, each step's writeback started at
// once, or, where the system cannot copy between the two, through memory.
Result<> FillTemp(const std::stop_token& cancel, const Placement& place, TempFile& temp,
                  const std::string& staged, std::int64_t size) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(staged, O_RDONLY));
  auto copied = [&]() -> Result<> {
    std::uint64_t done = 0;
    while (done < static_cast<std::uint64_t>(size)) {
      KV_TRY(CheckCancelled(cancel));
      auto n = temp.file().WriteFrom(
          fd.get(), done,
          std::min(FileSink::kWritebackStep, static_cast<std::uint64_t>(size) - done));
      if (!n && done == 0 && platform::Win32CodeOf(n.error()) == platform::ERROR_NOT_SUPPORTED) {
        FdSource source(fd.get(), staged);
        FileSink sink(temp.file());
        KV_TRY(Copy(cancel, sink, source, CopyPieceFor(size)));
        return {};
      }
      if (!n) return n.error();
      if (*n == 0) break;
      done += *n;
      temp.file().StartWriteback(done);
    }
    return {};
  }();
  auto closed_staged = fd.Close();
  KV_TRY(place.Named(copied));
  return closed_staged;
}

// Writes a payload held in memory into `temp`, which stays open for its flush.
Result<> FillTempFromMemory(const std::stop_token& cancel, const Placement& place, TempFile& temp,
                            ByteView payload) {
  KV_TRY(CheckCancelled(cancel));
  return place.Named(temp.file().Write(payload));
}

// Flushes and closes a filled temporary file.
Result<> FlushTemp(const Placement& place, TempFile& temp) {
  auto flushed = temp.file().Flush();
  auto closed = temp.Close();
  KV_TRY(place.Named(flushed));
  return closed;
}

// Whether `name` exists in `place`'s folder (a link counts as it is).
Result<bool> Taken(const Placement& place, const std::string& name) {
  auto kind = platform::LinkKind(place.Path(name));
  if (kind) return true;
  if (IsNotFound(kind.error())) return false;
  return place.Named(kind.error());
}

// Moves the flushed `temp` to `place`'s name under the conflict policy and gives
// it the item's attributes; true when the policy skipped it (the temporary file
// then goes with `temp`). `times` is the result of giving the temporary file the
// item's modification time, done before its flush; it counts only once the
// cancellation was checked.
Result<bool> Publish(const Env& env, const std::stop_token& cancel, const Placement& place,
                     TempFile& temp, std::string_view conflict, const Item& item,
                     const Result<>& times) {
  std::string name = place.name();
  KV_ASSIGN_OR_RETURN(bool taken, Taken(place, name));
  if (taken) {
    if (conflict == kConflictSkip) return true;
    if (conflict == kConflictError) return FileAlreadyExists();
    if (conflict == kConflictRename) {
      name = renamedPath(name, [&](const std::string& candidate) {
        return platform::LinkKind(place.Path(candidate)).has_value();
      });
    }
  }
  KV_TRY(CheckCancelled(cancel));
  KV_TRY(times);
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

// Stages the content of the current entry, `size` bytes, in memory: read in
// pieces of up to kCopyPiece, each reported once it is in.
Result<> StageEntryInMemory(const std::stop_token& cancel, TarReader& reader, std::int64_t size,
                            Bytes& payload, const std::function<void(std::int64_t)>& update) {
  EntrySource entry(reader);
  contextReader source(cancel, entry);
  payload.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < payload.size()) {
    const std::size_t want = std::min(kCopyPiece, payload.size() - got);
    KV_ASSIGN_OR_RETURN(std::size_t n,
                        source.Read(std::span<std::uint8_t>(payload.data() + got, want)));
    if (n == 0) break;
    got += n;
    if (update) update(static_cast<std::int64_t>(got));
  }
  payload.resize(got);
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

// How far the files may run ahead of their publication: at most kAheadMost items
// and kAheadBytes of payloads held in memory for their writers. The flushing
// threads, and the size from which a file waits for the ones before it (so that
// its progress shows while it arrives). Flushing many files at once lets the
// device take them together, and files of several folders in flight spare the
// flushes of one folder waiting for one another.
constexpr std::size_t kAheadMost = 1024;
constexpr std::size_t kAheadBytes = std::size_t{32} << 20;
constexpr std::size_t kWriterThreads = 32;
constexpr std::int64_t kLiveProgressFrom = 1 << 20;
// The largest payload held in memory rather than in the stage folder.
constexpr std::int64_t kMemoryPayloadMost = std::int64_t{4} << 20;

// One item between its arrival and its publication. Folders and files that the
// policy skipped on arrival only wait for their turn to be reported.
struct Arrived {
  int index = 0;
  const Item* item = nullptr;
  Placement place;
  std::unique_ptr<TempFile> temp;  // the file to publish; null for a folder or a skip
  bool skipped = false;
  // A file to be written by the pipeline's threads: created and filled from
  // `payload` when `temp` is still null, else only given its time and flushed.
  bool write = false;
  bool in_memory = false;  // the payload is in `payload`, not yet in the file
  Bytes payload;
  // The stage's progress reports, given when the item's turn comes.
  std::vector<std::int64_t> bytes;
  // The threads' results: creation, content, flush and close; the time.
  std::mutex mu;
  std::condition_variable cv;
  bool written = false;
  Result<> write_result;
  Result<> times_result;
};

// The randomness of one receive, shared by the writing threads.
class LockedRandom final : public RandomSource {
 public:
  explicit LockedRandom(RandomSource& base) : base_(base) {}
  Result<> Fill(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mu_);
    return base_.Fill(out);
  }

 private:
  RandomSource& base_;
  std::mutex mu_;
};

// Creates the temporary file of `item` when it has none yet. False when that
// failed (the item's result is set).
bool CreateArrived(const Env& env, Arrived& item) {
  if (item.temp) return true;
  auto temp = std::make_unique<TempFile>(env, item.place);
  if (auto made = temp->Create(); !made) {
    item.payload = Bytes();
    item.write_result = std::move(made);
    return false;
  }
  item.temp = std::move(temp);
  return true;
}

// Writes the payload of `item` (when it came in memory) into its temporary
// file, gives the file the item's time (before the flush, so that the flush takes
// the time along), flushes and closes it.
void WriteCreated(const std::stop_token& cancel, Arrived& item) {
  auto written = [&]() -> Result<> {
    if (item.in_memory) KV_TRY(FillTempFromMemory(cancel, item.place, *item.temp, item.payload));
    return {};
  }();
  item.payload = Bytes();
  if (written && !item.item->ModifiedAt.IsZero()) {
    item.times_result = item.place.Named(
        platform::SetFileTimes(item.place.Path(item.temp->name()), item.item->ModifiedAt));
  }
  if (written) written = FlushTemp(item.place, *item.temp);
  item.write_result = std::move(written);
}

// Marks `item` written: under its lock, so that the receiving task, once it sees
// the item written, may drop it at once.
void MarkWritten(Arrived& item) {
  std::lock_guard lock(item.mu);
  item.written = true;
  item.cv.notify_all();
}

// Received items in plan order: one thread creates and writes the files as they
// arrive, in plan order (a creation takes its folder's lock and, on some file
// systems, a search for a free inode, so several at once gain nothing), a few
// threads flush them, and the items are published (moved into place, reported)
// strictly in order on the receiving task, each only after its own flush. Every
// way out waits for the threads still running before the temporary files go.
class Pipeline {
 public:
  Pipeline(const Env& env, const std::stop_token& cancel, std::string_view conflict,
           const std::function<void(const Progress&)>& report)
      : env_(env), cancel_(cancel), conflict_(conflict), report_(report) {}
  ~Pipeline() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    create_cv_.notify_all();
    if (creator_.joinable()) creator_.join();
    for (auto& t : threads_) t.join();
    // Jobs still queued never ran: their files are removed unflushed.
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Nothing waits for its turn: a new item's progress can be reported at once.
  bool idle() const { return waiting_.empty(); }

  // Takes `item` in its turn, its file (if any) to be written first; publishes the
  // items whose turn has come and, while too many wait, waits for the oldest.
  Result<> Add(std::unique_ptr<Arrived> item) {
    if (item->write) Write(*item);
    waiting_.push_back(std::move(item));
    for (;;) {
      if (waiting_.empty()) return {};
      Arrived& front = *waiting_.front();
      if (front.write && waiting_.size() <= kAheadMost && !OverBytes()) {
        std::lock_guard lock(front.mu);
        if (!front.written) return {};
      }
      KV_TRY(PublishFront());
    }
  }

  // Publishes everything that waits, in order.
  Result<> Drain() {
    while (!waiting_.empty()) KV_TRY(PublishFront());
    return {};
  }

 private:
  bool OverBytes() {
    std::lock_guard lock(mu_);
    return payload_bytes_ > kAheadBytes;
  }

  // Queues the writing of `item`: its creation, or only its flush when its file
  // exists already.
  void Write(Arrived& item) {
    std::lock_guard lock(mu_);
    payload_bytes_ += item.payload.size();
    if (item.temp) {
      QueueFlush(item);
      return;
    }
    create_queue_.push_back(&item);
    if (!creator_.joinable()) creator_ = std::thread([this] { CreateLoop(); });
    create_cv_.notify_one();
  }

  // Queues the flush of `item`, starting another thread while every thread is busy
  // and there are fewer than kWriterThreads. Called with mu_ held.
  void QueueFlush(Arrived& item) {
    flush_queue_.push_back(&item);
    if (idle_ < flush_queue_.size() && threads_.size() < kWriterThreads) {
      threads_.emplace_back([this] { FlushLoop(); });
    }
    cv_.notify_one();
  }

  void CreateLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      create_cv_.wait(lock, [&] { return stop_ || !create_queue_.empty(); });
      if (stop_) return;
      Arrived* item = create_queue_.front();
      create_queue_.pop_front();
      const std::size_t payload = item->payload.size();
      lock.unlock();
      const bool made = CreateArrived(env_, *item);
      if (!made) MarkWritten(*item);
      lock.lock();
      if (made) {
        QueueFlush(*item);
      } else {
        payload_bytes_ -= payload;
      }
    }
  }

  void FlushLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !flush_queue_.empty(); });
      --idle_;
      if (stop_) return;
      Arrived* item = flush_queue_.front();
      flush_queue_.pop_front();
      const std::size_t payload = item->payload.size();
      lock.unlock();
      WriteCreated(cancel_, *item);
      MarkWritten(*item);
      lock.lock();
      payload_bytes_ -= payload;
    }
  }

  // Publishes the oldest item once it is written; an item that fails is dropped
  // with its temporary file.
  Result<> PublishFront() {
    std::unique_ptr<Arrived> item = std::move(waiting_.front());
    waiting_.pop_front();
    Result<bool> skipped = item->skipped;
    if (item->write) {
      {
        std::unique_lock lock(item->mu);
        item->cv.wait(lock, [&] { return item->written; });
      }
      if (!item->write_result) return item->write_result.error();
      KV_ASSIGN_OR_RETURN(skipped, Publish(env_, cancel_, item->place, *item->temp, conflict_,
                                           *item->item, item->times_result));
    }
    for (std::int64_t bytes : item->bytes) {
      report_({.Index = item->index, .Bytes = bytes, .Complete = false, .Skipped = false});
    }
    report_({.Index = item->index, .Bytes = 0, .Complete = true, .Skipped = *skipped});
    return {};
  }

  const Env& env_;
  const std::stop_token& cancel_;
  std::string_view conflict_;
  const std::function<void(const Progress&)>& report_;
  std::deque<std::unique_ptr<Arrived>> waiting_;  // the receiving task's own

  std::mutex mu_;
  std::condition_variable cv_;         // flush_queue_ or stop_ changed
  std::condition_variable create_cv_;  // create_queue_ or stop_ changed
  std::deque<Arrived*> create_queue_;  // guarded by mu_
  std::deque<Arrived*> flush_queue_;   // guarded by mu_
  std::size_t payload_bytes_ = 0;      // payloads queued or being written; guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::size_t idle_ = 0;               // flushing threads waiting for work; guarded by mu_
  std::thread creator_;                // started with the first creation
  std::vector<std::thread> threads_;   // guarded by mu_ until destruction
};

// Stages file item `i` (entry `entry`); on arrival a policy of "skip" or "error"
// settles a target that exists already. A small payload stays in memory for a
// writing thread; a large one is copied beside its target into a temporary file
// here, left for its flush. Progress goes to `live` or, while earlier items wait,
// into the item's own reports.
Result<> ArriveFile(const Env& env, const std::stop_token& cancel, TarReader& reader,
                    DestinationRoot& root, const std::string& target, StageFolders& stage_folders,
                    std::string_view conflict, bool live,
                    const std::function<void(const Progress&)>& report, Arrived& arrived) {
  const std::function<void(std::int64_t)> update = [&](std::int64_t bytes) {
    if (live) {
      report({.Index = arrived.index, .Bytes = bytes, .Complete = false, .Skipped = false});
    } else {
      arrived.bytes.push_back(bytes);
    }
  };
  // A small payload is held in memory: a stage file for it would cost more system
  // calls than its bytes.
  const bool in_memory = arrived.item->Size <= kMemoryPayloadMost;
  std::string staged;
  if (in_memory) {
    KV_TRY(StageEntryInMemory(cancel, reader, arrived.item->Size, arrived.payload, update));
  } else {
    KV_ASSIGN_OR_RETURN(staged, stage_folders.PayloadFor(arrived.item->Size));
    KV_TRY(StageEntry(cancel, reader, staged, update));
  }
  auto copied = [&]() -> Result<> {
    KV_TRY(arrived.place.Open(env, root, target, /*whole=*/false, /*create=*/true));
    if (conflict == kConflictSkip || conflict == kConflictError) {
      KV_ASSIGN_OR_RETURN(bool taken, Taken(arrived.place, arrived.place.name()));
      if (taken && conflict == kConflictError) return FileAlreadyExists();
      if (taken) {
        arrived.skipped = true;
        return {};
      }
    }
    arrived.write = true;
    arrived.in_memory = in_memory;
    if (in_memory) return {};
    auto temp = std::make_unique<TempFile>(env, arrived.place);
    KV_TRY(temp->Create());
    KV_TRY(FillTemp(cancel, arrived.place, *temp, staged, arrived.item->Size));
    arrived.temp = std::move(temp);
    return {};
  }();
  if (in_memory) {
    if (!arrived.write) arrived.payload = Bytes();
    return copied;
  }
  auto removed = removeStaged(staged);
  KV_TRY(copied);
  return removed;
}

Result<> ReceiveItems(const Env& env, const std::stop_token& cancel, TarReader& reader,
                      const Plan& plan, std::string_view destination, bool exact,
                      std::string_view conflict, const ProgressFunc& progress,
                      StageFolders& stage_folders) {
  const std::function<void(const Progress&)> report = [&](const Progress& p) {
    if (progress) progress(plan, p);
  };
  DestinationRoot root(env, RootOf(destination, exact, plan));
  Pipeline pipeline(env, cancel, conflict, report);
  // An item that fails on arrival fails the receive after the items before it
  // were published, as when each is published before the next arrives.
  auto failed = [&](const Error& err) -> Result<> {
    KV_TRY(pipeline.Drain());
    return err;
  };
  for (std::size_t i = 0; i < plan.Items.size(); ++i) {
    if (auto cancelled = CheckCancelled(cancel); !cancelled) return failed(cancelled.error());
    const Item& item = plan.Items[i];
    auto arrived = std::make_unique<Arrived>();
    arrived->index = static_cast<int>(i);
    arrived->item = &item;
    auto target = plan.Destination(destination, exact, i);
    if (!target) return failed(target.error());
    if (item.Directory) {
      if (*target == root.windows()) {
        if (auto opened = root.Open(); !opened) return failed(opened.error());
      } else if (auto opened = arrived->place.Open(env, root, *target, /*whole=*/true,
                                                   /*create=*/true);
                 !opened) {
        return failed(opened.error());
      }
      KV_TRY(pipeline.Add(std::move(arrived)));
      continue;
    }
    auto entry = reader.Next();
    if (!entry) return failed(entry.error());
    if (entry->name != kFileEntryPrefix + std::to_string(i) || !entry->regular ||
        entry->size != item.Size) {
      return failed(Error(ErrInvalidFileRecord));
    }
    if (!pipeline.idle() && item.Size >= kLiveProgressFrom) KV_TRY(pipeline.Drain());
    if (auto got = ArriveFile(env, cancel, reader, root, *target, stage_folders, conflict,
                              pipeline.idle(), report, *arrived);
        !got) {
      return failed(got.error());
    }
    KV_TRY(pipeline.Add(std::move(arrived)));
  }
  KV_TRY(pipeline.Drain());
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
  LockedRandom random(options.random ? *options.random : SecureRandom());
  Env env{options.fs ? *options.fs : platform::LocalFileSystem(), *machine, random};

  if (progress) progress(plan, Progress{});
  StageFolders stage_folders;
  KV_TRY(stage_folders.Open());
  auto result = ReceiveItems(env, cancel, *reader, plan, destination, exact, conflict, progress,
                             stage_folders);
  stage_folders.Remove();
  return result;
}

}  // namespace kv::spyglass::transfer
