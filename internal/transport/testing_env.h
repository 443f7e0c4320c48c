#pragma once

// Test wiring of the package: an Env over fakes and a private folder that holds
// drive D: and the folders of fake shares.

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/smb/testing/fake_net_connection.h"
#include "internal/platform/smb/testing/fake_network.h"
#include "internal/transport/transport.h"

namespace kv::transport::testing {

// A fake clock that records every sleep and honours stop requests.
class RecordingClock final : public Clock {
 public:
  Time Now() override { return fake.Now(); }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    sleeps.push_back(d);
    if (stop.stop_requested()) return false;
    fake.Advance(d);
    return true;
  }
  FakeClock fake{Time::FromUnix(1735787045, 123456789)};  // 2025-01-02T03:04:05.123Z
  std::vector<std::chrono::nanoseconds> sleeps;
};

struct TestEnv {
  TestEnv() : network(&clock.fake) {
    machine.letters.push_back(platform::DriveLetter{.letter = 'D', .root = dir.Join("d")});
    env.connections = &connections;
    env.network = &network;
    env.clock = &clock;
    env.get_env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.native_path = [this](std::string_view p) { return platform::NativePath(p, machine); };
  }

  void WinPE() { vars["SystemDrive"] = "X:"; }

  platform::testing::TempDir dir;
  platform::MachineDescription machine;
  platform::testing::FakeNetConnections connections;
  RecordingClock clock;
  platform::testing::FakeNetwork network;
  std::map<std::string, std::string> vars;
  Env env;
};

}  // namespace kv::transport::testing
