/*
 * Checks that a destination can be written by making a `.tmp` folder below it and leaving one
 * small file there. Each path is held in two forms: the native one goes to the file system, the
 * destination's own form goes into messages. The first failing step ends the probe, and its error
 * is wrapped with the name of that step.
 */
#include <cstdio>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/time.h"
#include "internal/platform/core/windows_form_text.h"
#include "internal/transport/transport.h"
#include "internal/winpath/path.h"

namespace kv::transport {
namespace {

constexpr char kProbeDir[] = ".tmp";
constexpr char kProbeContent[] = "probe";

// ".kelvora_conn_probe.20250102T030405.123Z" for `now`.
std::string ProbeFileName(Time now) {
  CivilTime c = now.UTC();
  char buf[64];
  // Milliseconds are cut, not rounded: 123999999 ns prints as 123. Two probes within one
  // millisecond therefore get the same name.
  std::snprintf(buf, sizeof buf, ".kelvora_conn_probe.%04lld%02d%02dT%02d%02d%02d.%03dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                static_cast<int>(c.nanosecond / 1000000));
  return buf;
}

}  // namespace

Result<> Probe(std::string_view destination, const Env& env) {
  std::string dir = winpath::Join(destination, kProbeDir);
  auto native_dest =
      env.native_path ? env.native_path(destination) : platform::NativePath(destination);
  if (!native_dest) return native_dest.error().Wrap("create probe directory " + dir);
  std::string native_dir = *native_dest + "/" + kProbeDir;
  // The file system names the native files; users read the destination's form.
  auto windows_form = [&](const Error& err) {
    return platform::WindowsFormError(err, *native_dest, destination);
  };
  if (auto r = env.fs->MakeFolders(native_dir, 0700); !r) {
    return windows_form(r.error()).Wrap("create probe directory " + dir);
  }

  std::string name = ProbeFileName(env.clock->Now());
  std::string file = winpath::Join(dir, name);
  std::string context = "write probe file " + file;
  // Exclusive creation refuses an existing name, so an earlier probe's file is not overwritten.
  auto created = env.fs->CreateExclusive(native_dir + "/" + name, 0600);
  if (!created) return windows_form(created.error()).Wrap(context);
  platform::WritableFile& f = **created;
  Result<> first = f.Write(AsBytes(kProbeContent));
  if (first) first = f.Flush();
  // Close runs even after a failed write or flush. Its own error is returned only when both of
  // those succeeded.
  Result<> closed = f.Close();
  if (!first) return windows_form(first.error()).Wrap(context);
  if (!closed) return windows_form(closed.error()).Wrap(context);
  return {};
}

}  // namespace kv::transport
