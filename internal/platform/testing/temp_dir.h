#pragma once

#include <string>

namespace kv::platform::testing {

// A fresh private folder under $TMPDIR (or /tmp) for one test, removed with its
// contents when the owner goes away. Aborts the test binary when it cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `name` by "/".
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kv::platform::testing
