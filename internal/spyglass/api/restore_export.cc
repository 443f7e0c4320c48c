#include "internal/spyglass/api/restore_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/base/native_file.h"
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
  return [&volume, &entries, cancel](std::size_t index, const std::string& stage_file) -> Result<> {
    KV_ASSIGN_OR_RETURN(ImageFileContent opened, volume.Open(entries.at(index).path));
    UniqueFd fd(::open(stage_file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd.valid()) return errnoError("open " + stage_file);
    SequentialSource source(*opened.content);
    FdSink sink(fd.get(), stage_file);
    Result<> result;
    const std::size_t piece = transfer::CopyPieceFor(opened.size);
    if (auto copied = transfer::Copy(cancel, sink, source, piece); !copied) {
      result = copied.error();
    }
    if (result && ::fsync(fd.get()) != 0) result = errnoError("fsync " + stage_file);
    if (auto closed = fd.Close(); !closed && result) {
      result = Error(closed.error().code(), "close " + stage_file);
    }
    return result;
  };
}

}  // namespace kv::spyglass::api
