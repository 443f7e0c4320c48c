/*
 * Gives each test its own temporary folder, with helpers that write a file along with its parent
 * folders, read one back byte for byte, and return its permission bits.
 */
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace kv::repocrypto::testing {

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static int Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Must stay above dir_, which is initialized from it; members are built in order of declaration.
  kv::testing::TempDir temp_;
  std::string dir_ = temp_.path();
};

}  // namespace kv::repocrypto::testing
