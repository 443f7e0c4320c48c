/*
 * Checks who gets a kept selection and when its volume closes. The fixture builds origins with
 * fixed values and volumes that raise open_ when constructed and lower it when destroyed, so open_
 * shows whether a selection is still held somewhere. Token expiry runs on the fake clock, whereas
 * the background closing runs on real time.
 */
#include "internal/spyglass/api/restore_selection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/testing/wait_until.h"

namespace kv::spyglass::api {
namespace {

// A volume that counts how many of its kind are open.
class CountedVolume final : public RestoreVolume {
 public:
  // The counter is the fixture's, so it outlives the volumes made by the tests, which hold only a
  // reference to it.
  explicit CountedVolume(std::atomic<int>& open) : open_(open) { ++open_; }
  ~CountedVolume() override { --open_; }
  Result<std::vector<ImageItem>> ListAll(const std::string&) override {
    return std::vector<ImageItem>{};
  }
  Result<ImageFileContent> Open(const std::string&) override { return Error("not here"); }

 private:
  std::atomic<int>& open_;
};

class KeptSelectionsTest : public ::testing::Test {
 protected:
  SelectionOrigin Origin(const std::string& token) {
    SelectionOrigin o;
    o.token = token;
    o.fingerprint = "fp";
    o.root = "/repo";
    o.session = "S";
    o.image.Path = "@partition/d0/p1";
    return o;
  }
  ImageSelection Selection() {
    ImageSelection s;
    s.volume = std::make_unique<CountedVolume>(open_);
    s.items.push_back({"a", "a", 1, false, {}});
    return s;
  }
  // Reads the epoch at the moment of keeping, so the selection is accepted; the test of Drop
  // passes an older epoch itself.
  void Keep(KeptSelections& kept, const std::string& token) {
    kept.Keep(Origin(token), Selection(), kept.epoch());
  }

  // Atomic because the expiry thread may destroy a volume while the test thread reads the count.
  std::atomic<int> open_{0};
  FakeClock clock_;
};

TEST_F(KeptSelectionsTest, HandedOnceToTheCopyOfItsToken) {
  KeptSelections kept(&clock_);
  Keep(kept, "T");
  EXPECT_EQ(kept.Take("U", "fp", "/repo", "S"), nullptr);  // another token's copy
  EXPECT_TRUE(kept.holding());
  // The padded token matches because Take trims it, and the failed attempt with "U" has not spent
  // the entry.
  auto taken = kept.Take(" T ", "fp", "/repo", "S");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->second.items.size(), 1u);
  EXPECT_EQ(taken->first.image.Path, "@partition/d0/p1");
  EXPECT_FALSE(kept.holding());
  EXPECT_EQ(kept.Take("T", "fp", "/repo", "S"), nullptr);
  EXPECT_EQ(kept.handed_out(), 1u);
  // Until here the caller owns the volume, so it stays open after leaving the host.
  taken.reset();
  EXPECT_EQ(open_, 0);
}

TEST_F(KeptSelectionsTest, AnythingElseThatDiffersSpendsItUnused) {
  // Each row changes one thing from what Keep stored: a field of the origin or the time elapsed.
  struct Case {
    const char* name;
    std::string fingerprint, root, session;
    std::chrono::seconds later;
  };
  for (const Case& c : std::vector<Case>{
           {"other request", "fp2", "/repo", "S", {}},
           {"other repository", "fp", "/other", "S", {}},
           {"other session", "fp", "/repo", "S2", {}},
           {"expired", "fp", "/repo", "S", kTokenLifetime + std::chrono::seconds(1)},
       }) {
    SCOPED_TRACE(c.name);
    KeptSelections kept(&clock_);
    Keep(kept, "T");
    // Moves only the fake clock. In the last row 301 s pass there at once, so Take itself refuses
    // the entry, not the expiry thread.
    clock_.Advance(c.later);
    EXPECT_EQ(kept.Take("T", c.fingerprint, c.root, c.session), nullptr);
    // The token matched, so the entry is gone although nothing was handed out.
    EXPECT_FALSE(kept.holding());
    EXPECT_EQ(open_, 0);
    EXPECT_EQ(kept.handed_out(), 0u);
  }
}

TEST_F(KeptSelectionsTest, ANewSelectionReplacesTheKeptOne) {
  KeptSelections kept(&clock_);
  Keep(kept, "T1");
  Keep(kept, "T2");
  // Two volumes were opened; storing T2 closed the one of T1.
  EXPECT_EQ(open_, 1);
  EXPECT_EQ(kept.Take("T1", "fp", "/repo", "S"), nullptr);
  // The returned pointer is a temporary, destroyed at the end of this statement, which brings
  // open_ to 0 below.
  EXPECT_NE(kept.Take("T2", "fp", "/repo", "S"), nullptr);
  EXPECT_EQ(open_, 0);
}

TEST_F(KeptSelectionsTest, DropClosesItAndRefusesWhatWasOpenedBefore) {
  KeptSelections kept(&clock_);
  Keep(kept, "T1");
  // Read before Drop advances the epoch, so a later Keep with this number is refused and closes
  // its volume.
  const std::uint64_t before = kept.epoch();
  kept.Drop();
  EXPECT_FALSE(kept.holding());
  EXPECT_EQ(open_, 0);
  // A preflight that took its reader before the drop.
  kept.Keep(Origin("T2"), Selection(), before);
  EXPECT_FALSE(kept.holding());
  EXPECT_EQ(open_, 0);
  Keep(kept, "T3");
  EXPECT_TRUE(kept.holding());
}

TEST_F(KeptSelectionsTest, ClosedWhenItsLifetimeEndsUntaken) {
  // One millisecond of real time: the fake clock never moves here, so only the thread's steady
  // deadline can end the keeping.
  KeptSelections kept(&clock_, std::chrono::milliseconds(1));
  Keep(kept, "T");
  EXPECT_TRUE(kv::testing::WaitUntil([&] { return !kept.holding(); }, std::chrono::seconds(10)));
  EXPECT_EQ(open_, 0);
  // The expiry keeps working for the next one.
  Keep(kept, "T2");
  EXPECT_TRUE(kv::testing::WaitUntil([&] { return !kept.holding(); }, std::chrono::seconds(10)));
  EXPECT_EQ(open_, 0);
}

TEST_F(KeptSelectionsTest, TheHostsEndClosesIt) {
  {
    // The inner scope destroys the host while it still holds the selection and its thread is
    // waiting.
    KeptSelections kept(&clock_);
    Keep(kept, "T");
    EXPECT_EQ(open_, 1);
  }
  EXPECT_EQ(open_, 0);
}

}  // namespace
}  // namespace kv::spyglass::api
