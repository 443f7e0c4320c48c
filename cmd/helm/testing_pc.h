#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/machine.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/wmi/wmi.h"

namespace kv::helm {

// A sample PC for the BitLocker checks: F: is a BitLocker volume, G: is not.
struct BitLockerPC {
  BitLockerPC() {
    machine.letters = {Letter('F', Image("f.img", "-FVE-FS-")),
                       Letter('G', Image("g.img", "NTFS    "))};
    machine.shadow_folder = dir.Join("shadow");
    com = platform::NewLocalCom(machine);
  }
  // Makes a file of 1 MiB (1 << 20 bytes) with a jump instruction at offset 0 and the OEM id at
  // offset 3, where a boot sector holds it. O_EXCL makes a repeated name fail.
  std::string Image(const std::string& name, std::string_view oem_id) {
    const std::string path = dir.Join(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, 1 << 20), 0);
    EXPECT_EQ(::pwrite(fd, "\xEB\x52\x90", 3, 0), 3);
    EXPECT_EQ(::pwrite(fd, oem_id.data(), oem_id.size(), 3), static_cast<ssize_t>(oem_id.size()));
    ::close(fd);
    return path;
  }
  platform::DriveLetter Letter(char letter, const std::string& device) {
    platform::DriveLetter l;
    l.letter = letter;
    l.root = dir.path();
    l.device = device;
    return l;
  }
  // Declared first and so destroyed last: the images outlive com.
  platform::testing::TempDir dir;
  platform::MachineDescription machine;
  std::unique_ptr<platform::Com> com;
};

}  // namespace kv::helm
