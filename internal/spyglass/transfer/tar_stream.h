#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/spyglass/transfer/stream.h"

struct archive;

namespace kv::spyglass::transfer {

// Writes a tar archive into a ByteSink: every entry a regular file (type flag "0")
// with mode 0600, modification time 0 and no owner names, in the ustar layout; an
// entry of 8 GiB or more gets a PAX extended header with its size. Bytes reach the
// sink as the archive produces them (no blocking beyond the 512-byte records), and
// Close writes the end marker (two zero records) without padding after it. Not
// thread-safe; one entry at a time.
class TarWriter {
 public:
  // Starts an archive on `sink`, which must outlive the writer.
  static Result<std::unique_ptr<TarWriter>> Open(ByteSink& sink);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Writes the header of a regular-file entry of `size` bytes.
  Result<> WriteHeader(std::string_view name, std::int64_t size);
  // Writes content of the current entry; together at most its size.
  Result<> WriteData(ByteView data);
  // Ends the current entry: pads its content to a whole record, so that a stream
  // that stops after it still holds the entry complete.
  Result<> FinishEntry();
  // Ends the current entry and calls the sink's Flush.
  Result<> Flush();
  // Ends the last entry and writes the end marker. The writer is spent afterwards.
  Result<> Close();

  // The state shared with libarchive's callbacks.
  struct Context;

 private:
  explicit TarWriter(std::unique_ptr<Context> ctx);
  Error Fail(std::string_view what);

  std::unique_ptr<Context> ctx_;
  ::archive* archive_ = nullptr;
  bool closed_ = false;
};

// Writes one JSON entry: `value` as compact JSON in a regular-file entry named
// `name`. JSON longer than 32 MiB fails with ErrPlanTooLarge before anything of
// the entry is written.
Result<> writeJSON(TarWriter& writer, std::string_view name, const OrderedJson& value);
// The same for JSON text already encoded.
Result<> writeJSONText(TarWriter& writer, std::string_view name, std::string_view json);

// One entry header as the reader returns it.
struct TarEntry {
  std::string name;
  bool regular = false;  // a regular file (type flag "0"), not a link
  std::int64_t size = 0;
};

// Reads a tar archive from a ByteSource as the source delivers it. Errors of the
// source come back unchanged; the end of the archive (its end marker, or the end
// of the source at an entry boundary) is ErrEOF; a source that ends inside a
// header or an entry is ErrUnexpectedEOF; a malformed archive fails with "tar: "
// and the reader's text. Not thread-safe.
class TarReader {
 public:
  // Prepares to read `source`, which must outlive the reader. Reads nothing yet.
  static Result<std::unique_ptr<TarReader>> Open(ByteSource& source);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Skips what is left of the current entry and reads the next header.
  Result<TarEntry> Next();
  // Reads up to `out.size()` bytes of the current entry; 0 at its end.
  Result<std::size_t> Read(std::span<std::uint8_t> out);
  // Reads the rest of the current entry into memory.
  Result<std::string> ReadAll();

  // The state shared with libarchive's callbacks.
  struct Context;

 private:
  explicit TarReader(std::unique_ptr<Context> ctx);
  Error Failure();

  std::unique_ptr<Context> ctx_;
  ::archive* archive_ = nullptr;
  bool opened_ = false;
  bool ended_ = false;
};

}  // namespace kv::spyglass::transfer
