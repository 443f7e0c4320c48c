// The object store's write path for one 4 MiB block (keyed ID, reuse check,
// encode, publish) beside the cost of its parts, measured in the same run:
// HMAC-SHA-256 of the content, Zstandard level 3 of the content, XXH64 of the
// content, CRC-32C of the payload and AES-256-GCM of the plain object. The summary
// at the end compares the whole path with the sum of its parts.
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
#include "internal/objectstore/codec.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store.h"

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
      const std::string suffix = std::string("/compressible:") + kind;
      auto get = [&](const char* name) {
        if (auto m = mean_ms_.find(name + suffix); m != mean_ms_.end()) return m->second;
        auto it = ms_.find(name + suffix);
        return it == ms_.end() ? 0.0 : it->second.first / it->second.second;
      };
      double whole = get("WritePath");
      double parts = get("Hmac") + get("Zstd3") + get("Xxh64") + get("Crc") + get("Gcm");
      if (whole == 0 || parts == 0) continue;
      std::printf(
          "%s data: write path %.3f ms/block (%.0f MB/s); parts %.3f ms (%.0f MB/s): "
          "HMAC %.3f, zstd %.3f, XXH64 %.3f, CRC-32C %.3f, AES-GCM %.3f; whole/parts = %.3f\n",
          *kind == '1' ? "compressible" : "random", whole, kBlock / whole / 1e3, parts,
          kBlock / parts / 1e3, get("Hmac"), get("Zstd3"), get("Xxh64"), get("Crc"), get("Gcm"),
          whole / parts);
      std::printf("  object file write %.3f ms; whole/(parts + file write) = %.3f\n",
                  get("FileWrite"), whole / (parts + get("FileWrite")));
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
