#pragma once

// Partition-image fixtures for the tests and benchmarks, built at run time with
// the file systems' own tools (mkntfs and an ntfs-3g mount, mkfs.fat and mtools).
// Under ctest (KV_TEST_BINARY_DIR set) each is built once per test binary into its
// build folder, named after a hash of the scripts, and shared by the binary's test
// processes under a file lock; otherwise once per process under a temporary
// folder that is removed at exit.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/proc/testing/run_tool.h"

namespace kv::spyglass::diskimage::testing {

// Files kept beside the images under `src/` hold the expected contents.
inline constexpr int kBigFolderEntries = 30000;
// The NTFS image's folder "tree" holds the empty folders d0 to d519.
inline constexpr int kTreeFolders = 520;

class Fixtures {
 public:
  static Fixtures& Get() {
    static Fixtures f;
    return f;
  }
  ~Fixtures() {
    if (!dir_.empty() && !shared_) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const std::string& dir() const { return dir_; }
  std::string src(const std::string& name) const { return dir_ + "/src/" + name; }

  // The NTFS image, or the error that stopped its build.
  Result<std::string> Ntfs() {
    if (!ntfs_tried_) {
      ntfs_tried_ = true;
      ntfs_ = Build("ntfs.img", kNtfsScript);
    }
    return ntfs_;
  }

  // A small NTFS image with clusters of `cluster` bytes whose folder "many" holds
  // 300 files, so that its index needs index records.
  Result<std::string> NtfsClusters(int cluster) {
    auto [it, fresh] = ntfs_clusters_.try_emplace(cluster, Error("not built"));
    if (fresh) {
      it->second = Build("ntfs" + std::to_string(cluster) + ".img", kNtfsClusterScript,
                         {std::to_string(cluster)});
    }
    return it->second;
  }

  // The FAT image of `bits` 12, 16 or 32.
  Result<std::string> Fat(int bits) {
    Result<std::string>& slot = fat_[bits == 12 ? 0 : bits == 16 ? 1 : 2];
    bool& tried = fat_tried_[bits == 12 ? 0 : bits == 16 ? 1 : 2];
    if (!tried) {
      tried = true;
      const std::string size = bits == 12 ? "1440" : bits == 16 ? "32768" : "66000";
      slot = Build("fat" + std::to_string(bits) + ".img", kFatScript, {std::to_string(bits), size});
    }
    return slot;
  }

 private:
  Fixtures() {
    if (const char* bin = std::getenv("KV_TEST_BINARY_DIR"); bin != nullptr && *bin != '\0') {
      std::uint64_t h = 1469598103934665603ULL;
      // FAT times are local: a fixture made under another zone would not match.
      const char* tz = std::getenv("TZ");
      for (const char* s :
           {kSourceScript, kNtfsScript, kNtfsClusterScript, kFatScript, tz != nullptr ? tz : ""}) {
        for (const char* p = s; *p != '\0'; ++p)
          h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
      }
      dir_ = std::string(bin) + "/diskimage-fixtures-" + std::to_string(h % 1000000007ULL);
      shared_ = true;
      std::error_code ec;
      if (std::filesystem::create_directories(dir_, ec)) {
        // Fixtures of earlier scripts are stale now.
        for (const auto& e : std::filesystem::directory_iterator(bin, ec)) {
          const std::string n = e.path().filename().string();
          if (n.rfind("diskimage-fixtures-", 0) == 0 && e.path() != dir_) {
            std::filesystem::remove_all(e.path(), ec);
          }
        }
      }
    } else {
      std::string templ = (std::filesystem::temp_directory_path() / "kv_diskimage_XXXXXX").string();
      if (mkdtemp(templ.data()) != nullptr) dir_ = templ;
    }
    (void)Once("src", [&] { return Run({"bash", "-euc", kSourceScript, "bash", dir_ + "/src"}); });
  }

  static Result<> Run(const std::vector<std::string>& argv) {
    auto r = platform::testing::RunTool(argv);
    if (!r) return r.error();
    return {};
  }

  // Runs `make` unless an earlier process finished it, under a lock of `name`.
  template <class F>
  Result<> Once(const std::string& name, F&& make) {
    const std::string lock_path = dir_ + "/" + name + ".lock";
    const int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return Error::FromErrno(errno, "lock " + lock_path);
    ::flock(fd, LOCK_EX);
    const std::string done = dir_ + "/" + name + ".done";
    Result<> r;
    if (!std::filesystem::exists(done)) {
      r = make();
      if (r) ::close(::open(done.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return r;
  }

  Result<std::string> Build(const std::string& name, const char* script,
                            std::vector<std::string> args = {}) {
    const std::string image = dir_ + "/" + name;
    std::vector<std::string> argv{"bash", "-euc", script, "bash", image, dir_ + "/src"};
    argv.insert(argv.end(), args.begin(), args.end());
    KV_TRY(Once(name, [&] { return Run(argv); }));
    return image;
  }

  // The source files: hello.txt with a fixed time, a random and a compressible file.
  static constexpr const char* kSourceScript = R"SH(
src=$1; mkdir -p "$src"; cd "$src"
printf 'hello world\n' > hello.txt
touch -d '2021-03-04 05:06:08 UTC' hello.txt
printf 'long\n' > 'Long File Name.txt'
head -c 307200 /dev/urandom > rand.bin
head -c 51200 /dev/urandom > a.bin
head -c 10240 /dev/urandom > b.bin
head -c 122880 /dev/urandom > frag.bin
for i in $(seq 1 4000); do printf 'line %05d of a compressible file\n' $i; done > comp.txt
)SH";

  static constexpr const char* kNtfsScript = R"SH(
img=$1; src=$2; mnt=$img.mnt
truncate -s 112M "$img"
mkntfs -F -Q -f -q -c 4096 "$img" >/dev/null 2>&1
mkdir -p "$mnt"
ntfs-3g -o compression "$img" "$mnt"
trap 'cd /; umount "$mnt"; rmdir "$mnt"' EXIT
cd "$mnt"
cp "$src/hello.txt" hello.txt
touch -d '2021-03-04 05:06:07.1234567 UTC' hello.txt
cp "$src/Long File Name.txt" 'Long File Name.txt'
setfattr -h -v 'LONGFI~1.TXT' -n system.ntfs_dos_name 'Long File Name.txt'
echo hid > hidden.txt; setfattr -h -v 0x00000002 -n system.ntfs_attrib_be hidden.txt
echo sys > system.txt; setfattr -h -v 0x00000004 -n system.ntfs_attrib_be system.txt
echo x > '$weird.txt'
echo ads > ads.txt; setfattr -n user.extra -v 'alternate stream data that is longer' ads.txt
mkdir -p Docs/Sub empty comp
echo readme > Docs/readme.md
echo deep > Docs/Sub/Deep.TXT
setfattr -h -v 0x00000810 -n system.ntfs_attrib_be comp
cp "$src/comp.txt" comp/comp.txt
printf start > sparse.bin
printf end | dd of=sparse.bin bs=1 seek=$((8 << 20)) conv=notrunc status=none
getfattr -e hex -n system.ntfs_attrib_be sparse.bin | grep -q 0x00000220
mkdir tree; (cd tree && mkdir $(seq -f 'd%g' 0 519))
mkdir big; cd big; for ((i = 0; i < 30000; i++)); do : > "entry_$i.txt"; done; cd ..
cd /
umount "$mnt"; rmdir "$mnt"; trap - EXIT
ntfscp -q "$img" "$src/rand.bin" rand.bin
)SH";

  static constexpr const char* kNtfsClusterScript = R"SH(
img=$1; src=$2; cluster=$3; mnt=$img.mnt
rm -f "$img"; truncate -s 48M "$img"
mkntfs -F -Q -f -q -c "$cluster" "$img" >/dev/null 2>&1
mkdir -p "$mnt"
ntfs-3g "$img" "$mnt"
trap 'cd /; umount "$mnt"; rmdir "$mnt"' EXIT
mkdir "$mnt/many"; cd "$mnt/many"
for ((i = 0; i < 300; i++)); do printf '%d' $i > "file number $i.txt"; done
cp "$src/rand.bin" "$mnt/rand.bin"
)SH";

  static constexpr const char* kFatScript = R"SH(
img=$1; src=$2; bits=$3; size=$4
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
rm -f "$img"; spc=1; [ "$bits" = 12 ] && spc=2
mkfs.fat -C -F "$bits" -n MYLABEL -s "$spc" "$img" "$size" >/dev/null
mcopy -i "$img" -m "$src/hello.txt" ::/HELLO.TXT
mcopy -i "$img" -m "$src/Long File Name.txt" '::/Long File Name.txt'
mcopy -i "$img" -m "$src/hello.txt" '::/日本語のファイル.txt'
echo hid > "$img.h"; mcopy -i "$img" "$img.h" ::/HIDDEN.TXT; mattrib -i "$img" +h ::/HIDDEN.TXT
mcopy -i "$img" "$img.h" ::/SYSTEM.TXT; mattrib -i "$img" +s ::/SYSTEM.TXT
mcopy -i "$img" "$img.h" '::/$DOLLAR.TXT'; rm "$img.h"
mmd -i "$img" ::/Docs ::/Docs/Sub ::/empty ::/many
mcopy -i "$img" -m "$src/hello.txt" ::/Docs/Sub/deep.txt
mcopy -i "$img" "$src/rand.bin" ::/rand.bin
mcopy -i "$img" "$src/a.bin" ::/a.bin
mcopy -i "$img" "$src/b.bin" ::/b.bin
mdel -i "$img" ::/a.bin
mcopy -i "$img" "$src/frag.bin" ::/frag.bin
for i in $(seq 1 120); do : > "$img.e"; mcopy -i "$img" "$img.e" "::/many/Entry number $i.txt"; done
rm -f "$img.e"
)SH";

  std::string dir_;
  bool shared_ = false;
  bool ntfs_tried_ = false;
  Result<std::string> ntfs_ = Error("not built");
  std::map<int, Result<std::string>> ntfs_clusters_;
  bool fat_tried_[3] = {false, false, false};
  Result<std::string> fat_[3] = {Error("not built"), Error("not built"), Error("not built")};
};

}  // namespace kv::spyglass::diskimage::testing
