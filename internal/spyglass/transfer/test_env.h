#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/platform/fs/testing/temp_dir.h"

namespace kv::spyglass::transfer::testing {

// A temporary folder per test that also serves as the process's temporary folder
// (TMPDIR), so that stage folders land inside it and tests can see that none is
// left behind.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    tmp_ = tmp_dir_.Join("tmp");
    ::mkdir(tmp_.c_str(), 0700);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Whether the temporary folder is empty: no stage folder outlived its operation.
  bool TempFolderEmpty() const { return std::filesystem::is_empty(tmp_); }

  platform::testing::TempDir tmp_dir_;
  std::string tmp_;

 private:
  std::optional<std::string> old_tmpdir_;
};

}  // namespace kv::spyglass::transfer::testing
