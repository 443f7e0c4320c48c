#pragma once

#include <sys/stat.h>

#include <string>

#include "internal/platform/core/machine.h"
#include "internal/spyglass/transfer/test_env.h"

namespace kv::spyglass {

// A transfer test whose machine has one drive, D:, on a private folder: the local
// restore destinations of spyglass's tests.
class DriveDTest : public transfer::testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    drive_ = tmp_dir_.Join("d");
    ::mkdir(drive_.c_str(), 0700);
    platform::DriveLetter d;
    d.letter = 'D';
    d.root = drive_;
    machine_.letters.push_back(d);
  }

  std::string drive_;
  platform::MachineDescription machine_;
};

}  // namespace kv::spyglass
