/*
 * Checks path builders against paths written out in full, so that a changed constant in tree.h
 * fails here instead of moving the files unnoticed.
 */
#include "internal/repository/tree.h"

#include <gtest/gtest.h>

namespace kv::repository {
namespace {

// The key and recovery files that other packages read and write keep their names.
TEST(Tree, EncryptionPaths) {
  const std::string root = "/mnt/r";
  const std::string id = "0f1e2d3c";
  // `got` owns its string because the path functions return temporaries.
  struct Case {
    std::string got;
    const char* want;
  };
  // The revision 18446744073709551615 is the largest 64-bit value and shows that all 20 digits
  // reach the name. The last row fixes the trailing backslash for an empty file name.
  const Case cases[] = {
      {RepositoryEncryptionDir(root), "/mnt/r/encryption"},
      {RepositoryKeyPath(root), "/mnt/r/encryption/repository-key.json"},
      {MachinesDir(root), "/mnt/r/machines"},
      {MachineEncryptionDir(root, id), "/mnt/r/machines/0f1e2d3c/encryption"},
      {KeySlotPath(root, id, 18446744073709551615u),
       "/mnt/r/machines/0f1e2d3c/encryption/keyslot.18446744073709551615.json"},
      {LegacyKeySlotPath(root, id), "/mnt/r/machines/0f1e2d3c/encryption/keyslot.json"},
      {RecoverySlotPath(root, id, 1), "/mnt/r/machines/0f1e2d3c/encryption/recovery-slot.1.json"},
      {RecoveryInfoPath(root, id), "/mnt/r/machines/0f1e2d3c/encryption/recovery-info.txt"},
      {MachineEncryptionFileName(id, "keyslot.1.json"),
       "machines\\0f1e2d3c\\encryption\\keyslot.1.json"},
      {MachineEncryptionFileName(id, ""), "machines\\0f1e2d3c\\encryption\\"},
  };
  // EXPECT_EQ lets the loop go on, so one run reports every path that differs.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kv::repository
