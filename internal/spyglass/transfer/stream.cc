/*
 * Copies bytes from a source to a sink through one reused buffer, testing for cancellation before
 * each read, and converts error text to and from the URL query escapes used in the trailer. A read
 * of 0 bytes means the end of the source throughout.
 */
#include "internal/spyglass/transfer/stream.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "internal/platform/core/win32.h"
#include "internal/spyglass/transfer/errors.h"

namespace kv::spyglass::transfer {

Result<> CheckCancelled(const std::stop_token& cancel) {
  if (cancel.stop_requested()) return Error(ErrCancelled);
  return {};
}

Result<std::size_t> contextReader::Read(std::span<std::uint8_t> out) {
  KV_TRY(CheckCancelled(cancel_));
  return source_.Read(out);
}

Result<std::int64_t> Copy(std::stop_token cancel, ByteSink& sink, ByteSource& source,
                          std::size_t piece) {
  contextReader reader(std::move(cancel), source);
  // The piece size must be above 0: a read into an empty buffer returns 0, which the loop takes
  // for the end.
  Bytes buf(piece);
  std::int64_t total = 0;
  for (;;) {
    KV_ASSIGN_OR_RETURN(std::size_t n, reader.Read(buf));
    if (n == 0) return total;
    KV_TRY(sink.Write(ByteView(buf.data(), n)));
    total += static_cast<std::int64_t>(n);
  }
}

Result<std::size_t> FdSource::Read(std::span<std::uint8_t> out) {
  for (;;) {
    // A signal may interrupt the read before any data arrives; EINTR is therefore retried and not
    // reported.
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return platform::ErrorFromErrno(errno, "read " + path_);
  }
}

std::string EscapeTrailer(std::string_view text) { return QueryEscape(text); }

Result<std::string> UnescapeTrailer(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A digit past the end counts as invalid, so a trailing "%4" is an error. "%41" gives 4 * 16
      // + 1 = 65, the letter A.
      int hi = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error("invalid URL escape " +
                     Quote(text.substr(i, std::min<std::size_t>(3, text.size() - i))));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kv::spyglass::transfer
