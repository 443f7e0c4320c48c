/*
 * Decodes the bytes of a Windows icon file into top-down 32-bit images and picks one by width.
 * ReadIconFile walks the directory, checks each entry's range and hands that slice to ReadBitmap,
 * so offsets there count from the start of the slice. An entry that fails is skipped without
 * ending the walk. NearestIcon then works on the resulting list and returns a copy.
 */
#include "internal/platform/ui/icon_file_linux.h"

#include <cstdlib>

namespace kv::platform::internal {
namespace {

// Little-endian read without a range check: the caller must already know that `at + 1` lies inside
// `b`.
std::uint32_t Le16(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8);
}
std::uint32_t Le32(ByteView b, std::size_t at) { return Le16(b, at) | (Le16(b, at + 2) << 16); }

// One bitmap image of an icon: a BITMAPINFOHEADER, the colour rows bottom up and,
// for 24-bit images, the 1-bit transparency mask.
std::optional<IconImage> ReadBitmap(ByteView data) {
  if (data.size() < 40 || Le32(data, 0) < 40) return std::nullopt;
  const std::uint32_t header = Le32(data, 0);
  const auto width = static_cast<std::int32_t>(Le32(data, 4));
  const auto double_height = static_cast<std::int32_t>(Le32(data, 8));
  const std::uint32_t bpp = Le16(data, 14);
  const std::uint32_t compression = Le32(data, 16);
  // These limits also keep the 32-bit stride arithmetic below from overflowing.
  if (width <= 0 || width > 1024 || double_height <= 0 || double_height > 2048 ||
      compression != 0 || (bpp != 32 && bpp != 24)) {
    return std::nullopt;
  }
  const auto w = static_cast<std::uint32_t>(width);
  // The stored height counts the colour rows and the mask rows together, so a 32-pixel-high icon
  // says 64.
  const auto h = static_cast<std::uint32_t>(double_height) / 2;
  if (h == 0) return std::nullopt;
  // Rows are padded to 4 bytes: 17 pixels at 24 bits are 51 bytes, stored as 52, and their mask
  // row takes 4.
  const std::size_t stride = ((w * bpp + 31) / 32) * 4;
  const std::size_t mask_stride = ((w + 31) / 32) * 4;
  const std::size_t colour_size = stride * h;
  const bool need_mask = bpp == 24;
  if (data.size() < header + colour_size + (need_mask ? mask_stride * h : 0)) return std::nullopt;
  IconImage image{w, h, std::vector<std::uint32_t>(std::size_t{w} * h)};
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows are stored bottom up, so output row 0 reads stored row h - 1.
    const std::size_t row = header + stride * (h - 1 - y);
    const std::size_t mask_row = header + colour_size + mask_stride * (h - 1 - y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t p = row + std::size_t{x} * (bpp / 8);
      std::uint32_t b = data[p], g = data[p + 1], r = data[p + 2];
      std::uint32_t a = 0xFF;
      if (bpp == 32) {
        // A set mask bit means transparent, and the leftmost pixel is the high bit: x = 10 tests
        // bit 5 of byte 1.
        a = data[p + 3];
      } else if ((data[mask_row + x / 8] >> (7 - x % 8)) & 1) {
        a = 0;
      }
      image.pixels[std::size_t{y} * w + x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  return image;
}

}  // namespace

std::vector<IconImage> ReadIconFile(ByteView file) {
  std::vector<IconImage> images;
  if (file.size() < 6 || Le16(file, 0) != 0 || Le16(file, 2) != 1) return images;
  const std::uint32_t count = Le16(file, 4);
  if (file.size() < 6 + std::size_t{count} * 16) return images;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + std::size_t{i} * 16;
    const std::uint32_t size = Le32(file, entry + 8);
    const std::uint32_t offset = Le32(file, entry + 12);
    // Subtracting after the first test cannot wrap, whereas `offset + size` could in 32 bits.
    if (offset > file.size() || size > file.size() - offset) continue;
    if (auto image = ReadBitmap(file.subspan(offset, size))) images.push_back(std::move(*image));
  }
  return images;
}

std::optional<IconImage> NearestIcon(const std::vector<IconImage>& images, std::uint32_t size) {
  const IconImage* best = nullptr;
  auto distance = [size](const IconImage& i) {
    return std::abs(static_cast<long>(i.width) - static_cast<long>(size));
  };
  for (const IconImage& image : images) {
    // For size 24, widths 16 and 32 are both 8 away and 32 wins; among equal widths the first
    // stays.
    if (!best || distance(image) < distance(*best) ||
        (distance(image) == distance(*best) && image.width > best->width)) {
      best = &image;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace kv::platform::internal
