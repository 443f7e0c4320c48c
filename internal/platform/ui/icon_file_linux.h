#pragma once

// Reading the images of Windows icon files for the Linux stand-in of the window
// facilities.

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/bytes.h"

namespace kv::platform::internal {

// One icon image: its size and its pixels, row by row from the top, each as 0xAARRGGBB.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

// The images of an icon file (.ico) whose entries are 32-bit or 24-bit bitmaps;
// entries of other kinds (PNG, palettes) are passed over. Empty when `file` is not
// an icon file or none of its images can be read.
std::vector<IconImage> ReadIconFile(ByteView file);

// The image whose width is nearest `size` (the larger one on a tie), or none.
std::optional<IconImage> NearestIcon(const std::vector<IconImage>& images, std::uint32_t size);

}  // namespace kv::platform::internal
