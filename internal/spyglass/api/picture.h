#pragma once

// Picture previews: PNG, JPEG and GIF pictures re-encoded as PNG.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::spyglass::api {

// The largest picture a preview decodes, in pixels.
inline constexpr std::uint64_t kMaxPreviewPixels = 40000000;

inline constexpr char kPreviewUnsupported[] =
    "preview supports UTF-8 text, PNG, JPEG, and GIF only";
inline constexpr char kPreviewTooLarge[] = "image dimensions exceed preview limit";

enum class PictureFormat { kPNG, kJPEG, kGIF };

struct PictureHeader {
  PictureFormat format = PictureFormat::kPNG;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The format and size from the picture's header alone; nothing is decoded and no
// buffer of the picture's size is made. Fails with kPreviewUnsupported.
Result<PictureHeader> readPictureHeader(ByteView bytes);

// The picture as PNG: its header is read first, and a picture with a zero side or
// more than kMaxPreviewPixels pixels fails with kPreviewTooLarge before anything is
// decoded; then the picture (a GIF's first frame) is decoded, a failure giving
// "invalid image: ...", and encoded as PNG.
Result<Bytes> previewImagePNG(ByteView bytes);

// The bytes are valid UTF-8 as a whole and hold no NUL byte.
bool isTextPreview(ByteView bytes);

}  // namespace kv::spyglass::api
