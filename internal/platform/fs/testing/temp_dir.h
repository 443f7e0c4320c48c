#pragma once

#include <string>

#include "internal/base/testing/temp_dir.h"

namespace kv::platform::testing {

using kv::testing::TempDir;

// Why an account other than this process's own cannot reach `path`: the first
// folder from "/" down to `path` (itself included when it is a folder) that other
// accounts may not search, as "other accounts cannot reach PATH: FOLDER is mode
// 0700". Empty text when they can. Owner and group bits and ACLs are not counted,
// since the other account is an arbitrary uid.
std::string OthersCannotReach(const std::string& path);

// A fresh folder for what a test runs or opens as another uid: mode 0755 inside a
// base that every account can search ($TMPDIR when others reach it, else /tmp),
// removed with its contents when the owner goes away. Programs of the build are
// copied in before they are run as another uid, since the build folder lies
// wherever the checkout does. Aborts the test binary when it cannot be made.
class SharedDir {
 public:
  SharedDir();

  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& name) const { return dir_.Join(name); }

  // Empty when other accounts can reach path(); else the reason (a test skips
  // with it).
  const std::string& unreachable() const { return unreachable_; }

  // Copies the program at `program` into this folder with mode 0755 and returns
  // the copy's path; empty text when it cannot be copied.
  std::string CopyProgram(const std::string& program) const;

 private:
  TempDir dir_;
  std::string unreachable_;
};

}  // namespace kv::platform::testing
