/*
 * Builds the list of partition images in a generation, with a display title for each, and encodes
 * it as JSON. imageList reads the stored rows and the generation's disk layout; describePartition
 * starts from what a row's path and size tell, lets a matching layout record override it, and has
 * formatPartitionTitle join the known parts. Missing layout data therefore costs detail in the
 * title, not the entry itself.
 */
#include "internal/spyglass/diskimage/title.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/base/json_record.h"
#include "internal/base/unicode.h"

namespace kv::spyglass::diskimage {
namespace {

// Parses the ASCII digits at the front of `s` into `out` and drops them.
bool TakeNumber(std::string_view& s, std::int64_t& out) {
  // Only digits are counted, so a minus sign is refused although from_chars would accept one. A
  // number too large for int64 fails as well, and on failure s is left as it was.
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec != std::errc() || ptr != s.data() + n) return false;
  s.remove_prefix(n);
  return true;
}

bool TakePrefix(std::string_view& s, std::string_view prefix) {
  if (s.size() < prefix.size() || !EqualFoldAscii(s.substr(0, prefix.size()), prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

OrderedJson ToJson(const partitionInfo& info) {
  using json::Member;
  constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};
  // Static, so the member table is built on the first call and reused afterwards.
  static const json::Record<partitionInfo> record({
      Member("path", &partitionInfo::path),
      Member("title", &partitionInfo::title),
      Member("disk", &partitionInfo::disk),
      Member("partition", &partitionInfo::partition),
      Member("filesystem", &partitionInfo::filesystem, kOmitEmpty),
      Member("drive_letter", &partitionInfo::drive_letter, kOmitEmpty),
      Member("size", &partitionInfo::size),
      Member("volume_label", &partitionInfo::volume_label, kOmitEmpty),
  });
  return record.Encode(info);
}

OrderedJson ImagesJson(const std::vector<partitionInfo>& images) {
  // Starting from an explicit array makes an empty list encode as [] rather than null.
  OrderedJson list = OrderedJson::array();
  for (const partitionInfo& i : images) list.push_back(ToJson(i));
  OrderedJson j = OrderedJson::object();
  j["images"] = std::move(list);
  return j;
}

Result<std::vector<partitionInfo>> imageList(const repository::Reader& reader,
                                             const std::string& machine,
                                             const std::string& generation) {
  KV_ASSIGN_OR_RETURN(const std::vector<repository::FileEntry> rows,
                      reader.PartitionImages(machine, generation));
  std::optional<repository::DiskLayoutMetadata> layout;
  // A failed lookup is tolerated: layout stays empty and the entries are described from their rows
  // alone.
  if (auto gen = reader.generation(machine, generation)) layout = gen->Manifest.DiskLayout;
  std::vector<partitionInfo> images;
  for (const repository::FileEntry& row : rows) {
    if (row.VersionType == repository::kVersionPartitionImage) {
      images.push_back(describePartition(layout, row));
    }
  }
  return images;
}

std::optional<PartitionNumbers> parsePartitionPath(const std::string& path) {
  std::string p(TrimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view s(p);
  PartitionNumbers n;
  // Each step eats the front of s, so the order of the calls is the grammar: "@partition/d0/p2"
  // yields disk 0, partition 2. Anything left over, as in "@partition/d0/p2/x", rejects the path.
  if (!TakePrefix(s, "@partition/d") || !TakeNumber(s, n.disk) || !TakePrefix(s, "/p") ||
      !TakeNumber(s, n.partition) || !s.empty()) {
    return std::nullopt;
  }
  return n;
}

partitionInfo describePartition(const std::optional<repository::DiskLayoutMetadata>& layout,
                                const repository::FileEntry& row) {
  partitionInfo info;
  info.path = row.Path;
  info.size = row.Size;
  if (auto n = parsePartitionPath(row.Path)) {
    info.disk = n->disk;
    info.partition = n->partition;
  }
  if (layout) {
    for (const repository::DiskLayoutRecord& disk : layout->Disks) {
      for (const repository::PartitionLayoutRecord& part : disk.Partitions) {
        // A record that names its image must match the row's path exactly; only one without a path
        // falls back to comparing disk and partition numbers.
        const bool match = part.ImagePath.empty()
                               ? disk.Number == info.disk && part.PartitionNumber == info.partition
                               : part.ImagePath == row.Path;
        if (!match) continue;
        info.disk = disk.Number;
        info.partition = part.PartitionNumber;
        info.filesystem = std::string(TrimSpace(part.Filesystem));
        std::string letter(TrimSpace(part.DriveLetter));
        if (!letter.empty() && letter.back() == '\\') letter.pop_back();
        info.drive_letter = letter;
        // A zero size in the layout counts as unknown, so the row's own size is kept.
        if (part.Size != 0) info.size = static_cast<std::int64_t>(part.Size);
        info.volume_label = std::string(TrimSpace(part.Label));
      }
    }
  }
  info.title = formatPartitionTitle(info.disk, info.partition, info.filesystem, info.drive_letter,
                                    info.size, info.volume_label);
  return info;
}

std::string formatPartitionTitle(std::int64_t disk, std::int64_t partition,
                                 const std::string& filesystem, const std::string& drive_letter,
                                 std::int64_t size, const std::string& label) {
  std::vector<std::string> parts{fmt::format("ディスク{}", disk),
                                 fmt::format("パーティション{}", partition)};
  const std::string fs(TrimSpace(filesystem));
  if (!fs.empty()) parts.push_back(ToUpper(fs));
  if (!drive_letter.empty()) parts.push_back(drive_letter);
  if (size > 0) parts.push_back(formatByteSize(size));
  if (!label.empty()) parts.push_back("[" + label + "]");
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "  ";
    out += p;
  }
  return out;
}

std::string formatByteSize(std::int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  // Not a valid index until the loop has run once, which is certain because values under 1024
  // returned above. For 1536 it runs once, leaving 1.5 and unit 0, hence "1.5 KB". The limit of 3
  // keeps the index inside kUnits, so still larger values stay in TB.
  int unit = -1;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace kv::spyglass::diskimage
