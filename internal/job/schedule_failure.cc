/*
 * Grants a claim unless the last stored one was for the same schedule and occurrence. The pair is
 * turned into JSON text and compared byte for byte with a small marker file; a match refuses, and
 * otherwise the new text replaces the file and the claim is granted.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/config/codec.h"
#include "internal/job/pipeline.h"

namespace kv::job {

std::string ScheduleFailureMarker(const config::Schedule& schedule, Time occurrence) {
  OrderedJson doc = OrderedJson::object();
  doc["Schedule"] = config::ToJson(schedule);
  doc["Occurrence"] = FormatRFC3339NanoOffset(occurrence, occurrence.Local().utc_offset_seconds);
  return JsonCompact(doc);
}

bool ClaimScheduleFailure(const std::string& notify_root, const config::Settings& settings,
                          Time now) {
  // An empty root or one of spaces only stores nothing, so repeated calls are all granted.
  if (notify_root.find_first_not_of(' ') == std::string::npos) return true;
  const std::string content =
      ScheduleFailureMarker(settings.Schedule, settings.Schedule.Occurrence(now));
  const std::filesystem::path file =
      std::filesystem::path(notify_root) / "schedule_failure_notified";
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && old == content) return false;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(notify_root, ec);
  // Failing to make the folder does not hold back the claim; no new marker is stored.
  if (ec) return true;
  const std::filesystem::path tmp = file.string() + ".tmp";
  bool written = false;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      written = static_cast<bool>(out);
    }
  }
  if (written) {
    // Renaming within one folder replaces the old marker in a single step, so no reader meets a
    // half-written one.
    std::filesystem::rename(tmp, file, ec);
    if (ec) std::filesystem::remove(tmp, ec);
  }
  return true;
}

}  // namespace kv::job
