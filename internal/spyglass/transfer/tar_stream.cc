/*
 * Connects libarchive's tar writer and reader to ByteSink and ByteSource. Each direction keeps a
 * heap-allocated Context whose address libarchive holds: the callbacks move bytes through it and
 * store the first sink or source error there, since they can tell libarchive no more than -1. Fail
 * and Failure later put that stored error ahead of libarchive's text. A writer goes through Open,
 * then WriteHeader and WriteData for an entry, then Close; a reader opens the archive at the first
 * Next and is finished at the first error or at the end.
 */
#include "internal/spyglass/transfer/tar_stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <optional>

#include "internal/base/eof.h"
#include "internal/spyglass/transfer/errors.h"

namespace kv::spyglass::transfer {

// ---- writer ----

struct TarWriter::Context {
  ByteSink* sink = nullptr;
  std::optional<Error> sink_error;  // the first failure of the sink
  // Set when the writer is dropped without Close: libarchive then closes the archive
  // itself, and its end marker must not reach the sink of a failed stream.
  bool discard = false;
};

namespace {

la_ssize_t WriteCallback(struct archive*, void* client, const void* buffer, size_t length) {
  auto* ctx = static_cast<TarWriter::Context*>(client);
  // Claiming full success lets archive_write_free complete without a byte reaching the sink. The
  // test precedes the one for a sink error, so a dropped writer behaves the same after a failure.
  if (ctx->discard) return static_cast<la_ssize_t>(length);
  // Once the sink has failed it is not called again, so nothing can follow the gap in the stream.
  if (ctx->sink_error) return -1;
  auto written = ctx->sink->Write(ByteView(static_cast<const std::uint8_t*>(buffer), length));
  if (!written) {
    ctx->sink_error = written.error();
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

}  // namespace

TarWriter::TarWriter(std::unique_ptr<Context> ctx) : ctx_(std::move(ctx)) {}

TarWriter::~TarWriter() {
  // The flag must be set before the free, which may still call WriteCallback. ctx_ is a member and
  // is destroyed after this body, so the callback's pointer stays valid.
  ctx_->discard = true;
  if (archive_ != nullptr) archive_write_free(archive_);
}

Error TarWriter::Fail(std::string_view what) {
  if (ctx_->sink_error) return *ctx_->sink_error;
  // The text is null when libarchive has recorded none, hence the fallback below.
  const char* text = archive_ != nullptr ? archive_error_string(archive_) : nullptr;
  return Error("tar: " + std::string(what) + ": " + (text ? text : "archive failure"));
}

Result<std::unique_ptr<TarWriter>> TarWriter::Open(ByteSink& sink) {
  auto ctx = std::make_unique<Context>();
  ctx->sink = &sink;
  // From here the writer owns the archive handle, so the early returns below free it.
  std::unique_ptr<TarWriter> writer(new TarWriter(std::move(ctx)));
  writer->archive_ = archive_write_new();
  if (writer->archive_ == nullptr) return Error("tar: out of memory");
  // Restricted pax keeps to plain ustar headers wherever they suffice. Block size 0 passes writes
  // through without gathering them, and 1 for the last block suppresses padding after the end
  // marker.
  if (archive_write_set_format_pax_restricted(writer->archive_) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(writer->archive_, 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(writer->archive_, 1) != ARCHIVE_OK) {
    return writer->Fail("set up");
  }
  if (archive_write_open(writer->archive_, writer->ctx_.get(), nullptr, WriteCallback, nullptr) !=
      ARCHIVE_OK) {
    return writer->Fail("open");
  }
  return writer;
}

Result<> TarWriter::WriteHeader(std::string_view name, std::int64_t size) {
  struct archive_entry* entry = archive_entry_new();
  if (entry == nullptr) return Error("tar: out of memory");
  // The copy supplies the terminating NUL that a string_view need not have.
  archive_entry_copy_pathname(entry, std::string(name).c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0600);
  archive_entry_set_size(entry, size);
  archive_entry_set_mtime(entry, 0, 0);
  // libarchive first completes the previous entry, padding included, so a failure of that entry
  // can surface here. A warning also counts as failure, unlike in TarReader::Next.
  int rc = archive_write_header(archive_, entry);
  archive_entry_free(entry);
  if (rc != ARCHIVE_OK) return Fail("write header");
  return {};
}

Result<> TarWriter::WriteData(ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    la_ssize_t n = archive_write_data(archive_, data.data() + done, data.size() - done);
    // libarchive may take less than offered. A count of 0 has to fail, or the loop would not end:
    // with a declared size of 5 and 8 bytes given, 5 are taken and the next call takes none.
    if (n <= 0) return Fail("write");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<> TarWriter::FinishEntry() {
  if (archive_write_finish_entry(archive_) != ARCHIVE_OK) return Fail("finish entry");
  return {};
}

Result<> TarWriter::Flush() {
  // Finishing first hands the padding to the sink before the flush. It also closes the entry, so
  // Flush belongs after an entry's last WriteData, not between two of them.
  KV_TRY(FinishEntry());
  if (ctx_->sink_error) return *ctx_->sink_error;
  return ctx_->sink->Flush();
}

Result<> TarWriter::Close() {
  if (closed_) return {};
  // Set before the attempt, so the end marker is tried once; a later call returns success without
  // touching the archive.
  closed_ = true;
  if (archive_write_close(archive_) != ARCHIVE_OK) return Fail("close");
  return {};
}

Result<> writeJSONText(TarWriter& writer, std::string_view name, std::string_view json) {
  // Exactly kMaxPlanBytes still passes. The test comes first because a header already sent could
  // not be taken back.
  if (static_cast<std::int64_t>(json.size()) > kMaxPlanBytes) return Error(ErrPlanTooLarge);
  KV_TRY(writer.WriteHeader(name, static_cast<std::int64_t>(json.size())));
  KV_TRY(
      writer.WriteData(ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
  return writer.FinishEntry();
}

Result<> writeJSON(TarWriter& writer, std::string_view name, const OrderedJson& value) {
  // The text is encoded whole because the header, which goes first, must state its length.
  return writeJSONText(writer, name, JsonCompact(value));
}

// ---- reader ----

struct TarReader::Context {
  ByteSource* source = nullptr;
  // Lives in the context because libarchive goes on reading from the returned block until the next
  // callback.
  Bytes buffer = Bytes(kCopyPiece);
  std::optional<Error> source_error;  // the first failure of the source
  std::uint64_t total = 0;            // bytes delivered by the source
  bool source_ended = false;
};

namespace {

la_ssize_t ReadCallback(struct archive*, void* client, const void** buffer) {
  auto* ctx = static_cast<TarReader::Context*>(client);
  *buffer = ctx->buffer.data();
  if (ctx->source_error) return -1;
  // After its end the source is not read again, however often libarchive asks.
  if (ctx->source_ended) return 0;
  auto n = ctx->source->Read(ctx->buffer);
  if (!n) {
    ctx->source_error = n.error();
    return -1;
  }
  if (*n == 0) ctx->source_ended = true;
  ctx->total += *n;
  return static_cast<la_ssize_t>(*n);
}

}  // namespace

TarReader::TarReader(std::unique_ptr<Context> ctx) : ctx_(std::move(ctx)) {}

TarReader::~TarReader() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

Result<std::unique_ptr<TarReader>> TarReader::Open(ByteSource& source) {
  auto ctx = std::make_unique<Context>();
  ctx->source = &source;
  std::unique_ptr<TarReader> reader(new TarReader(std::move(ctx)));
  reader->archive_ = archive_read_new();
  if (reader->archive_ == nullptr) return Error("tar: out of memory");
  // Tar is the one format registered and no filter is, so compressed input is not unpacked.
  if (archive_read_support_format_tar(reader->archive_) != ARCHIVE_OK) {
    return Error("tar: " + std::string(archive_error_string(reader->archive_)));
  }
  return reader;
}

Error TarReader::Failure() {
  if (ctx_->source_error) return *ctx_->source_error;
  const char* raw = archive_error_string(archive_);
  const std::string text = raw ? raw : "invalid archive";
  if (ctx_->source_ended) {
    // Not one byte came: an empty stream counts as an end, not as a cut.
    if (ctx_->total == 0) return Error(ErrEOF);
    // libarchive failed after the source had nothing more to give: it needed bytes
    // the stream did not have, so the stream ended inside a record. libarchive gives
    // no kind of its own for this (a short record and a damaged one both come as
    // ARCHIVE_ERRNO_FILE_FORMAT, apart only in their texts, and a short pax header
    // has no text at all); a damaged record is seen while bytes are still there.
    return Error(ErrUnexpectedEOF);
  }
  return Error("tar: " + text);
}

Result<TarEntry> TarReader::Next() {
  // Also reached after a failure, so a caller must keep the first error; later calls give ErrEOF.
  if (ended_) return Error(ErrEOF);
  if (!opened_) {
    opened_ = true;
    // libarchive may already read from the source here to recognise the format, which is why Open
    // leaves this step to the first Next.
    if (archive_read_open(archive_, ctx_.get(), nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
      ended_ = true;
      return Failure();
    }
  }
  struct archive_entry* entry = nullptr;
  int rc = archive_read_next_header(archive_, &entry);
  if (rc == ARCHIVE_EOF) {
    ended_ = true;
    return Error(ErrEOF);
  }
  // A warning still yields a usable entry.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    ended_ = true;
    return Failure();
  }
  TarEntry out;
  const char* name = archive_entry_pathname(entry);
  if (name != nullptr) out.name = name;
  // A hard link can carry the regular file type, and a sparse file stores less than its full size,
  // so both are ruled out separately.
  out.regular = archive_entry_filetype(entry) == AE_IFREG &&
                archive_entry_hardlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
  out.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  return out;
}

Result<std::size_t> TarReader::Read(std::span<std::uint8_t> out) {
  if (ended_ || !opened_) return std::size_t{0};
  for (;;) {
    la_ssize_t n = archive_read_data(archive_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (n == ARCHIVE_RETRY) continue;
    // Other negative results, warnings among them, end the reader. A later Read then returns 0, so
    // the error is reported once.
    ended_ = true;
    return Failure();
  }
}

// Stops at the first 0 from Read, not at the size the header gave. On failure the part read so far
// is dropped.
Result<std::string> TarReader::ReadAll() {
  std::string out;
  Bytes buf(kCopyPiece);
  for (;;) {
    KV_ASSIGN_OR_RETURN(std::size_t n, Read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

}  // namespace kv::spyglass::transfer
