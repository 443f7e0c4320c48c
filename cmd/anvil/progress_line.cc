/*
 * Builds the progress text in one string, padding by code points so that multi-byte text keeps its
 * columns.
 */
#include "cmd/anvil/progress_line.h"

#include <cstddef>
#include <string_view>

namespace kv::anvil {
namespace {

// `text` followed by blanks up to `width` code points.
void AppendPadded(std::string& out, std::string_view text, std::size_t width) {
  std::size_t points = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes look like 10xxxxxx and are skipped: 完了 has 6 bytes but counts 2.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++points;
  }
  out += text;
  // Without the test the unsigned subtraction would wrap for long text.
  if (points < width) out.append(width - points, ' ');
}

}  // namespace

std::string ProgressLine(const repository::BackupProgress& progress) {
  std::string line = "\r";
  AppendPadded(line, progress.Phase, 12);
  line += ' ';
  AppendPadded(line, progress.Step, 10);
  line += ' ';
  line += std::to_string(progress.Done);
  line += '/';
  line += std::to_string(progress.Total);
  line += ' ';
  line += progress.Current;
  return line;
}

}  // namespace kv::anvil
