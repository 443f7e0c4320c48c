#include "internal/config/fixed_drives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/base/error.h"

namespace kv::config {
namespace {

using ::testing::ElementsAre;

// Drive letters with fixed types; letters in `hang` answer only once released.
class FakeDrives : public platform::LogicalDrives {
 public:
  Result<std::uint32_t> GetLogicalDrives() override {
    if (fail) return Error("drives unavailable");
    std::uint32_t mask = 0;
    for (const auto& [letter, type] : types) mask |= 1u << (letter - 'A');
    return mask;
  }
  std::uint32_t GetDriveType(const std::string& root) override {
    const char letter = root[0];
    if (hang.contains(letter)) {
      std::unique_lock lock(mu);
      released_cv.wait(lock, [&] { return released; });
    }
    std::lock_guard lock(mu);
    ++answered;
    done_cv.notify_all();
    return types.at(letter);
  }
  // Lets the hanging letters answer and waits until every query has returned.
  void ReleaseAndDrain(int expected) {
    std::unique_lock lock(mu);
    released = true;
    released_cv.notify_all();
    done_cv.wait(lock, [&] { return answered == expected; });
  }

  std::map<char, std::uint32_t> types;
  std::map<char, bool> hang;
  bool fail = false;
  std::mutex mu;
  std::condition_variable released_cv, done_cv;
  bool released = false;  // Guarded by mu.
  int answered = 0;       // Guarded by mu.
};

// The listing's tasks may still be returning from a fake when the listing ends, so
// each fake lives until the test binary exits.
FakeDrives& NewDrives() { return *new FakeDrives; }

TEST(FixedDriveRoots, KeepsLocalKindsInTextOrder) {
  FakeDrives& drives = NewDrives();
  drives.types = {{'A', platform::DRIVE_REMOVABLE}, {'C', platform::DRIVE_FIXED},
                  {'D', platform::DRIVE_CDROM},     {'E', platform::DRIVE_REMOTE},
                  {'R', platform::DRIVE_RAMDISK},   {'X', platform::DRIVE_NO_ROOT_DIR},
                  {'Y', platform::DRIVE_UNKNOWN}};
  EXPECT_THAT(ListFixedDriveRoots(drives), ElementsAre("A:\\", "C:\\", "R:\\"));
}

TEST(FixedDriveRoots, NoDrivesGiveAnEmptyList) {
  FakeDrives& failing = NewDrives();
  failing.fail = true;
  EXPECT_TRUE(ListFixedDriveRoots(failing).empty());
  FakeDrives& empty = NewDrives();
  EXPECT_TRUE(ListFixedDriveRoots(empty).empty());
}

TEST(FixedDriveRoots, AHangingDriveIsLeftOutAfterTheWait) {
  FakeDrives& drives = NewDrives();
  drives.types = {
      {'C', platform::DRIVE_FIXED}, {'D', platform::DRIVE_FIXED}, {'F', platform::DRIVE_FIXED}};
  drives.hang = {{'D', true}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ListFixedDriveRoots(drives, std::chrono::milliseconds(100)),
              ElementsAre("C:\\", "F:\\"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  drives.ReleaseAndDrain(3);
}

}  // namespace
}  // namespace kv::config
