// The object store's write path for one 4 MiB block (keyed ID, reuse check,
// encode, publish) beside the cost of its parts, measured in the same run:
// HMAC-SHA-256 of the content, Zstandard level 3 of the content, XXH64 of the
// content, CRC-32C of the payload and AES-256-GCM of the plain object. The summary
// at the end compares the whole path with the sum of its parts.
//
//
// The read path of one stored 4 MiB object as a full verification checks it, from
// an object file in the page cache: the one-pass check (StreamCheckFile) and the
// whole-file check (read, open in place, CheckInPlace) with the keyed ID, beside
// the parts of decoding: AES-256-GCM opening, Zstandard decompression, and the
// XXH64, CRC-32C and HMAC above.
//
// The repository goes to $KV_BENCH_DIR, else /dev/shm, else the temporary folder.
// Run a Release build: kv_objectstore_bench [--benchmark_repetitions=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "internal/base/crc32c.h"
#include "internal/base/crypto.h"
#include "internal/base/native_file.h"
#include "internal/objectstore/codec.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store.h"
#include "internal/objectstore/stream_check.h"

namespace kv::objectstore {
namespace {

constexpr std::size_t kBlock = 4 << 20;

Bytes RandomBlock(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(kBlock);
  for (std::size_t i = 0; i < kBlock; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(b.data() + i, &v, 8);
  }
  return b;
}

// Text-like content: words drawn at random, as a file system's text files are.
Bytes CompressibleBlock(std::uint64_t seed) {
  static const char* const kWords[] = {
      "kelvora ", "backup ", "block ", "image ",  "partition ", "volume ",  "object ",     "store ",
      "\n",       "0123 ",   "lazy ",  "reader ", "catalog ",   "machine ", "generation ", "key "};
  std::mt19937_64 rng(seed);
  Bytes b;
  b.reserve(kBlock);
  while (b.size() < kBlock) {
    for (const char* p = kWords[rng() % 16]; *p && b.size() < kBlock; ++p) b.push_back(*p);
  }
  return b;
}

const Bytes& Content(bool compressible) {
  static const Bytes random = RandomBlock(1);
  static const Bytes text = CompressibleBlock(2);
  return compressible ? text : random;
}

const Bytes kKey(32, 0x42);

std::string BenchRoot() {
  std::string base;
  if (const char* env = getenv("KV_BENCH_DIR")) {
    base = env;
  } else if (std::filesystem::is_directory("/dev/shm")) {
    base = "/dev/shm";
  } else {
    base = std::filesystem::temp_directory_path().string();
  }
  std::string tmpl = base + "/kv_bench_XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void WritePath(benchmark::State& state) {
  const bool compressible = state.range(0) != 0;
  Bytes content = Content(compressible);
  const std::string root = BenchRoot();
  Store store{root, kKey};
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A new block every time, so that nothing is reused.
    ++n;
    std::memcpy(content.data(), &n, sizeof n);
    ObjectID id = store.ID(content);
    auto exists = store.ReuseExistingForWrite(id, content.size());
    if (!exists || *exists) state.SkipWithError("unexpected reuse check result");
    auto enc = store.EncodeWithID(content, id);
    auto published = store.PublishEncoded(enc->bytes, enc->header);
    if (!published) state.SkipWithError(published.error().message().c_str());
    state.PauseTiming();
    std::filesystem::remove(store.PathOf(id));
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void Hmac(benchmark::State& state) {
  const Bytes& content = Content(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(HmacSha256Builder(kKey).Add(kObjectIDDomain).Add(content).Finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void Zstd3(benchmark::State& state) {
  const Bytes& content = Content(state.range(0) != 0);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
  Bytes out(ZSTD_compressBound(content.size()));
  std::size_t n = 0;
  for (auto _ : state) {
    n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
    benchmark::DoNotOptimize(n);
  }
  ZSTD_freeCCtx(c);
  state.counters["ratio"] = static_cast<double>(content.size()) / static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void Xxh64(benchmark::State& state) {
  const Bytes& content = Content(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(XXH64(content.data(), content.size(), 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

// The payload as stored: the frame for compressible content, else the content.
Bytes Payload(bool compressible) {
  auto enc = EncodeWithID(Content(compressible), ObjectID{});
  return Bytes(enc->bytes.begin() + kHeaderSize, enc->bytes.end());
}

void Crc(benchmark::State& state) {
  const Bytes payload = Payload(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(Crc32c(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

// Not a part of the comparison: the cost of storing an object file of this size
// in the benchmark's folder (exclusive create, write, flush, close).
void FileWrite(benchmark::State& state) {
  auto enc = Store{"", kKey}.EncodeWithID(Content(state.range(0) != 0), ObjectID{});
  const std::string root = BenchRoot();
  const std::string path = root + "/object";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 ||
        write(fd, enc->bytes.data(), enc->bytes.size()) !=
            static_cast<ssize_t>(enc->bytes.size()) ||
        fsync(fd) != 0 || close(fd) != 0) {
      state.SkipWithError("write failed");
    }
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * enc->bytes.size()));
}

void Gcm(benchmark::State& state) {
  Bytes plain = Payload(state.range(0) != 0);
  plain.insert(plain.begin(), kHeaderSize, 0);
  Bytes out(plain.size() + kGcmTagSize);
  const Bytes nonce(kGcmNonceSize, 1);
  for (auto _ : state) {
    auto r = AesGcmSealTo(kKey, nonce, plain, {}, out);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

// The object file of the content, published into a new repository.
struct StoredObject {
  std::string root;
  Store store;
  ObjectID id;
  std::size_t file_size = 0;

  // `variant` changes the first bytes, so that threads check objects of their own.
  StoredObject(bool compressible, std::uint64_t variant) : root(BenchRoot()), store{root, kKey} {
    Bytes content = Content(compressible);
    std::memcpy(content.data(), &variant, sizeof variant);
    id = store.ID(content);
    auto enc = store.EncodeWithID(content, id);
    if (!enc || !store.PublishEncoded(enc->bytes, enc->header)) std::abort();
    file_size = enc->bytes.size();
  }
  ~StoredObject() { std::filesystem::remove_all(root); }
};

void CheckOnePass(benchmark::State& state) {
  StoredObject object(state.range(0) != 0, static_cast<std::uint64_t>(state.thread_index()));
  const std::string path = object.store.PathOf(object.id);
  StreamCheckState check;
  Bytes content;
  for (auto _ : state) {
    auto h = StreamCheckFile(object.store, path, check, content, /*verify=*/true);
    if (!h) state.SkipWithError("the one-pass check failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void CheckWholeFile(benchmark::State& state) {
  StoredObject object(state.range(0) != 0, static_cast<std::uint64_t>(state.thread_index()));
  const std::string path = object.store.PathOf(object.id);
  CheckBuffers buffers;
  for (auto _ : state) {
    auto length = ReadFileInto(path, buffers.file);
    auto h = object.store.CheckInPlace(buffers, *length, /*verify=*/true);
    if (!h) state.SkipWithError(h.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void GcmOpen(benchmark::State& state) {
  Bytes plain = Payload(state.range(0) != 0);
  plain.insert(plain.begin(), kHeaderSize, 0);
  const Bytes nonce(kGcmNonceSize, 1);
  auto sealed = AesGcmSeal(kKey, nonce, plain, {});
  Bytes work(sealed->size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), sealed->data(), sealed->size());
    state.ResumeTiming();
    auto n = AesGcmOpenInPlace(kKey, nonce, work, {});
    if (!n) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void Unzstd(benchmark::State& state) {
  const Bytes frame = Payload(true);
  ZSTD_DCtx* d = ZSTD_createDCtx();
  Bytes out(kBlock);
  for (auto _ : state) {
    std::size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
    if (n != kBlock) state.SkipWithError("decompression failed");
  }
  ZSTD_freeDCtx(d);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

// Also on 8 threads at once, each with an object of its own, as a verification's
// workers run. Each thread checks its one object again and again, so its file stays
// in the cache: this shows the cost of the work itself, not the passes over memory
// that the one-pass check saves on a repository far larger than the cache (those
// show in `kv_bench_tool verify`).
void ReadPathRuns(benchmark::internal::Benchmark* b) {
  b->ArgName("compressible")
      ->Arg(1)
      ->Arg(0)
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(CheckOnePass)->Apply(ReadPathRuns);
BENCHMARK(CheckWholeFile)->Apply(ReadPathRuns);
BENCHMARK(GcmOpen)->ArgName("compressible")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Unzstd)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePath)->ArgName("compressible")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Hmac)->ArgName("compressible")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Zstd3)->ArgName("compressible")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Xxh64)->ArgName("compressible")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Crc)->ArgName("compressible")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Gcm)->ArgName("compressible")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(FileWrite)->ArgName("compressible")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each run's time per block for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "mean") mean_ms_[r.run_name.str()] = r.GetAdjustedRealTime();
        continue;
      }
      // Real time per iteration, in milliseconds (the benchmarks' unit), averaged
      // over repetitions.
      auto& [sum, count] = ms_[r.run_name.str()];
      sum += r.GetAdjustedRealTime();
      ++count;
    }
  }
  void PrintSummary() const {
    for (const char* kind : {"1", "0"}) {
      const bool compressible = *kind == '1';
      const std::string suffix = std::string("/compressible:") + kind;
      auto get = [&](const std::string& name) {
        if (auto m = mean_ms_.find(name); m != mean_ms_.end()) return m->second;
        auto it = ms_.find(name);
        return it == ms_.end() ? 0.0 : it->second.first / it->second.second;
      };
      auto of = [&](const char* name) { return get(name + suffix); };
      const char* data = compressible ? "compressible" : "random";
      const double whole = of("WritePath");
      const double parts = of("Hmac") + of("Zstd3") + of("Xxh64") + of("Crc") + of("Gcm");
      if (whole != 0 && parts != 0) {
        std::printf(
            "%s data: write path %.3f ms/block (%.0f MB/s); parts %.3f ms (%.0f MB/s): "
            "HMAC %.3f, zstd %.3f, XXH64 %.3f, CRC-32C %.3f, AES-GCM %.3f; whole/parts = %.3f\n",
            data, whole, kBlock / whole / 1e3, parts, kBlock / parts / 1e3, of("Hmac"), of("Zstd3"),
            of("Xxh64"), of("Crc"), of("Gcm"), whole / parts);
        std::printf("  object file write %.3f ms; whole/(parts + file write) = %.3f\n",
                    of("FileWrite"), whole / (parts + of("FileWrite")));
      }
      auto check = [&](const char* name, int threads) {
        return get(name + suffix + "/real_time/threads:" + std::to_string(threads));
      };
      const double one_pass = check("CheckOnePass", 1);
      const double unzstd = compressible ? get("Unzstd") : 0.0;
      const double read_parts = of("GcmOpen") + unzstd + of("Crc") + of("Xxh64") + of("Hmac");
      if (one_pass != 0 && read_parts != 0) {
        std::printf(
            "%s data: verify read path one-pass %.3f ms/block (%.0f MB/s), whole-file %.3f ms; "
            "parts %.3f ms: AES-GCM open %.3f, unzstd %.3f, CRC-32C %.3f, XXH64 %.3f, "
            "HMAC %.3f; one-pass/parts = %.3f\n",
            data, one_pass, kBlock / one_pass / 1e3, check("CheckWholeFile", 1), read_parts,
            of("GcmOpen"), unzstd, of("Crc"), of("Xxh64"), of("Hmac"), one_pass / read_parts);
        std::printf("  on 8 threads: one-pass %.3f ms/block per thread, whole-file %.3f ms\n",
                    check("CheckOnePass", 8), check("CheckWholeFile", 8));
      }
    }
  }

 private:
  std::map<std::string, std::pair<double, int>> ms_;  // name: (sum, runs)
  std::map<std::string, double> mean_ms_;             // name: mean of repetitions
};

}  // namespace
}  // namespace kv::objectstore

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kv::objectstore::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
