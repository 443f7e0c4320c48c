/*
 * Builds the whole stamped line, line end included, before a single fwrite and a flush, so that
 * lines written from different threads do not mix within the stream.
 */
#include "cmd/spyglass/stderr_line.h"

#include <cstdio>

#include <fmt/format.h>

namespace kv::spyglass {

std::string StampedLine(std::string_view text, Time now) {
  CivilTime c = now.Local();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, text);
}

void WriteStderrLine(std::string_view text) {
  std::string line = StampedLine(text, Time::FromSystem(std::chrono::system_clock::now())) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kv::spyglass
