// The partition-image browser of a build without the file-system readers: images
// are listed by their paths, and their folders cannot be opened.


#include "internal/spyglass/api/images.h"

namespace kv::spyglass::api {

namespace {

// Shared by Entries and OpenFile, so a folder and a file are refused with the same text.
constexpr char kUnavailable[] = "partition images cannot be browsed in this build";

class UnavailableImages final : public ImageBrowser {
 public:
  OrderedJson Images(const std::vector<repository::FileEntry>& rows,
                     const std::optional<repository::Manifest>&) override {
    OrderedJson list = OrderedJson::array();
    for (const auto& row : rows) {
      OrderedJson j = OrderedJson::object();
      // Without a layout there is nothing to build a title from, so the path serves as both path
      // and title, and the disk and partition numbers are fixed at 0. The size still comes from
      // the row.
      j["path"] = row.Path;
      j["title"] = row.Path;
      j["disk"] = 0;
      j["partition"] = 0;
      j["size"] = row.Size;
      list.push_back(std::move(j));
    }
    OrderedJson out = OrderedJson::object();
    out["images"] = std::move(list);
    return out;
  }

  ImageEntriesReply Entries(const repository::Reader&, const std::string&, const std::string&,
                            const std::string&, const std::string&,
                            std::chrono::steady_clock::time_point) override {
    // 415 is the status the interface gives for a volume that cannot be opened. The body is JSON
    // null, and the text travels in the error field.
    return {415, nullptr, kUnavailable};
  }

  Result<ImageFile> OpenFile(const repository::Reader&, const std::string&, const std::string&,
                             const std::string&, const std::string&) override {
    return Error(kUnavailable);
  }

  // Nothing is ever cached here, so there is nothing to close.
  void CloseCached() override {}
};

}  // namespace

std::shared_ptr<ImageBrowser> DefaultImageBrowser() {
  return std::make_shared<UnavailableImages>();
}

}  // namespace kv::spyglass::api
