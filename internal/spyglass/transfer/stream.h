#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::spyglass::transfer {

// The media type of the restore stream.
inline constexpr char kMediaType[] = "application/x-kelvora-restore";
// The HTTP trailer that carries the error of a stream that failed after its reply
// began, query-escaped (EscapeTrailer).
inline constexpr char kErrorTrailer[] = "X-Spyglass-Restore-Error";
// Entry names of the stream.
inline constexpr char kPlanEntry[] = "plan.json";
inline constexpr char kCompleteEntry[] = "complete.json";
inline constexpr char kFileEntryPrefix[] = "files/";
// The largest plan.json (and any JSON entry) the stream carries.
inline constexpr std::int64_t kMaxPlanBytes = 33554432;
// The largest complete.json a receiver accepts.
inline constexpr std::int64_t kMaxCompleteBytes = 1024;
// The piece size of a copy, unless it names another.
inline constexpr std::size_t kCopyPiece = 32 * 1024;
// The piece size of a copy of a file of `size` bytes that reports nothing per
// piece (the host's into its stage and into the stream, the receiver's from its
// stage beside the target): up to 1 MiB, so that a large file takes few calls,
// and no more than kCopyPiece is set aside for a small one.
inline std::size_t CopyPieceFor(std::int64_t size) {
  constexpr std::int64_t kMost = 1024 * 1024;
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(size, static_cast<std::int64_t>(kCopyPiece), kMost));
}

// A stream of bytes read in order, such as an HTTP reply body.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `out.size()` bytes into `out` and returns the count; 0 only at the
  // end of the stream (for a non-empty `out`).
  virtual Result<std::size_t> Read(std::span<std::uint8_t> out) = 0;
};

// A destination of bytes written in order, such as an HTTP reply body.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data` or fails.
  virtual Result<> Write(ByteView data) = 0;
  // Pushes what was written so far to the peer. Sinks that cannot flush keep the
  // default, which does nothing.
  virtual Result<> Flush() { return {}; }
};

// Reads `source` while cancellation has not been signalled. Once `cancel` is
// signalled every Read fails with ErrCancelled and reads nothing.
class contextReader final : public ByteSource {
 public:
  contextReader(std::stop_token cancel, ByteSource& source)
      : cancel_(std::move(cancel)), source_(source) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override;

 private:
  std::stop_token cancel_;
  ByteSource& source_;
};

// ErrCancelled when `cancel` has been signalled, else success.
Result<> CheckCancelled(const std::stop_token& cancel);

// Copies `source` to its end into `sink` in pieces of up to `piece` bytes through a
// contextReader, so that cancellation ends the copy with ErrCancelled before the
// next read. Returns the bytes copied, or the first error (the count of bytes
// copied before it is then lost; callers that need it count in their sink).
Result<std::int64_t> Copy(std::stop_token cancel, ByteSink& sink, ByteSource& source,
                          std::size_t piece = kCopyPiece);

// A ByteSource over an open native file descriptor (not owned).
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  std::string path_;
};

// The query-component escape of `text` that the error trailer uses: a blank
// becomes "+", every byte other than ASCII letters, digits, "-", "_", "." and "~"
// becomes "%" and two upper-case hex digits.
std::string EscapeTrailer(std::string_view text);

// The inverse of EscapeTrailer: "+" is a blank and "%" with two hex digits a byte.
// A "%" without two hex digits fails with "invalid URL escape" and the bad escape.
Result<std::string> UnescapeTrailer(std::string_view text);

}  // namespace kv::spyglass::transfer
