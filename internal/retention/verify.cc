#include "internal/retention/verify.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "internal/base/native_file.h"
#include "internal/base/scope_exit.h"
#include "internal/base/workers.h"
#include "internal/objectstore/errors.h"
#include "internal/objectstore/id.h"
#include "internal/platform/smb/shared_file.h"
#include "internal/recovery/recovery_check.h"
#include "internal/repocrypto/key_file_check.h"
#include "internal/repository/info.h"
#include "internal/retention/verify_internal.h"

namespace kv::retention {
namespace {

constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();
// Objects checked ahead of the caller per worker.
constexpr std::size_t kObjectsPerWorker = 4;
// The memory for the buffers of the checks, and what one check holds: the object
// file and its decoded content, a block each, when the file is read whole; the
// decoded content, a piece of the file and a decoder for the one-pass check of a
// file on a local disk, which reads the file whole only for an object that
// fails it.
constexpr std::size_t kCheckMemory = std::size_t{80} << 20;
constexpr std::size_t kBlockBytes = (std::size_t{4} << 20) + (64 << 10);
constexpr std::size_t kCheckBuffersBytes = 2 * kBlockBytes;
constexpr std::size_t kStreamCheckBytes =
    kBlockBytes + objectstore::StreamCheckState::kPieceSize + (std::size_t{256} << 10);

const transport::Env& TransportOf(const VerifyEnv& env) {
  return env.transport != nullptr ? *env.transport : transport::DefaultEnv();
}

Result<Bytes> ReadObjectFile(const VerifyEnv& env, const std::string& path) {
  if (env.read_file) return env.read_file(path);
  return ReadWholeFile(path);
}

// Adds `id` with `size` to `set`, or the entry that says why it was not added.
void AddObject(ObjectSet& set, const std::string& id, std::int64_t size,
               std::vector<std::string>& errors) {
  if (id.empty()) return;
  if (size < 0) {
    errors.push_back(Error(ErrNegativeLogicalSize).Wrap(id).message());
    return;
  }
  auto [it, added] = set.sizes.try_emplace(id, size);
  if (added) {
    set.order.push_back(id);
  } else if (it->second != size) {
    errors.push_back(Error(ErrConflictingLogicalSizes).Wrap(id).message());
  }
}

}  // namespace

bool validMode(std::string_view mode) {
  return mode == kVerifyModeQuick || mode == kVerifyModeFast || mode == kVerifyModeFull;
}

ObjectSet collectObjects(const std::vector<repository::FileEntry>& rows,
                         std::vector<std::string>& errors) {
  ObjectSet set;
  for (const repository::FileEntry& row : rows) {
    AddObject(set, row.ObjectID, row.Size, errors);
    for (const repository::ChunkRef& chunk : row.Chunks) {
      AddObject(set, chunk.ObjectID, chunk.LogicalSize, errors);
    }
  }
  return set;
}

std::int64_t addVerifyBytes(std::int64_t a, std::int64_t b) {
  if (b > kMaxBytes - a) return kMaxBytes;
  return a + b;
}

Result<> verifyObjectContext(std::stop_token stop, const objectstore::Store& store,
                             const std::string& id, std::int64_t size, std::string_view mode,
                             const VerifyEnv& env, ObjectCheckBuffers* buffers) {
  Result<objectstore::ObjectID> parsed = objectstore::ParseID(id);
  if (!parsed) return Error(objectstore::ErrInvalidID);
  const objectstore::ObjectID& oid = *parsed;
  const transport::Env& tenv = TransportOf(env);

  if (mode == kVerifyModeQuick) {
    bool exists = false;
    Result<> checked = transport::RetrySMBOperation(
        stop,
        [&]() -> Result<> {
          KV_ASSIGN_OR_RETURN(exists, store.ReuseExisting(oid, static_cast<std::uint64_t>(size)));
          return {};
        },
        tenv);
    if (!checked) return checked.error().Wrap(id);
    if (!exists) return Error(ErrObjectNotFound).Wrap(id);
    return {};
  }

  const std::string path = store.PathOf(oid);
  auto matches = [&](const objectstore::Header& header) -> Result<> {
    if (header.ID != oid) return Error(objectstore::ErrPathIDMismatch).Wrap(id);
    if (header.LogicalSize != static_cast<std::uint64_t>(size)) {
      return Error(ErrLogicalSizeMismatch).Wrap(id);
    }
    return {};
  };
  if (buffers != nullptr && !env.read_file && !platform::OnServerShare(path)) {
    // One pass over the file, each piece checked while it is in the cache; an
    // object that does not pass it is read and checked whole below, which names
    // the problem.
    if (auto header = objectstore::StreamCheckFile(
            store, path, buffers->stream, buffers->whole.content, mode == kVerifyModeFull)) {
      return matches(*header);
    }
    // The file is read and decoded in the caller's buffers, which are not
    // allocated again for every object; the file's is let go afterwards, and only
    // so many threads hold one at once.
    if (buffers->whole_file_slots != nullptr) buffers->whole_file_slots->acquire();
    ScopeExit release([&] {
      buffers->whole.file = Bytes();
      if (buffers->whole_file_slots != nullptr) buffers->whole_file_slots->release();
    });
    std::size_t length = 0;
    Result<> read = transport::RetrySMBOperation(
        stop,
        [&]() -> Result<> {
          KV_ASSIGN_OR_RETURN(length, ReadFileInto(path, buffers->whole.file));
          return {};
        },
        tenv);
    if (!read) return read.error().Wrap(id);
    auto header = store.CheckInPlace(buffers->whole, length, mode == kVerifyModeFull);
    if (!header) return header.error().Wrap(id);
    return matches(*header);
  }
  std::optional<Bytes> file;
  Result<> read = transport::RetrySMBOperation(
      stop,
      [&]() -> Result<> {
        file.reset();
        KV_ASSIGN_OR_RETURN(file, ReadObjectFile(env, path));
        return {};
      },
      tenv);
  if (!read) return read.error().Wrap(id);
  Result<objectstore::Decoded> decoded = store.Decode(*file, mode == kVerifyModeFull);
  file.reset();
  if (!decoded) return decoded.error().Wrap(id);
  return matches(decoded->header);
}

namespace {

// Checks the objects of a set on a pool of threads, a window of objects ahead of
// the caller, who takes the results back in the set's order.
class ObjectChecks {
 public:
  ObjectChecks(std::stop_token stop, const objectstore::Store& store, const ObjectSet& objects,
               std::string_view mode, const VerifyEnv& env, std::size_t workers,
               std::ptrdiff_t whole_file_slots)
      : stop_(std::move(stop)),
        store_(store),
        objects_(objects),
        mode_(mode),
        env_(env),
        window_(workers * kObjectsPerWorker),
        whole_file_slots_(whole_file_slots),
        results_(window_) {
    ShareMallocArena();
    // The workers wait for the lock until all of them are made, so that a new one
    // does not take the core of the thread still making the others.
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }

  ~ObjectChecks() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    space_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  ObjectChecks(const ObjectChecks&) = delete;
  ObjectChecks& operator=(const ObjectChecks&) = delete;

  // The result of the check of object `i` of the walk, once it is there.
  Result<> Take(std::size_t i) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return results_[i % window_].has_value(); });
    Result<> r = std::move(*results_[i % window_]);
    results_[i % window_].reset();
    taken_ = i + 1;
    lock.unlock();
    space_.notify_all();
    return r;
  }

 private:
  void Work() {
    ObjectCheckBuffers buffers;
    buffers.whole_file_slots = &whole_file_slots_;
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mu_);
        space_.wait(
            lock, [&] { return ending_ || next_ >= objects_.size() || next_ < taken_ + window_; });
        if (ending_ || next_ >= objects_.size()) return;
        i = next_++;
      }
      const std::string& id = objects_.order[i];
      Result<> r =
          verifyObjectContext(stop_, store_, id, objects_.sizes.at(id), mode_, env_, &buffers);
      {
        std::lock_guard lock(mu_);
        results_[i % window_] = std::move(r);
      }
      ready_.notify_all();
    }
  }

  const std::stop_token stop_;
  const objectstore::Store& store_;
  const ObjectSet& objects_;
  const std::string_view mode_;
  const VerifyEnv& env_;
  const std::size_t window_;
  std::counting_semaphore<> whole_file_slots_;

  std::mutex mu_;
  std::condition_variable space_;                 // workers wait for room in the window
  std::condition_variable ready_;                 // the caller waits for its next result
  std::vector<std::optional<Result<>>> results_;  // Guarded by mu_: by walk position.
  std::size_t next_ = 0;                          // Guarded by mu_: next object to check.
  std::size_t taken_ = 0;                         // Guarded by mu_: results taken back.
  bool ending_ = false;                           // Guarded by mu_.
  std::vector<std::thread> threads_;
};

}  // namespace

void verifyObjectsStoreContext(std::stop_token stop, const objectstore::Store& store,
                               const ObjectSet& objects, std::string_view mode,
                               const VerifyProgress& progress, VerifyResult& result,
                               const VerifyEnv& env) {
  const auto total = static_cast<std::int64_t>(objects.size());
  std::int64_t bytes_total = 0;
  for (const std::string& id : objects.order) {
    bytes_total = addVerifyBytes(bytes_total, objects.sizes.at(id));
  }
  if (progress) progress(0, total, 0, bytes_total);

  // Each worker holds the buffers of one check: the memory, not the cores, bounds
  // their number unless the caller chose it. With the one-pass check, the memory
  // left over bounds the workers that read a file whole at once.
  const bool one_pass = mode != kVerifyModeQuick && !env.read_file &&
                        !platform::OnServerShare(store.PathOf(objectstore::ObjectID{}));
  const std::size_t per_worker = one_pass ? kStreamCheckBytes : kCheckBuffersBytes;
  const std::size_t by_memory = std::max<std::size_t>(kCheckMemory / per_worker, 1);
  const std::size_t workers = std::min(
      env.workers != 0 ? env.workers : std::min(MachineWorkers(), by_memory), objects.size());
  const std::size_t spare = kCheckMemory - std::min(kCheckMemory, workers * per_worker);
  const auto whole_file_slots =
      static_cast<std::ptrdiff_t>(std::max<std::size_t>(spare / kBlockBytes, 1));
  std::optional<ObjectChecks> pool;
  ObjectCheckBuffers buffers;  // for the checks on this thread
  if (workers > 1) pool.emplace(stop, store, objects, mode, env, workers, whole_file_slots);

  std::int64_t done = 0;
  std::int64_t bytes_done = 0;
  for (std::size_t i = 0; i < objects.order.size(); ++i) {
    if (stop.stop_requested()) {
      result.Errors.push_back(Error(transport::ErrCancelled).message());
      return;
    }
    const std::string& id = objects.order[i];
    const std::int64_t size = objects.sizes.at(id);
    Result<> checked =
        pool ? pool->Take(i) : verifyObjectContext(stop, store, id, size, mode, env, &buffers);
    if (checked) {
      ++result.ObjectCount;
      result.ByteCount = addVerifyBytes(result.ByteCount, size);
    } else {
      result.Errors.push_back(checked.error().message());
    }
    bytes_done = addVerifyBytes(bytes_done, size);
    ++done;
    if (progress) progress(done, total, bytes_done, bytes_total);
  }
}

std::vector<std::string> verifyKeyFiles(const repository::Reader& reader,
                                        const std::string& machine_id, const VerifyEnv& env) {
  std::string repository_id;
  if (auto info = repository::LoadInfo(reader.Root)) repository_id = info->RepositoryID;
  std::vector<repocrypto::KeyFileProblem> problems = repocrypto::CheckKeySlotFiles(
      reader.Root, machine_id, repository_id, reader.ObjectKey, reader.MetadataKey);
  std::optional<repocrypto::InstallationSettings> loaded;
  const repocrypto::InstallationSettings* installation = env.installation;
  if (installation == nullptr) {
    if (auto read = repocrypto::LoadInstallationSettings()) {
      loaded.emplace(std::move(*read));
      installation = &*loaded;
    }
  }
  if (installation != nullptr) {
    if (auto p = repocrypto::CheckRepositoryKeyFile(reader.Root, *installation)) {
      problems.push_back(std::move(*p));
    }
  }
  for (auto& p : recovery::CheckRecoveryFiles(reader.Root, machine_id, repository_id)) {
    problems.push_back(std::move(p));
  }
  std::vector<std::string> texts;
  texts.reserve(problems.size());
  for (const auto& p : problems) texts.push_back(p.Text());
  return texts;
}

VerifyResult verifyGenerationEnv(std::stop_token stop, const repository::Reader& reader,
                                 const std::string& machine_id, const std::string& generation_id,
                                 const std::string& mode, const VerifyProgress& progress,
                                 const VerifyEnv& env) {
  VerifyResult result;
  if (!validMode(mode)) {
    result.Errors.push_back(
        Error(ErrInvalidVerifyMode, std::string(ErrInvalidVerifyMode.text) + ": " + mode)
            .message());
    return result;
  }

  // The catalog is checked against its manifest by the lookup, and every row is
  // read back as a restore reads it, so that what passes here is what restores
  // will get.
  std::vector<repository::FileEntry> listing;
  Result<> listed = transport::RetrySMBOperation(
      stop,
      [&]() -> Result<> {
        KV_ASSIGN_OR_RETURN(listing, reader.ListFiles(machine_id, generation_id));
        return {};
      },
      TransportOf(env));
  if (!listed) {
    result.Errors.push_back(listed.error().message());
    return result;
  }
  result.GenerationCount = 1;
  result.FileCount = static_cast<std::int64_t>(listing.size());

  std::vector<repository::FileEntry> rows;
  rows.reserve(listing.size());
  for (const repository::FileEntry& row : listing) {
    Result<> loaded = transport::RetrySMBOperation(
        stop,
        [&]() -> Result<> {
          KV_ASSIGN_OR_RETURN(repository::FileEntry entry,
                              reader.File(machine_id, generation_id, row.Path));
          rows.push_back(std::move(entry));
          return {};
        },
        TransportOf(env));
    if (!loaded) result.Errors.push_back(loaded.error().Wrap(row.Path).message());
  }
  listing.clear();

  const ObjectSet objects = collectObjects(rows, result.Errors);
  rows.clear();
  rows.shrink_to_fit();
  if (!stop.stop_requested()) {
    for (std::string& problem : verifyKeyFiles(reader, machine_id, env)) {
      result.Errors.push_back(std::move(problem));
    }
  }
  verifyObjectsStoreContext(stop, reader.ObjectStoreForVerification(), objects, mode, progress,
                            result, env);
  return result;
}

VerifyResult VerifyGenerationReaderWithProgressContext(
    std::stop_token stop, const repository::Reader& reader, const std::string& machine_id,
    const std::string& generation_id, const std::string& mode, const VerifyProgress& progress) {
  return verifyGenerationEnv(std::move(stop), reader, machine_id, generation_id, mode, progress,
                             VerifyEnv{});
}

}  // namespace kv::retention
