/*
 * Checks the UNC path and user name helpers with tables of inputs and expected results, without an
 * Env or any fake. Each test loops over its cases under a SCOPED_TRACE, so a failure names the
 * input that caused it. In the tables with an `error` column, an empty text means that the call
 * must succeed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/transport/transport.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

// The failing rows separate the two errors: a path without two leading slashes is no UNC path at
// all, while one that has them but lacks a host or a share is an invalid one.
TEST(ShareRootTest, Table) {
  struct Case {
    std::string path;
    std::string root;  // empty when it fails
    std::string error;
    // Empty for the failing paths too, since shareHost reports a bad path as an empty host and not
    // as an error.
    std::string host;
  };
  const std::vector<Case> cases = {
      {"//server/share/backups", "\\\\server\\share", "", "server"},
      {"\\\\server\\share", "\\\\server\\share", "", "server"},
      {"\\\\nas\\b\\pc1\\x", "\\\\nas\\b", "", "nas"},
      {"\\\\ server \\share", "\\\\ server \\share", "", " server "},
      {"\\\\server", "", "invalid UNC path", ""},
      {"\\\\server\\", "", "invalid UNC path", ""},
      {"\\\\server\\\\share", "", "invalid UNC path", ""},
      {"\\\\\\share", "", "invalid UNC path", ""},
      {"C:\\backup", "", "SMB destination must be a UNC path", ""},
      {"\\server\\share", "", "SMB destination must be a UNC path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto root = shareRoot(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ(*root, c.root);
    } else {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().message(), c.error);
    }
    EXPECT_EQ(shareHost(c.path), c.host);
  }
}

// Covers which names are tried and in what order. A second candidate appears just for a bare user
// without a domain; an empty user still gives one empty name, even with a domain, so the list has
// an entry to try in either case.
TEST(SmbUserCandidatesTest, Table) {
  struct Case {
    std::string domain;
    std::string user;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", "alice", {"alice", "nas\\alice"}},
      {"", " alice ", {"alice", "nas\\alice"}},
      {"CORP", "alice", {"CORP\\alice"}},
      {" CORP ", "alice", {"CORP\\alice"}},
      {"", "alice@corp.example", {"alice@corp.example"}},
      {"OTHER", "alice@corp.example", {"alice@corp.example"}},
      {"", "CORP/alice", {"CORP\\alice"}},
      {"OTHER", "CORP\\alice", {"CORP\\alice"}},
      {"", "", {""}},
      {"CORP", "", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + "|" + c.user);
    // The share root is the same for all rows, which is why the qualified names start with "nas".
    EXPECT_EQ(smbUserCandidates(c.domain, c.user, "\\\\nas\\b"), c.want);
  }
}

// The pairs around the limit differ by one character: 15 ASCII letters pass and 16 fail. The other
// rows show that letters and digits of any script count, and that a hyphen is accepted inside the
// name but not at its start.
TEST(ValidNetBIOSHostTest, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"FILESRV", true},
      {"wks-01", true},
      {"A", true},
      {"ABCDEFGHIJKLMNO", true},
      {"ABCDEFGHIJKLMNOP", false},
      {"", false},
      {"-FILESRV", false},
      {"FILE_SRV", false},
      {"FILE SRV", false},
      {"FILE.SRV", false},
      {"ÜBERSRV", true},
      {"サーバー", true},   // the prolonged sound mark is a modifier letter
      {"サーバ・", false},  // the middle dot is punctuation
      {"サーバ1", true},
      {"\xff", false},
      {"ＡＢＣＤＥ", true},     // 15 bytes of full-width letters
      {"ＡＢＣＤＥＦ", false},  // 18 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validNetBIOSHost(c.text), c.valid);
  }
}

// The tail behind the share must come back byte for byte, so "/pc1\x" keeps its mixed slashes
// while host and share are joined with backslashes. The name is trimmed before it is checked, so "
// FILESRV " is accepted.
TEST(RewriteUNCHostTest, Table) {
  struct Case {
    std::string path;
    std::string name;
    std::string want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"\\\\192.168.1.20\\backup", "FILESRV", "\\\\FILESRV\\backup", ""},
      {"\\\\192.168.1.20\\backup/pc1", "FILESRV", "\\\\FILESRV\\backup/pc1", ""},
      {"//192.168.1.20/backup/pc1\\x", " FILESRV ", "\\\\FILESRV\\backup/pc1\\x", ""},
      {"\\\\192.168.1.20\\backup", "FILE_SRV", "", "invalid NetBIOS host"},
      {"C:\\backup", "FILESRV", "", "SMB destination must be a UNC path"},
      {"\\\\192.168.1.20", "FILESRV", "", "invalid UNC path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = rewriteUNCHost(c.path, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kv::transport
