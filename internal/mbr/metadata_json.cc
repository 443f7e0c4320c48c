/*
 * Maps the captured boot records to JSON and back through declarative record tables, one for each
 * struct. The metadata table nests those for entries and sectors, and the three public functions
 * only hand their arguments to a table's Encode or Decode. Each table is a function-local static,
 * built on first use, so a nested table is ready when the outer one refers to it.
 */
#include "internal/base/encoding.h"
#include "internal/base/json_record.h"
#include "internal/mbr/mbr.h"

namespace kv::mbr {
namespace {

using json::Member;

// Bytes as standard Base64.
json::Codec<Bytes> Base64Codec() {
  // Decoding fails both for a value that is not a string and for text that is not valid Base64;
  // the record puts the key before the cause, as in "lba0: ...".
  return {[](const Bytes& b) { return OrderedJson(Base64Encode(b)); },
          [](const JsonValue& v, Bytes& out) -> Result<> {
            KV_ASSIGN_OR_RETURN(std::string text, v.AsString());
            KV_ASSIGN_OR_RETURN(out, Base64Decode(text));
            return {};
          }};
}

// List elements are named "KEY: I"; a null element is a zero one.
constexpr json::Rules kRules{.index = json::Index::kPath, .null_items_keep = true};

const json::Record<Entry>& EntryRecord() {
  static const json::Record<Entry> record(
      {
          Member("type", &Entry::Type),
          Member("start_lba", &Entry::Start),
          Member("sectors", &Entry::Sectors),
          Member("active", &Entry::Active),
      },
      kRules);
  return record;
}

const json::Record<Sector>& SectorRecord() {
  static const json::Record<Sector> record(
      {Member("lba", &Sector::LBA), Member("data", &Sector::Data, Base64Codec())}, kRules);
  return record;
}

const json::Record<Metadata>& MetadataRecord() {
  // A list read as null is emptied; one that is empty is not written.
  constexpr json::Options kList{.write = json::Write::kOmitEmpty, .null = json::Null::kClear};
  // The order of the members is the order of the keys in the output, and the names are the stored
  // format, so changing either changes what is written.
  static const json::Record<Metadata> record(
      {
          Member("disk_number", &Metadata::DiskNumber),
          Member("size", &Metadata::Size),
          Member("logical_sector", &Metadata::LogicalSector),
          Member("physical_sector", &Metadata::PhysicalSector),
          Member("disk_signature", &Metadata::Signature),
          Member("lba0", &Metadata::LBA0, Base64Codec()),
          // Slots the array does not reach keep their entries.
          json::Fixed("primary", &Metadata::Primary, json::RecordCodec(EntryRecord()),
                      std::nullopt),
          Member("ebr", &Metadata::EBR, SectorRecord(), kList),
          Member("logical", &Metadata::Logical, EntryRecord(), kList),
      },
      {.not_object = "boot records: not an object",
       .index = json::Index::kPath,
       .null_items_keep = true});
  return record;
}

}  // namespace

OrderedJson ToJson(const Entry& entry) { return EntryRecord().Encode(entry); }
OrderedJson ToJson(const Metadata& m) { return MetadataRecord().Encode(m); }
Result<> FromJson(const JsonValue& json, Metadata& m) { return MetadataRecord().Decode(json, m); }

}  // namespace kv::mbr
