#pragma once

// Small pictures made at run time for the preview tests.

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/bytes.h"

namespace kv::spyglass::api::testing {

// A w x h RGBA PNG whose pixel (x, y) is (x, y, 7, 255).
inline std::string MakePNG(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// A PNG signature and header claiming w x h, with no picture data after it.
inline std::string PNGHeaderOnly(std::uint32_t w, std::uint32_t h) {
  std::string s = MakePNG(1, 1).substr(0, 33);
  auto put = [&](std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v >> 24);
    s[at + 1] = static_cast<char>(v >> 16);
    s[at + 2] = static_cast<char>(v >> 8);
    s[at + 3] = static_cast<char>(v);
  };
  put(16, w);
  put(20, h);
  return s;
}

// A w x h grey JPEG.
inline std::string MakeJPEG(int w, int h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::string row(static_cast<std::size_t>(w) * 3, '\x80');
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = reinterpret_cast<JSAMPROW>(row.data());
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// A w x h GIF with a two-colour table (index 1, blue, as transparent when asked)
// and `frames` frames.
inline std::string MakeGIF(int w, int h, bool interlace = false, int frames = 1) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(
      &out,
      [](GifFileType* f, const GifByteType* b, int n) {
        static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(b), n);
        return n;
      },
      &err);
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 1, 0, map);
  for (int f = 0; f < frames; ++f) {
    EGifPutImageDesc(g, 0, 0, w, h, interlace, nullptr);
    std::string line(static_cast<std::size_t>(w), '\0');
    // Rows go out in storage order: the four passes of an interlaced picture.
    std::vector<int> rows;
    if (interlace) {
      for (int y = 0; y < h; y += 8) rows.push_back(y);
      for (int y = 4; y < h; y += 8) rows.push_back(y);
      for (int y = 2; y < h; y += 4) rows.push_back(y);
      for (int y = 1; y < h; y += 2) rows.push_back(y);
    } else {
      for (int y = 0; y < h; ++y) rows.push_back(y);
    }
    for (int y : rows) {
      for (int x = 0; x < w; ++x)
        line[static_cast<std::size_t>(x)] = static_cast<char>((x + y + f) % 2);
      EGifPutLine(g, reinterpret_cast<GifPixelType*>(line.data()), w);
    }
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// The width and height of a PNG, decoded; 0 x 0 when it does not decode.
inline std::pair<std::uint32_t, std::uint32_t> PNGSize(const std::string& png,
                                                       Bytes* rgba = nullptr) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {0, 0};
  image.format = PNG_FORMAT_RGBA;
  Bytes px(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return {0, 0};
  if (rgba) *rgba = std::move(px);
  return {image.width, image.height};
}

}  // namespace kv::spyglass::api::testing
