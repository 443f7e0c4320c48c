#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/disk/shadow_copy_linux.h"

namespace kv::platform::shadow_internal {
namespace {

class ShadowOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
  }

  // The owner record of a child that writes it and exits; `child` is its pid, not
  // reaped yet.
  std::string ChildRecord(pid_t& child) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    child = ::fork();
    if (child == 0) {
      const std::string r = OwnerRecord();
      (void)!::write(fds[1], r.data(), r.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[128];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  // The owner record of a process that has ended.
  std::string DeadRecord() {
    pid_t child = -1;
    const std::string record = ChildRecord(child);
    ::waitpid(child, nullptr, 0);
    return record;
  }

  kv::testing::TempDir temp_;
  std::string dir_;
};

TEST_F(ShadowOwnerTest, ReservationIsWholeAndExclusiveAndLeavesNoPrivateFile) {
  const std::string owner = dir_ + "/HarddiskVolumeShadowCopy1.owner";
  auto first = ReserveOwner(dir_, owner);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, Reservation::kReserved);
  EXPECT_EQ(Read(owner), OwnerRecord());
  auto second = ReserveOwner(dir_, owner);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, Reservation::kTaken);
  EXPECT_EQ(Read(owner), OwnerRecord());
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(ShadowOwnerTest, SweepRemovesTheCopiesAndReservationsOfEndedProcesses) {
  const std::string dead = DeadRecord();
  ASSERT_FALSE(dead.empty());
  ASSERT_FALSE(OwnerAlive(dead));
  const std::string base = dir_ + "/HarddiskVolumeShadowCopy7";
  std::ofstream(base) << "copy";
  std::ofstream(base + ".meta") << "ID\tx\n";
  std::ofstream(base + ".owner") << dead << "\n";
  std::ofstream(dir_ + "/.reserve-1-0") << dead << "\n";
  // A reservation of a running process stays.
  std::ofstream(dir_ + "/.reserve-2-0") << OwnerRecord() << "\n";

  EXPECT_EQ(RemoveAbandoned(dir_), 1);
  EXPECT_FALSE(std::filesystem::exists(base));
  EXPECT_FALSE(std::filesystem::exists(base + ".owner"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.reserve-1-0"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/.reserve-2-0"));
}

// A child that has exited but is not reaped yet is still listed under /proc with
// its start time, as state "Z". It holds nothing open, so its copies are swept at
// once rather than one start later.
TEST_F(ShadowOwnerTest, ZombieOwnerCountsAsEndedAndItsCopyIsSwept) {
  pid_t child = -1;
  const std::string record = ChildRecord(child);
  ASSERT_FALSE(record.empty());
  // Wait until the child has exited, without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string line;
  ASSERT_TRUE(std::getline(stat, line));
  ASSERT_EQ(line.substr(line.rfind(')') + 2, 1), "Z") << line;

  EXPECT_FALSE(OwnerAlive(record));
  const std::string base = dir_ + "/HarddiskVolumeShadowCopy9";
  std::ofstream(base) << "copy";
  std::ofstream(base + ".owner") << record << "\n";
  EXPECT_EQ(RemoveAbandoned(dir_), 1);
  EXPECT_FALSE(std::filesystem::exists(base));
  EXPECT_FALSE(std::filesystem::exists(base + ".owner"));
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kv::platform::shadow_internal
