/*
 * Holds the parts of a volume that do not depend on its file system: JSON forms of entries,
 * listings and counters, whole-file reading, and opening a volume over a partition image. The
 * default ReadFiles gets its streams from Open and fills one shared buffer through
 * ReadWholeStream. openVolume builds a partition reader, limits its cache and passes it to
 * OpenReader, which picks the file system; OpenVerified is the same path with verification on.
 */
#include "internal/spyglass/diskimage/volume.h"

#include <algorithm>

#include "internal/base/eof.h"
#include "internal/base/json_record.h"

namespace kv::spyglass::diskimage {

Error NotFoundError(const std::string& path) {
  return Error(
      ErrNotFound, path + ": file does not exist",
      Error(std::make_error_code(std::errc::no_such_file_or_directory), "file does not exist"));
}

OrderedJson ToJson(const Entry& entry) {
  using json::Member;
  // Built once on the first call and never destroyed, so encoding still works while other static
  // objects are being torn down at exit.
  static const json::Record<Entry>& record = *new json::Record<Entry>({
      Member("name", &Entry::name),
      Member("path", &Entry::path),
      Member("size", &Entry::size),
      Member("is_dir", &Entry::is_dir),
      Member("modified_at", &Entry::modified_at),
  });
  return record.Encode(entry);
}

OrderedJson ToJson(const Listing& listing) {
  // No list and an empty list must stay distinct: the first becomes null, the second [].
  if (!listing) return nullptr;
  OrderedJson j = OrderedJson::array();
  for (const Entry& e : *listing) j.push_back(ToJson(e));
  return j;
}

OrderedJson ToJson(const Metrics& metrics) {
  OrderedJson j = OrderedJson::object();
  j["list_calls"] = metrics.list_calls;
  j["list_cache_hits"] = metrics.list_cache_hits;
  j["path_cache_hits"] = metrics.path_cache_hits;
  j["path_cache_misses"] = metrics.path_cache_misses;
  const OrderedJson reader = repository::ToJson(metrics.reader);
  // The reader's counters go into the same flat object, after the volume's own four. A reader key
  // with the name of one of those four would overwrite its value.
  for (auto it = reader.begin(); it != reader.end(); ++it) j[it.key()] = *it;
  return j;
}

OrderedJson ImageEntriesJson(const std::string& filesystem, const Listing& entries,
                             std::int64_t elapsed_ms, const Metrics& metrics) {
  OrderedJson j = OrderedJson::object();
  j["filesystem"] = filesystem;
  j["entries"] = ToJson(entries);
  j["elapsed_ms"] = elapsed_ms;
  j["metrics"] = ToJson(metrics);
  return j;
}

// The position moves before the error check, so after a failed read the next one starts behind the
// bytes that did arrive. End of data is not an error here: a short last piece is returned as a
// success, and the call after it gives 0.
Result<std::size_t> FileStream::Read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  ReadAtResult r = ReadAt(out, position_);
  position_ += static_cast<std::int64_t>(r.count);
  if (r.error && !r.eof()) return *r.error;
  return r.count;
}

// Searching back from the last character that is not a trailing slash keeps those slashes out of
// the result. For "@partition/d0/p1/" end is 16 and slash is 13, so 16 - 13 - 1 = 2 characters
// from index 14 give "p1".
std::string imageBaseName(const std::string& path) {
  if (path.empty()) return ".";
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  const std::size_t slash = path.rfind('/', end - 1);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end : end - slash - 1);
}

// Reads by offset, so the stream's own position stays where it was. Short reads are continued
// until `size` bytes are there; a negative size counts as 0. End of data gives the smaller count
// as a success, while another error discards the count.
Result<std::size_t> ReadWholeStream(FileStream& stream, std::int64_t size,
                                    std::span<std::uint8_t> out) {
  out = out.first(
      std::min<std::size_t>(out.size(), static_cast<std::size_t>(std::max<std::int64_t>(size, 0))));
  std::size_t done = 0;
  while (done < out.size()) {
    ReadAtResult r = stream.ReadAt(out.subspan(done), static_cast<std::int64_t>(done));
    done += r.count;
    if (r.error) {
      if (r.eof()) break;
      return *r.error;
    }
    // A read that brings neither bytes nor an error would otherwise repeat forever.
    if (r.count == 0) break;
  }
  return done;
}

// Opens every path before reading, because the buffer needs its final size up front: the returned
// views point into it and would dangle if it grew. A path that fails to open takes no room; with
// sizes 3, failed, 5 the buffer has 8 bytes and the files start at 0 and 3. Results keep the order
// of `paths`, and the views are valid only while the batch's buffer is held.
FileBatch Volume::ReadFiles(const std::vector<std::string>& paths) {
  std::vector<Result<OpenedFile>> opened;
  opened.reserve(paths.size());
  std::size_t total = 0;
  for (const std::string& path : paths) {
    opened.push_back(Open(path));
    if (opened.back())
      total += static_cast<std::size_t>(std::max<std::int64_t>(opened.back()->size, 0));
  }
  FileBatch batch{std::make_shared<Bytes>(total), {}};
  batch.files.reserve(paths.size());
  std::size_t at = 0;
  for (auto& file : opened) {
    if (!file) {
      batch.files.push_back(file.error());
      continue;
    }
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(file->size, 0));
    auto read =
        ReadWholeStream(*file->stream, file->size, std::span(*batch.buffer).subspan(at, size));
    (void)file->stream->Close();
    if (read) {
      batch.files.push_back(ByteView(batch.buffer->data() + at, *read));
    } else {
      batch.files.push_back(read.error());
    }
    // Advances by the opened size even after a short or failed read, so each file starts at the
    // sum of the sizes opened before it.
    at += size;
  }
  return batch;
}

Result<std::unique_ptr<Volume>> openVolume(const std::string& root, ByteView object_key,
                                           bool verify, const repository::FileEntry& row) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<repository::PartitionReaderAt> reader,
                      verify
                          ? repository::NewPartitionReaderAtWithKey(root, object_key, row)
                          : repository::NewPartitionReaderAtBrowseWithKey(root, object_key, row));
  // Set before OpenReader, which already reads through this reader to detect the file system.
  reader->set_cache_limit(kOpenedVolumeCacheLimit);
  // The pointer must keep its PartitionReaderAt type: that selects the ImageSource::Of overload
  // which also passes on statistics and flush.
  std::shared_ptr<repository::PartitionReaderAt> shared(std::move(reader));
  return OpenReader(ImageSource::Of(shared), row.Size, imageBaseName(row.Path));
}

Result<std::unique_ptr<Volume>> OpenVerified(const std::string& root, ByteView object_key,
                                             const repository::FileEntry& row) {
  return openVolume(root, object_key, true, row);
}

}  // namespace kv::spyglass::diskimage
