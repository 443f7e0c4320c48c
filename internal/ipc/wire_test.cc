/*
 * Checks how one JSON value is cut out of a pipe's byte stream. Each case writes raw bytes into
 * the client end of a fake pipe pair, lets ReadJsonValue read the server end, and compares the
 * text or the error message. A fresh pair per case keeps leftover bytes out of the next one.
 */
#include "internal/ipc/wire.h"

#include <gtest/gtest.h>

#include "internal/base/eof.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/pipe/testing/fake_named_pipe.h"

namespace kv::ipc::internal {
namespace {

using platform::testing::NewFakePipePair;

TEST(WireTest, FirstValueTable) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written one after the other
    bool close;                       // the writer ends its side afterwards
    std::string want;                 // the value's text, or "!" and the error
  } cases[] = {
      {"object and newline", {"{\"a\":1}\n"}, false, "{\"a\":1}"},
      {"leading blanks", {" \r\n\t{}"}, false, "{}"},
      {"braces inside strings", {R"({"a":"}{\"]"} {"b":2})"}, false, R"({"a":"}{\"]"})"},
      {"nested over pieces",
       {"{\"a\":[", "{\"b\":", "[1,2]}]", "}", "tail"},
       false,
       R"({"a":[{"b":[1,2]}]})"},
      {"escaped backslash before quote", {R"({"a":"\\"})"}, false, R"({"a":"\\"})"},
      {"string value", {"\"x{\" 1"}, false, "\"x{\""},
      {"number ended by blank", {"12 "}, false, "12"},
      {"number ended by the stream", {"12"}, true, "12"},
      {"nothing", {"  \n"}, true, "!EOF"},
      {"cut off", {"{\"a\":"}, true, "!unexpected EOF"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [client, server] = NewFakePipePair({});
    for (const std::string& p : tc.pieces) {
      ASSERT_TRUE(
          client->Write(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size())));
    }
    // Only cases that need the end of the stream close it. The others show that the reader returns
    // at the value's end, or at the blank after a number, without waiting for more.
    if (tc.close) client->CloseWrite();
    auto got = ReadJsonValue(*server);
    // No JSON value starts with '!', so the mark cannot clash with a wanted text.
    if (tc.want[0] == '!') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, tc.want);
    }
  }
}

TEST(WireTest, LimitAndReadErrors) {
  auto [client, server] = NewFakePipePair({});
  // 102 bytes against a limit of 50. The bracket comes first, so the blanks lie inside the value
  // and are not skipped as leading white space.
  std::string big = "[" + std::string(100, ' ') + "]";
  ASSERT_TRUE(
      client->Write(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())));
  auto got = ReadJsonValue(*server, 50);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "message too large");

  auto [c2, s2] = NewFakePipePair({});
  s2->Expire();
  got = ReadJsonValue(*s2);
  ASSERT_FALSE(got);
  EXPECT_EQ(platform::Win32CodeOf(got.error()), platform::ERROR_TIMEOUT);
}

}  // namespace
}  // namespace kv::ipc::internal
