#pragma once

// Pieces of the result commands that the tests reach directly.

#include <cstdint>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/commandrun/commandrun.h"
#include "internal/platform/proc/job_object.h"

namespace kv::commandrun {

// An output sink that keeps the first kOutputLimit bytes written to it and drops the
// rest, reporting every write as whole so that the writer never blocks.
class CappedBuffer {
 public:
  explicit CappedBuffer(std::size_t limit);
  // Appends what still fits of `bytes`; returns bytes.size().
  std::size_t Write(ByteView bytes);
  const std::string& text() const { return text_; }

 private:
  std::size_t limit_;
  std::string text_;
};

// Resumes the main thread of suspended process `process_id`: the first thread of a
// thread snapshot that the process owns. Fails with the snapshot's, the open's or the
// resume's failure, or "command main thread not found: " and the walk's last failure.
kv::Result<> ResumeProcess(platform::Processes& processes, std::uint32_t process_id);

// The folder of a Windows path, by the Windows rules (the volume kept).
std::string WindowsDir(std::string_view path);

// The summary entry of one command.
std::string SummaryEntry(int slot, const Result& result);

}  // namespace kv::commandrun
