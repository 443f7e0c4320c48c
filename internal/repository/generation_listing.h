#pragma once

// complete.marker: the plaintext commit record of a generation. Its existence is
// the moment the generation comes into being; it holds no secret, so machines
// and generations can be listed before a machine is unlocked.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/repository/manifest.h"
#include "internal/repository/volume_root.h"

namespace kv::repository {

inline constexpr Sentinel ErrCompleteMarkerUnparsable{"complete.marker を解析できません"};

// The content of complete.marker.
struct GenerationListing {
  std::string GenerationID;
  std::string MachineID;
  std::string MachineName;
  Time CreatedAt;
  std::string BackupKind;
  // kLayoutExactGPT, kLayoutExactMBR, kLayoutUnsupportedMBR or empty.
  std::string Layout;
  Time CommittedAt;

  bool operator==(const GenerationListing&) const = default;
};

// The JSON object, keys in this order: "generation_id", "machine_id",
// "machine_name", "created_at", "backup_kind", "layout", "committed_at";
// "generation_id" and the two times are always written, the others are left out
// when empty.
OrderedJson ToJson(const GenerationListing& listing);

// The bytes of complete.marker: the compact JSON object and one newline.
std::string EncodeGenerationListing(const GenerationListing& listing);

// Decodes a marker leniently. Text that is not a JSON object, a value of the
// wrong kind, a time that does not parse, or a "generation_id" that is blank
// fails with ErrCompleteMarkerUnparsable. An absent "created_at" takes the value
// of "committed_at".
Result<GenerationListing> DecodeGenerationListing(std::string_view text);

// The listing of a generation committed at `committed_at`: the manifest's IDs,
// machine name, creation time and kind, and the layout of its effective
// disaster-recovery block as evaluated on this PC through `sources` (empty when
// there is none).
GenerationListing listingFromManifest(Time committed_at, const Manifest& manifest,
                                      const SystemRootSources& sources = LocalSystemRootSources());

// Commits the generation in the native folder `generation_dir`: creates
// complete.marker exclusively (0600) with the listing of `manifest` at the
// current time of `clock`, writes, flushes and closes it. An existing marker
// fails with the file-exists error (IsExist) and stays unchanged: a generation
// is committed once.
Result<> writeCompleteMarker(const std::string& generation_dir, const Manifest& manifest,
                             Clock& clock = SystemClock(),
                             const SystemRootSources& sources = LocalSystemRootSources());

// Reads and decodes <generation_dir>/complete.marker. A read failure is returned
// unchanged; otherwise the errors of DecodeGenerationListing.
Result<GenerationListing> ReadGenerationListing(const std::string& generation_dir);

// The committed, not deleted generations of `machine_id` under the repository
// `root`, oldest first (folder-name order), from their markers alone: no key is
// needed. A marker that cannot be read or parsed leaves its generation out. A
// blank machine ID in a marker becomes `machine_id`, a blank machine name the
// machine's hostname file (trimmed) or, when that is unreadable or blank,
// `machine_id`. No generations folder gives an empty list; another failure to
// read it is returned.
Result<std::vector<GenerationListing>> ListGenerationListings(const std::string& root,
                                                              const std::string& machine_id);

}  // namespace kv::repository
