// The behaviour that the pipe server and client rely on, checked against the
// Unix-socket stand-in and the in-memory fake alike.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/pipe/named_pipe.h"
#include "internal/platform/pipe/testing/fake_named_pipe.h"

namespace kv::platform {
namespace {

// Unescaped, this is \\.\pipe\Conformance.v1, the full form that Listen and Dial take.
constexpr char kName[] = "\\\\.\\pipe\\Conformance.v1";
// Denies anonymous logons and allows LocalSystem, Administrators and Everyone. The Everyone (WD)
// entry makes the Unix socket's mode 0666.
constexpr char kSddl[] = "D:P(D;;GA;;;AN)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)";

struct Facility {
  const char* name;
  std::function<std::unique_ptr<NamedPipes>(const std::string& dir)> make;
};

// pipes_ is declared after dir_ and so is destroyed first, while the directory still exists. The
// "pipes" subfolder is not there at the start; on the Unix side Listen makes it.
class NamedPipeConformance : public ::testing::TestWithParam<Facility> {
 protected:
  void SetUp() override { pipes_ = GetParam().make(dir_.Join("pipes")); }
  kv::testing::TempDir dir_;
  std::unique_ptr<NamedPipes> pipes_;
};

TEST_P(NamedPipeConformance, AbsentPipe) {
  auto c = pipes_->Dial(kName, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(Win32CodeOf(c.error()), ERROR_FILE_NOT_FOUND);
}

TEST_P(NamedPipeConformance, ExchangeAndClose) {
  auto l = pipes_->Listen(kName, kSddl);
  ASSERT_TRUE(l) << l.error().message();
  // Dial completes before Accept is called because the connection waits in the listener's queue,
  // so one thread can play both ends.
  auto client = pipes_->Dial(kName, {});
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*l)->Accept({});
  ASSERT_TRUE(server);
  EXPECT_EQ((*client)->Client(), nullptr);
  ASSERT_NE((*server)->Client(), nullptr);
  auto early = (*server)->Client()->OpenThreadToken();
  ASSERT_FALSE(early);
  EXPECT_EQ(Win32CodeOf(early.error()), ERROR_NO_TOKEN);

  const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE((*client)->Write(ping));
  std::uint8_t buf[16];
  std::size_t got = 0;
  // Byte mode keeps no message boundaries, so the four bytes may arrive in several reads.
  while (got < 4) {
    auto n = (*server)->Read(std::span(buf + got, sizeof(buf) - got));
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");

  // The reply still arrives after the server closes.
  ASSERT_TRUE((*server)->Write(ping));
  (*server)->Close();
  auto n = (*client)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  // With the reply drained, the close shows up as a successful read of 0 bytes, not as an error.
  n = (*client)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  auto after = (*server)->Read(buf);
  ASSERT_FALSE(after);
  EXPECT_EQ(Win32CodeOf(after.error()), ERROR_INVALID_HANDLE);
}

TEST_P(NamedPipeConformance, PassedDeadline) {
  auto l = pipes_->Listen(kName, kSddl);
  ASSERT_TRUE(l);
  auto client = pipes_->Dial(kName, {});
  ASSERT_TRUE(client);
  auto server = (*l)->Accept({});
  ASSERT_TRUE(server);
  (*server)->SetDeadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  std::uint8_t buf[4];
  auto r = (*server)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(Win32CodeOf(r.error()), ERROR_TIMEOUT);
  // The connection has room for these bytes, so without the deadline the write would succeed. A
  // passed deadline must fail even an operation that could finish at once.
  auto w = (*server)->Write(buf);
  ASSERT_FALSE(w);
  EXPECT_EQ(Win32CodeOf(w.error()), ERROR_TIMEOUT);
}

TEST_P(NamedPipeConformance, AcceptEndsOnStopAndOnClose) {
  auto l = pipes_->Listen(kName, kSddl);
  ASSERT_TRUE(l);
  std::stop_source stop;
  // The stop may land before Accept starts or while it waits; both orders must give the same
  // error.
  std::thread stopper([&] { stop.request_stop(); });
  auto c = (*l)->Accept(stop.get_token());
  stopper.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(Win32CodeOf(c.error()), ERROR_OPERATION_ABORTED);

  (*l)->Close();
  c = (*l)->Accept({});
  ASSERT_FALSE(c);
  EXPECT_EQ(Win32CodeOf(c.error()), ERROR_OPERATION_ABORTED);
  // The listener object is still alive here, so it is Close, not the destructor, that must take
  // the name away.
  auto d = pipes_->Dial(kName, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(Win32CodeOf(d.error()), ERROR_FILE_NOT_FOUND);
}

// The fake ignores the directory because it keeps no files. The name becomes part of the test's
// name, so it has to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Facilities, NamedPipeConformance,
    ::testing::Values(Facility{"unix",
                               [](const std::string& dir) { return NewUnixNamedPipes(dir); }},
                      Facility{"fake",
                               [](const std::string&) -> std::unique_ptr<NamedPipes> {
                                 return std::make_unique<testing::FakeNamedPipes>();
                               }}),
    [](const ::testing::TestParamInfo<Facility>& info) { return info.param.name; });

}  // namespace
}  // namespace kv::platform
