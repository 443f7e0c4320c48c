#include "internal/spyglass/api/restore_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/native_file.h"
#include "internal/spyglass/transfer/errors.h"
#include "internal/spyglass/transfer/stream.h"

namespace kv::spyglass::api {

namespace {

// The reply body as the stream writer's sink. The archive writer hands over each
// header, piece and padding on its own; they are gathered here into writes of up
// to kReplyPiece bytes, so that a small file costs one write to the connection,
// not several. Flush sends what was gathered.
class ReplySink final : public transfer::ByteSink {
 public:
  static constexpr std::size_t kReplyPiece = 64 * 1024;

  explicit ReplySink(httpx::ResponseWriter& w) : w_(w) { pending_.reserve(kReplyPiece); }
  Result<> Write(ByteView data) override {
    if (pending_.size() + data.size() > kReplyPiece) KV_TRY(Send());
    if (data.size() >= kReplyPiece) return w_.Write(data);
    pending_.insert(pending_.end(), data.begin(), data.end());
    return {};
  }
  Result<> Flush() override {
    KV_TRY(Send());
    return w_.Flush();
  }
  // Writes what was gathered.
  Result<> Send() {
    if (pending_.empty()) return {};
    auto written = w_.Write(ByteView(pending_.data(), pending_.size()));
    pending_.clear();
    return written;
  }

 private:
  httpx::ResponseWriter& w_;
  Bytes pending_;
};

// A ReaderAt read from offset 0 to its end as a byte stream.
class SequentialSource final : public transfer::ByteSource {
 public:
  explicit SequentialSource(ReaderAt& reader) : reader_(reader) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    ReadAtResult r = reader_.ReadAt(out, offset_);
    offset_ += static_cast<std::int64_t>(r.count);
    if (r.error && !r.eof()) return *r.error;
    if (r.count == 0 && !out.empty() && !r.error) {
      // A reader that returns nothing without saying why has ended.
      return std::size_t{0};
    }
    return r.count;
  }

 private:
  ReaderAt& reader_;
  std::int64_t offset_ = 0;
};

// A native file descriptor as the copy's sink.
class FdSink final : public transfer::ByteSink {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<> Write(ByteView data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(std::error_code(errno, std::generic_category()), "write " + path_);
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

Error errnoError(const std::string& what) {
  return Error(std::error_code(errno, std::generic_category()), what);
}

// Creates the stage file `stage_file` exclusively (0600), fills it with `fill`,
// flushes it to disk and closes it; the first error of fill, flush and close.
template <class Fill>
Result<> FillStageFile(const std::string& stage_file, Fill&& fill) {
  UniqueFd fd(::open(stage_file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) return errnoError("open " + stage_file);
  FdSink sink(fd.get(), stage_file);
  Result<> result = fill(sink);
  if (result && ::fsync(fd.get()) != 0) result = errnoError("fsync " + stage_file);
  if (auto closed = fd.Close(); !closed && result) {
    result = Error(closed.error().code(), "close " + stage_file);
  }
  return result;
}

// Writes `data` as the new stage file `stage_file`.
Result<> WriteStageFile(const std::string& stage_file, ByteView data) {
  return FillStageFile(stage_file, [&](FdSink& sink) { return sink.Write(data); });
}

// Stages image entry `entry` by reading it through `volume` straight into the
// stage file, with cancellation between pieces.
Result<> StageThroughVolume(RestoreVolume& volume, const ImageItem& entry,
                            const std::string& stage_file, const std::stop_token& cancel) {
  KV_ASSIGN_OR_RETURN(ImageFileContent opened, volume.Open(entry.path));
  return FillStageFile(stage_file, [&](FdSink& sink) -> Result<> {
    SequentialSource source(*opened.content);
    KV_TRY(transfer::Copy(cancel, sink, source, transfer::CopyPieceFor(opened.size)));
    return {};
  });
}

// Reads the files of an image restore into memory ahead of the stream, in plan
// order, on a thread of its own, so that finding and decoding the next files
// overlaps with staging and sending the current one. Files of up to kFileMax
// bytes are read in batches of about kBatch bytes (RestoreVolume::ReadFiles, which
// reads a batch in the order its bytes lie in the partition); at most kBudget
// bytes wait in memory. A larger file is not read ahead: the reading stops before
// it until the stream has staged it through the volume itself, so that the volume
// is never used by two threads at once.
class ImagePrefetch {
 public:
  static constexpr std::int64_t kFileMax = 4 * 1024 * 1024;
  static constexpr std::int64_t kBatch = 32 * 1024 * 1024;
  static constexpr std::size_t kBatchFiles = 8192;
  static constexpr std::int64_t kBudget = kBatch + kBatch / 4;

  ImagePrefetch(RestoreVolume& volume, const std::vector<ImageItem>& entries,
                std::stop_token cancel)
      : volume_(volume), entries_(entries), cancel_(std::move(cancel)) {}
  ~ImagePrefetch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ImagePrefetch(const ImagePrefetch&) = delete;
  ImagePrefetch& operator=(const ImagePrefetch&) = delete;

  // Stages item `index` (called in plan order, for files only): its content read
  // ahead, written into the stage file; or, for a file that is not read ahead,
  // read through the volume.
  Result<> Stage(std::size_t index, const std::string& stage_file) {
    KV_TRY(transfer::CheckCancelled(cancel_));
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.wait(lock, [&] { return slots_.contains(index) || finished_; });
    auto slot = slots_.find(index);
    if (slot == slots_.end()) {
      // Only a cancelled stream ends the reading before its items.
      KV_TRY(transfer::CheckCancelled(cancel_));
      return Error(transfer::ErrCancelled);
    }
    Slot taken = std::move(slot->second);
    slots_.erase(slot);
    lock.unlock();
    if (!taken.batch) {
      Result<> staged = StageThroughVolume(volume_, entries_.at(index), stage_file, cancel_);
      lock.lock();
      released_ = index + 1;
      lock.unlock();
      cv_.notify_all();
      return staged;
    }
    Result<> staged = taken.content ? WriteStageFile(stage_file, *taken.content)
                                    : Result<>(taken.content.error());
    lock.lock();
    // A batch's memory goes when its last file is staged.
    if (--taken.batch->left == 0) {
      waiting_ -= taken.batch->bytes;
      taken.batch->files.buffer.reset();
    }
    lock.unlock();
    cv_.notify_all();
    return staged;
  }

 private:
  // A batch of files read together, while some of its files wait.
  struct Batch {
    ImageFileBatch files;
    std::size_t left = 0;    // files not staged yet
    std::int64_t bytes = 0;  // counted in waiting_
  };
  // What the stream finds for one file: its content in a batch, or (no batch) a
  // file to stage through the volume.
  struct Slot {
    std::shared_ptr<Batch> batch;
    Result<ByteView> content = ByteView();
  };

  void Run() {
    std::stop_callback on_cancel(cancel_, [this] {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    std::size_t i = 0;
    while (!stop_) {
      while (i < entries_.size() && entries_[i].is_dir) ++i;
      if (i >= entries_.size()) break;
      if (std::max<std::int64_t>(entries_[i].size, 0) > kFileMax) {
        slots_.emplace(i, Slot{});
        cv_.notify_all();
        cv_.wait(lock, [&] { return stop_ || released_ > i; });
        ++i;
        continue;
      }
      // The next batch: the small files from i on, up to the next large one.
      std::vector<std::size_t> members;
      std::vector<std::string> paths;
      std::int64_t bytes = 0;
      std::size_t j = i;
      for (; j < entries_.size() && bytes < kBatch && members.size() < kBatchFiles; ++j) {
        const ImageItem& entry = entries_[j];
        if (entry.is_dir) continue;
        const std::int64_t size = std::max<std::int64_t>(entry.size, 0);
        if (size > kFileMax) break;
        members.push_back(j);
        paths.push_back(entry.path);
        bytes += size;
      }
      cv_.wait(lock, [&] { return stop_ || waiting_ == 0 || waiting_ + bytes <= kBudget; });
      if (stop_) break;
      waiting_ += bytes;
      lock.unlock();
      auto batch = std::make_shared<Batch>();
      batch->files = volume_.ReadFiles(paths);
      batch->left = members.size();
      batch->bytes = bytes;
      lock.lock();
      for (std::size_t k = 0; k < members.size(); ++k) {
        Result<ByteView> content = k < batch->files.files.size()
                                       ? std::move(batch->files.files[k])
                                       : Result<ByteView>(Error("file not read"));
        slots_.emplace(members[k], Slot{batch, std::move(content)});
      }
      cv_.notify_all();
      i = j;
    }
    finished_ = true;
    cv_.notify_all();
  }

  RestoreVolume& volume_;
  const std::vector<ImageItem>& entries_;
  const std::stop_token cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Item index to what the stream finds for it.
  std::map<std::size_t, Slot> slots_;  // guarded by mu_
  std::int64_t waiting_ = 0;  // bytes read ahead or being read, not staged yet; guarded by mu_
  std::size_t released_ = 0;  // items before it staged through the volume; guarded by mu_
  bool stop_ = false;         // guarded by mu_
  bool finished_ = false;     // the reading ended; guarded by mu_
  std::thread thread_;        // started by the first Stage
};

}  // namespace

StreamContext::StreamContext(std::stop_token request, std::stop_token host)
    : request_(std::move(request), Forward{&source_}), host_(std::move(host), Forward{&source_}) {}

Result<> streamRestore(httpx::ResponseWriter& w, std::stop_token cancel, const transfer::Plan& plan,
                       const transfer::StageFunc& stage) {
  const httpx::Headers headers = {{"Content-Type", transfer::kMediaType},
                                  {"Cache-Control", "no-store"},
                                  {"Trailer", transfer::kErrorTrailer}};
  KV_TRY(w.Begin(200, headers));
  ReplySink sink(w);
  Result<> sent = transfer::Send(std::move(cancel), sink, plan, stage);
  if (auto rest = sink.Send(); sent && !rest) sent = rest;
  if (!sent) {
    (void)w.Finish({{transfer::kErrorTrailer, transfer::EscapeTrailer(sent.error().message())}});
    return sent;
  }
  return w.Finish();
}

transfer::StageFunc catalogStage(const repository::Reader& reader,
                                 const std::vector<restorePick>& picks, bool verify,
                                 std::stop_token cancel) {
  return [&reader, &picks, verify, cancel](std::size_t index,
                                           const std::string& stage_file) -> Result<> {
    repository::RestoreRequest request;
    request.Entry = picks.at(index).entry;
    request.Target = stage_file;
    request.Verify = verify;
    request.Sync = true;
    request.Context = cancel;
    return reader.RestoreEntry(request);
  };
}

transfer::StageFunc imageStage(RestoreVolume& volume, const std::vector<ImageItem>& entries,
                               std::stop_token cancel) {
  auto prefetch = std::make_shared<ImagePrefetch>(volume, entries, std::move(cancel));
  return [prefetch](std::size_t index, const std::string& stage_file) -> Result<> {
    return prefetch->Stage(index, stage_file);
  };
}

}  // namespace kv::spyglass::api
