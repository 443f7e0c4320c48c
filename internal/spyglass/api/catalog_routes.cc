// GET /api/generations, /api/generation and /api/entries.

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/json_record.h"
#include "internal/base/unicode.h"
#include "internal/spyglass/api/browse.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/routes.h"

namespace kv::spyglass::api {

// Encodes one browse entry through a member table built on the first call. The table is allocated
// and never freed, so it stays valid for calls made while static objects are being destroyed. Size
// is the one member with the omit-empty option, so clients must accept entries without it.
OrderedJson ToJson(const browseEntry& e) {
  static const json::Record<browseEntry>& record = *new json::Record<browseEntry>({
      json::Member("name", &browseEntry::name),
      json::Member("path", &browseEntry::path),
      json::Member("size", &browseEntry::size, {.write = json::Write::kOmitEmpty}),
      json::Member("is_dir", &browseEntry::is_dir),
      json::Member("modified_at", &browseEntry::modified_at),
  });
  return record.Encode(e);
}

// Builds a partial generation from a listing, so that toGenerationView can render listings and
// fully read generations alike. The listing's own machine id wins, then the requested one; if both
// are blank, the manifest's id stays unset.
repository::Generation listingToGeneration(const std::string& machine_id,
                                           const repository::GenerationListing& l) {
  repository::Generation g;
  g.Manifest.GenerationID = l.GenerationID;
  if (!TrimSpace(l.MachineID).empty()) {
    g.Manifest.MachineID = l.MachineID;
  } else if (!TrimSpace(machine_id).empty()) {
    g.Manifest.MachineID = machine_id;
  }
  g.Manifest.MachineName = l.MachineName;
  g.Manifest.CreatedAt = l.CreatedAt;
  // An empty kind counts as "base", so backupKindLabel shows it as a full backup and not with its
  // generic label.
  g.Manifest.BackupKind = l.BackupKind.empty() ? "base" : l.BackupKind;
  // Disaster recovery metadata is attached only when there is a layout to carry; otherwise the
  // manifest has none.
  if (!l.Layout.empty()) {
    repository::DisasterRecoveryMetadata dr;
    dr.Version = 0;
    dr.Layout = l.Layout;
    g.Manifest.DisasterRecovery = dr;
  }
  return g;
}

// Compares the kind trimmed and in lower case, so " INC " gives 差分バックアップ. An unknown kind is
// returned trimmed but in its original case, and a blank one gets the generic label.
std::string backupKindLabel(std::string_view kind) {
  std::string_view trimmed = TrimSpace(kind);
  std::string k = ToLower(trimmed);
  if (k == "base" || k == "full") return "フルバックアップ";
  if (k == "inc" || k == "incremental" || k == "diff" || k == "differential") {
    return "差分バックアップ";
  }
  if (!trimmed.empty()) return std::string(trimmed);
  return "バックアップ";
}

// Uses the host's local time zone and pads with zeros, so hour 7, minute 5 prints as 07:05.
std::string localMinuteText(Time t) {
  CivilTime c = t.Local();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

OrderedJson toGenerationView(const std::string& machine_id, const repository::Generation& g) {
  const auto& m = g.Manifest;
  std::string name(TrimSpace(m.MachineName));
  // The name falls back to the machine id. The further fallback "PC" goes into the label alone, so
  // machine_name can be an empty string while the label still reads well.
  std::string machine_name = name.empty() ? std::string(TrimSpace(machine_id)) : name;
  std::string label_name = machine_name.empty() ? "PC" : machine_name;
  const std::string kind = backupKindLabel(m.BackupKind);
  const std::string created = localMinuteText(m.CreatedAt);
  OrderedJson j = OrderedJson::object();
  j["id"] = m.GenerationID;
  j["label"] = label_name + "  " + kind + "  " + created;
  j["kind"] = kind;
  j["created_at"] = created;
  j["machine_name"] = machine_name;
  j["Manifest"] = repository::ToJson(m);
  return j;
}

// Parses a whole decimal number. Empty text, trailing characters, overflow and values below the
// minimum give the fallback, while values above the maximum are clamped. With the limit's
// arguments (1000, 1, 5000), "0" and "12x" give 1000 and "9000" gives 5000.
std::int64_t queryInt(std::string_view text, std::int64_t fallback, std::int64_t minimum,
                      std::int64_t maximum) {
  if (text.empty()) return fallback;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < minimum) return fallback;
  return std::min(v, maximum);
}

void generations(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  const std::string machine = queryValue(req, "machine");
  if (machine.empty() || !authorizedMachine(host, machine)) {
    errOut(w, 403, "machine access denied");
    return;
  }
  ReaderSnapshot snap(host);
  OrderedJson list = OrderedJson::array();
  // The strict read is tried first. If it fails, the generations are rebuilt from listings, and if
  // those fail too, the client gets the strict read's error.
  auto strict = snap.reader.Generations(machine);
  if (strict) {
    for (const auto& g : *strict) list.push_back(toGenerationView(machine, g));
  } else {
    auto listings = repository::ListGenerationListings(snap.reader.Root, machine);
    if (!listings) {
      errOut(w, 500, strict.error().message());
      return;
    }
    for (const auto& l : *listings)
      list.push_back(toGenerationView(machine, listingToGeneration(machine, l)));
  }
  OrderedJson out = OrderedJson::object();
  out["generations"] = std::move(list);
  jsonOut(w, out);
}

void generation(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  const std::string machine = queryValue(req, "machine");
  const std::string id = queryValue(req, "generation");
  // A missing parameter gets the same 403 as a machine that is not authorized, and both are
  // settled before the repository is read.
  if (machine.empty() || id.empty() || !authorizedMachine(host, machine)) {
    errOut(w, 403, "machine access denied");
    return;
  }
  ReaderSnapshot snap(host);
  auto g = snap.reader.FindGeneration(machine, id);
  if (!g) {
    errOut(w, 404, g.error().message());
    return;
  }
  OrderedJson out = OrderedJson::object();
  out["generation"] = repository::ToJson(g->Manifest);
  jsonOut(w, out);
}

// Keeps the file list of one generation, the last one asked for. The shared pointer lets a caller
// go on reading its rows after another request has replaced the cache entry.
Result<std::shared_ptr<const CatalogCache>> catalogCached(HostState& host,
                                                          const std::string& machine,
                                                          const std::string& generation) {
  // Held during the load as well, so concurrent searches of the same generation read the catalog
  // once and the later ones find it cached.
  std::lock_guard lock(host.catalog_mu);
  if (host.catalog && host.catalog->machine == machine && host.catalog->generation == generation) {
    return host.catalog;
  }
  ReaderSnapshot snap(host);
  // A failed read returns here, before host.catalog is touched, so the earlier entry survives and
  // the error is not cached.
  KV_ASSIGN_OR_RETURN(auto rows, snap.reader.ListFiles(machine, generation));
  auto fresh = std::make_shared<CatalogCache>();
  fresh->machine = machine;
  fresh->generation = generation;
  fresh->files = std::move(rows);
  host.catalog = fresh;
  return std::shared_ptr<const CatalogCache>(fresh);
}

// The slash in the prefix keeps lookalikes out: "@partition/0" matches, "@partitions" does not.
bool isPartitionBrowsePath(std::string_view p) {
  return p == "@partition" || p.starts_with("@partition/");
}

// Searches the rows of the whole generation, ignoring case, and returns the matches sorted by
// name. The text is matched against the full path, so a hit on a folder name brings in the files
// below it.
std::vector<browseEntry> immediateChildren(const std::vector<repository::FileEntry>& rows,
                                           std::string_view, std::string_view search) {
  const std::string q = ToLower(TrimSpace(search));
  std::vector<browseEntry> hits;
  for (const auto& row : rows) {
    std::string p = row.Path;
    // Separators are unified first, because the partition check, the match and the name split
    // below all expect forward slashes.
    std::replace(p.begin(), p.end(), '\\', '/');
    if (row.VersionType == repository::kVersionPartitionImage || isPartitionBrowsePath(p)) {
      continue;
    }
    // Rows with either of these two attribute bits set are left out of search results.
    if ((row.Attributes & 0x6) != 0) continue;
    if (ToLower(p).find(q) == std::string::npos) continue;
    std::size_t slash = p.rfind('/');
    browseEntry e;
    e.name = slash == std::string::npos ? p : p.substr(slash + 1);
    e.path = p;
    e.size = row.Size;
    e.modified_at = row.ModifiedAt;
    hits.push_back(std::move(e));
  }
  // The order is by byte value, so upper case ASCII sorts before lower case. Entries with equal
  // names come in no particular order.
  std::sort(hits.begin(), hits.end(),
            [](const browseEntry& a, const browseEntry& b) { return a.name < b.name; });
  return hits;
}

// A blank search browses one folder through the reader and bypasses the cache; any other search
// runs over the cached file list of the generation.
Result<std::vector<browseEntry>> listChildrenCached(HostState& host, const std::string& machine,
                                                    const std::string& generation,
                                                    const std::string& path,
                                                    const std::string& search) {
  if (TrimSpace(search).empty()) {
    ReaderSnapshot snap(host);
    KV_ASSIGN_OR_RETURN(auto children, snap.reader.BrowseChildren(machine, generation, path));
    std::vector<browseEntry> out;
    out.reserve(children.size());
    for (const auto& c : children) {
      // Positional initialization: the values must stay in the order in which browseEntry declares
      // its members.
      out.push_back({c.Name, c.Path, c.Size, c.Dir, c.ModifiedAt});
    }
    return out;
  }
  KV_ASSIGN_OR_RETURN(auto cache, catalogCached(host, machine, generation));
  return immediateChildren(cache->files, path, search);
}

void entries(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  const std::string machine = queryValue(req, "machine");
  const std::string generation_id = queryValue(req, "generation");
  if (machine.empty() || generation_id.empty() || !authorizedMachine(host, machine)) {
    errOut(w, 403, "machine access denied");
    return;
  }
  const std::string raw_path = queryValue(req, "path");
  const std::string path = cleanRel(raw_path);
  // A path that was given but cleans to nothing is an error. Without this check it would be
  // handled like a request that names no path.
  if (!raw_path.empty() && path.empty()) {
    errOut(w, 400, "invalid path");
    return;
  }
  auto listing = listChildrenCached(host, machine, generation_id, path, queryValue(req, "search"));
  if (!listing) {
    errOut(w, 404, listing.error().message());
    return;
  }
  const auto total = static_cast<std::int64_t>(listing->size());
  // The offset is clamped to total, so a page past the end is empty instead of out of range. With
  // 2500 entries, offset 2000 and the default limit, end is min(2500, 3000) = 2500 and has_more is
  // false.
  const std::int64_t offset = queryInt(queryValue(req, "offset"), 0, 0, total);
  const std::int64_t limit = queryInt(queryValue(req, "limit"), 1000, 1, 5000);
  const std::int64_t end = std::min(total, offset + limit);
  OrderedJson children = OrderedJson::array(), files = OrderedJson::array(),
              dirs = OrderedJson::array();
  for (std::int64_t i = offset; i < end; ++i) {
    const browseEntry& e = (*listing)[static_cast<std::size_t>(i)];
    children.push_back(ToJson(e));
    // Each entry on the page goes into children; files are repeated in full under entries, and
    // directories by name alone under directories.
    if (e.is_dir) {
      dirs.push_back(e.name);
    } else {
      files.push_back(ToJson(e));
    }
  }
  OrderedJson out = OrderedJson::object();
  out["children"] = std::move(children);
  out["entries"] = std::move(files);
  out["directories"] = std::move(dirs);
  out["total"] = total;
  out["offset"] = offset;
  out["limit"] = limit;
  out["has_more"] = end < total;
  jsonOut(w, out);
}

}  // namespace kv::spyglass::api
