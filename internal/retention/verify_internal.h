#pragma once

// The steps of a verification, exposed for this package's tests.

#include <cstdint>
#include <functional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/objectstore/store.h"
#include "internal/objectstore/stream_check.h"
#include "internal/repocrypto/installation.h"
#include "internal/repository/catalog_rows.h"
#include "internal/repository/reader.h"
#include "internal/retention/verify.h"
#include "internal/transport/transport.h"

namespace kv::retention {

// The facilities a verification uses; the defaults are the real ones.
struct VerifyEnv {
  // Clock and waits of the SMB retries; null: transport::DefaultEnv().
  const transport::Env* transport = nullptr;
  // Reads a whole object file; empty: ReadWholeFile. Called from the worker
  // threads when there is more than one.
  std::function<Result<Bytes>(const std::string& path)> read_file;
  // Threads that check objects: 0 is one per core of the machine, 1 checks them
  // one after another on the caller's thread.
  std::size_t workers = 0;
  // The installation settings whose wrap material opens the repository-key file;
  // null: read from their default place (the file check is skipped when they
  // cannot be read).
  const repocrypto::InstallationSettings* installation = nullptr;
};

// The problems of the key files that the backups of `machine_id` depend on (its
// key slots, the repository-key file, its recovery slot and recovery-info.txt), as
// verification entries "<file>: damaged key file: <cause>", checked as far as the
// reader's keys and the installation's wrap material allow.
std::vector<std::string> verifyKeyFiles(const repository::Reader& reader,
                                        const std::string& machine_id, const VerifyEnv& env);

// The distinct objects of a generation: object ID text, exactly as the catalog
// writes it, to its expected logical size. `order` keeps the IDs in the order
// first seen, which is the order the walk takes.
struct ObjectSet {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::int64_t> sizes;

  std::size_t size() const { return order.size(); }
};

// True for "quick", "fast" and "full".
bool validMode(std::string_view mode);

// The object set of `rows` (in catalog order, chunks in ordinal order): each
// row's own object ID (with the row's size) and each chunk's object ID (with the
// chunk's size), empty IDs skipped. A negative size appends "<id>: negative
// logical size" to `errors` and adds nothing; an ID seen before with another
// size appends "<id>: conflicting logical sizes" and keeps the first size.
ObjectSet collectObjects(const std::vector<repository::FileEntry>& rows,
                         std::vector<std::string>& errors);

// a + b for non-negative sizes, stopping at the largest signed 64-bit value.
std::int64_t addVerifyBytes(std::int64_t a, std::int64_t b);

// What a thread that checks many objects keeps between them: the state of the
// one-pass check, and the buffers of the whole-file check, whose content buffer
// the one-pass check decodes into too (the file buffer is only needed for an
// object that fails the one-pass check).
struct ObjectCheckBuffers {
  objectstore::StreamCheckState stream;
  objectstore::CheckBuffers whole;
  // When set, what a whole-file check takes for as long as it holds the file's
  // buffer, shared by the threads of one verification.
  std::counting_semaphore<>* whole_file_slots = nullptr;
};

// Checks one object `id` of expected logical size `size` in `mode` (a valid
// mode). Errors: ErrInvalidID ("invalid object id", no ID in front) for a text
// that is not 64 hex digits; otherwise "<id>: " and then ErrObjectNotFound
// ("quick", no file), the read, decrypt or decode failure (the store's texts),
// ErrPathIDMismatch, or ErrLogicalSizeMismatch. With `buffers`, a file on a local
// disk ("fast" and "full") is checked in one pass (objectstore::StreamCheckFile)
// and read and checked whole only when it does not pass that; either way the
// result is the same.
Result<> verifyObjectContext(std::stop_token stop, const objectstore::Store& store,
                             const std::string& id, std::int64_t size, std::string_view mode,
                             const VerifyEnv& env, ObjectCheckBuffers* buffers = nullptr);

// Walks `objects`, checking each with verifyObjectContext and filling
// ObjectCount, ByteCount and Errors of `result`, with the progress reports and
// the stop check before each object described at
// VerifyGenerationReaderWithProgressContext. With several workers the checks run
// on a pool, a bounded number of objects ahead, while the caller's thread takes
// the results back in walk order and makes every report, so the result and the
// reports are those of the walk on one thread; a stop ends the pool after the
// objects being checked.
void verifyObjectsStoreContext(std::stop_token stop, const objectstore::Store& store,
                               const ObjectSet& objects, std::string_view mode,
                               const VerifyProgress& progress, VerifyResult& result,
                               const VerifyEnv& env);

// VerifyGenerationReaderWithProgressContext with its facilities given.
VerifyResult verifyGenerationEnv(std::stop_token stop, const repository::Reader& reader,
                                 const std::string& machine_id, const std::string& generation_id,
                                 const std::string& mode, const VerifyProgress& progress,
                                 const VerifyEnv& env);

}  // namespace kv::retention
