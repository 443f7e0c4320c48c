// The least time that the stored format and the durability rules leave on this
// machine, to read the side-by-side figures against:
//   kv_bench_floors primitives IMAGE
//     the CPU time, on one thread, of what every stored 4 MiB block of IMAGE asks
//     for: zstd level 3 both ways, HMAC-SHA-256 of the content (the keyed ID),
//     AES-256-GCM of the plain object, XXH64 of the content and CRC-32C of the
//     payload; blocks that are all zeros are holes and are left out. Then what a
//     first backup, an unchanged re-run and a full verification need of that
//     on 8 cores and on all of them, with nothing else counted.
//   kv_bench_floors flush FOLDER MIB
//     writes MIB MiB of random bytes into a new file in FOLDER and flushes it,
//     three times: what one flush of a file that large costs on that disk.
//   kv_bench_floors files FOLDER COUNT SIZE THREADS
//     COUNT files of SIZE bytes, each created under a temporary name in one of
//     100 folders, written, flushed, closed and renamed, on THREADS threads.
// Not run by CI.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crc32c.h"
#include "internal/base/crypto.h"
#include "internal/base/random.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The CPU time of the calling thread, in seconds: what other processes take of
// the machine does not count.
double ThreadSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `f` and adds the CPU time it took to `total`.
template <typename F>
void Timed(double& total, F&& f) {
  const double start = ThreadSeconds();
  f();
  total += ThreadSeconds() - start;
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

int Primitives(const char* image) {
  std::FILE* f = std::fopen(image, "rb");
  if (f == nullptr) {
    std::perror(image);
    return 1;
  }
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  constexpr int kHeader = 96;
  std::vector<std::uint8_t> in(kBlock), packed(ZSTD_compressBound(kBlock)), back(kBlock);
  std::vector<std::uint8_t> header(kHeader),
      sealed(kHeader + ZSTD_compressBound(kBlock) + kv::kGcmTagSize);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  // The time does not depend on the key or the nonce.
  const std::vector<std::uint8_t> key(32, 1), nonce(kv::kGcmNonceSize, 2);
  double compress = 0, decompress = 0, hmac = 0, aes = 0, xxh = 0, crc = 0;
  std::uint64_t blocks = 0, content = 0, stored = 0;
  for (;;) {
    const std::size_t n = std::fread(in.data(), 1, kBlock, f);
    if (n == 0) break;
    if (AllZero(in.data(), n)) continue;
    ++blocks;
    content += n;
    std::size_t packed_size = 0;
    Timed(compress,
          [&] { packed_size = ZSTD_compress2(cctx, packed.data(), packed.size(), in.data(), n); });
    // A payload that does not shrink is stored as it is.
    const bool raw = ZSTD_isError(packed_size) || packed_size >= n;
    const std::uint8_t* payload = raw ? in.data() : packed.data();
    const std::size_t payload_size = raw ? n : packed_size;
    stored += payload_size;
    if (!raw)
      Timed(decompress,
            [&] { ZSTD_decompressDCtx(dctx, back.data(), kBlock, packed.data(), packed_size); });
    Timed(hmac, [&] { (void)kv::HmacSha256(key, kv::ByteView(in.data(), n)); });
    // The plain object is the header and the payload; both directions of
    // AES-GCM cost the same.
    kv::Result<> seal;
    Timed(aes, [&] {
      const kv::ByteView parts[] = {header, kv::ByteView(payload, payload_size)};
      seal = kv::AesGcmSealPartsTo(
          key, nonce, parts, {}, std::span(sealed).first(kHeader + payload_size + kv::kGcmTagSize));
    });
    if (!seal) {
      std::fprintf(stderr, "seal: %s\n", seal.error().message().c_str());
      return 1;
    }
    volatile std::uint64_t sink = 0;
    Timed(xxh, [&] { sink = XXH64(in.data(), n, 0); });
    Timed(crc, [&] { sink = kv::Crc32c(kv::ByteView(payload, payload_size)); });
    (void)sink;
  }
  std::fclose(f);
  ZSTD_freeDCtx(dctx);
  ZSTD_freeCCtx(cctx);
  std::printf("%llu blocks, %.0f MB of content, %.0f MB stored\n",
              static_cast<unsigned long long>(blocks), content / 1e6, stored / 1e6);
  std::printf(
      "one thread: zstd compress %.2f s, decompress %.2f s, HMAC-SHA-256 %.2f s, "
      "AES-256-GCM %.2f s, XXH64 %.2f s, CRC-32C %.2f s\n",
      compress, decompress, hmac, aes, xxh, crc);
  const double common = hmac + aes + xxh + crc;
  // A first backup compresses, keys and seals every block; a re-run keys the
  // source and decodes the existing object in full; a verification decodes and
  // keys every object.
  const struct {
    const char* work;
    double cpu;
  } rows[] = {{"first backup", compress + common},
              {"unchanged re-run", decompress + common},
              {"full verification", decompress + common}};
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (const auto& row : rows) {
    std::printf("%-18s %6.2f s of CPU: at least %.2f s on 8 cores, %.2f s on %u\n", row.work,
                row.cpu, row.cpu / 8, row.cpu / cores, cores);
  }
  return 0;
}

int Flush(const std::string& folder, long mib) {
  auto random = kv::RandomBytes(static_cast<std::size_t>(mib) << 20);
  if (!random) {
    std::fprintf(stderr, "%s\n", random.error().message().c_str());
    return 1;
  }
  const kv::Bytes& data = *random;
  for (int round = 0; round < 3; ++round) {
    const std::string path = folder + "/floor-flush.tmp";
    ::sync();
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) {
        std::perror("write");
        return 1;
      }
      done += static_cast<std::size_t>(n);
    }
    const double written = Since(start);
    ::fsync(fd);
    ::close(fd);
    std::printf("%ld MiB: written %.2f s, flushed by %.2f s\n", mib, written, Since(start));
    ::unlink(path.c_str());
  }
  return 0;
}

int Files(const std::string& folder, int count, int size, int threads) {
  for (int d = 0; d < 100; ++d) ::mkdir((folder + "/d" + std::to_string(d)).c_str(), 0755);
  const std::vector<char> data(static_cast<std::size_t>(size), 'x');
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  ::sync();
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        const std::string name = folder + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
        const std::string temp = name + ".tmp";
        const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != size || ::fsync(fd) != 0 ||
            ::close(fd) != 0 || ::rename(temp.c_str(), name.c_str()) != 0) {
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failed) {
    std::fprintf(stderr, "a file could not be written\n");
    return 1;
  }
  std::printf("%d files of %d bytes on %d threads: %.2f s\n", count, size, threads, Since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "primitives" && argc == 3) return Primitives(argv[2]);
  if (mode == "flush" && argc == 4) return Flush(argv[2], std::atol(argv[3]));
  if (mode == "files" && argc == 6) {
    return Files(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  std::fprintf(stderr,
               "usage: kv_bench_floors primitives IMAGE | flush FOLDER MIB | "
               "files FOLDER COUNT SIZE THREADS\n");
  return 2;
}
