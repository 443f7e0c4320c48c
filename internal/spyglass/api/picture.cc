/*
 * Recognises a picture by its leading bytes, decodes it to raw pixels and encodes those as PNG.
 * previewImagePNG drives the work: readPictureHeader gives format and size, the pixel limit is
 * checked, one of three decoders fills a Pixels, and EncodePNG writes it out. The limit has to be
 * checked first, because the decoders allocate buffers in proportion to the picture's size. A JPEG
 * passes through JpegRun twice, once for its header and once for its pixels.
 */
#include "internal/spyglass/api/picture.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include "internal/base/scope_exit.h"
#include "internal/base/unicode.h"

namespace kv::spyglass::api {

namespace {

constexpr std::uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Widening before the shift keeps a high top byte out of the sign bit of int. The bytes 00 00 1F
// 41 give 8001.
std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// An RGBA or RGB picture in memory.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bytes per pixel, 3 or 4. data holds width * height * channels bytes, top row first, with no
  // padding between rows.
  int channels = 4;
  Bytes data;
};

Error Invalid(std::string_view why) { return Error("invalid image: " + std::string(why)); }

// --- PNG (libpng's simplified interface, which needs no long jumps) ---

Result<Pixels> DecodePNG(ByteView bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return Invalid(image.message);
  }
  // Setting the format between the two read calls makes libpng convert palette, grey and 16-bit
  // pictures to four 8-bit channels. PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_RGBA;
  Pixels out;
  out.width = image.width;
  out.height = image.height;
  out.data.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data.data(), 0, nullptr)) {
    Error e = Invalid(image.message);
    png_image_free(&image);
    return e;
  }
  return out;
}

Result<Bytes> EncodePNG(const Pixels& px) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = px.width;
  image.height = px.height;
  image.format = px.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out how many bytes are needed and stores that in size.
  // The second call fills a buffer of that length.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, px.data.data(), 0, nullptr)) {
    return Error(std::string("png: ") + image.message);
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, px.data.data(), 0, nullptr)) {
    return Error(std::string("png: ") + image.message);
  }
  out.resize(size);
  return out;
}

// --- JPEG (libjpeg reports errors through a long jump back into DecodeJPEGInto,
// whose frame holds nothing that needs destroying) ---

struct JpegError {
  // Must stay the first member: JpegErrorExit casts libjpeg's pointer to mgr back to the whole
  // JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg expects error_exit not to return, and its default ends the process. The message is
// formatted before the jump, while cinfo still describes the error.
void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Keeps libjpeg's warnings off stderr. A warning is not an error, so a JPEG with damage that
// libjpeg can get over still decodes.
void JpegSilence(j_common_ptr, int) {}

// Reads the header (and, when `out` is given, the whole picture into `out`, which
// must be sized by the caller through `size_out` first). Returns false with the
// message on failure.
bool JpegRun(ByteView bytes, std::uint32_t* width, std::uint32_t* height, std::uint8_t* out,
             char* message) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = &JpegErrorExit;
  err.mgr.emit_message = &JpegSilence;
  // setjmp gives 0 on the way in and 1 when JpegErrorExit jumps back. It must be armed before the
  // first libjpeg call that can fail.
  if (setjmp(err.jump)) {
    std::strncpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  *width = cinfo.image_width;
  *height = cinfo.image_height;
  if (out != nullptr) {
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    // The caller sized out for the header's width and height at three bytes a pixel, so rows of
    // another shape could run past its end.
    if (cinfo.output_width != *width || cinfo.output_height != *height ||
        cinfo.output_components != 3) {
      std::strncpy(message, "unexpected output size", JMSG_LENGTH_MAX);
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    const std::size_t stride = std::size_t{*width} * 3;
    // jpeg_read_scanlines advances output_scanline, which both picks the next row's address and
    // ends the loop.
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out + stride * cinfo.output_scanline;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// header must come from these same bytes: JpegRun reads the size afresh and writes by it, into a
// buffer sized here from header.
Result<Pixels> DecodeJPEG(ByteView bytes, const PictureHeader& header) {
  Pixels px;
  px.channels = 3;
  px.width = static_cast<std::uint32_t>(header.width);
  px.height = static_cast<std::uint32_t>(header.height);
  px.data.resize(std::size_t{px.width} * px.height * 3);
  char message[JMSG_LENGTH_MAX] = {};
  std::uint32_t w = 0, h = 0;
  if (!JpegRun(bytes, &w, &h, px.data.data(), message)) return Invalid(message);
  return px;
}

// --- GIF (the first frame only, read row by row) ---

struct GifSource {
  ByteView bytes;
  std::size_t pos = 0;
};

// The read callback for giflib. A count below n tells it that the data has run out: with 5 bytes
// left and n = 8, 5 are copied and 5 returned.
int GifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t left = src->bytes.size() - src->pos;
  std::size_t count = std::min<std::size_t>(left, static_cast<std::size_t>(n));
  std::memcpy(buf, src->bytes.data() + src->pos, count);
  src->pos += count;
  return static_cast<int>(count);
}

Error GifFailure(int code) {
  // GifErrorString gives null for a code it does not know.
  const char* text = GifErrorString(code);
  return Invalid(text != nullptr ? text : "gif: decoding failed");
}

Result<Pixels> DecodeGIF(ByteView bytes) {
  // Declared before closer, so it outlives the handle that points to it through UserData.
  GifSource src{bytes};
  int code = 0;
  GifFileType* gif = DGifOpen(&src, &GifRead, &code);
  if (gif == nullptr) return GifFailure(code);
  ScopeExit closer{[gif] {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }};

  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return GifFailure(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return Invalid("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return GifFailure(gif->Error);
      // In a graphics control block ext[0] is the length, bit 0 of ext[1] says that a transparent
      // colour is set, and ext[4] is its index. The length test makes sure that ext[4] is there.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1)) {
        transparent = ext[4];
      }
      // The remaining sub-blocks must be read to reach the next record; giflib sets ext to null
      // after the last.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return GifFailure(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return GifFailure(gif->Error);
    const GifImageDesc& d = gif->Image;
    // The pixel limit was checked against the screen size, so a frame held within the screen also
    // keeps the buffer below under that limit. Left 1 with Width 5 on a screen 5 wide gives 6 > 5
    // and fails.
    if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0 ||
        d.Left + d.Width > gif->SWidth || d.Top + d.Height > gif->SHeight) {
      return Invalid("gif: frame bounds larger than image bounds");
    }
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return Invalid("gif: no color table");
    Pixels px;
    px.width = static_cast<std::uint32_t>(d.Width);
    px.height = static_cast<std::uint32_t>(d.Height);
    px.data.resize(std::size_t{px.width} * px.height * 4);
    std::vector<GifPixelType> line(px.width);
    // Writes line as RGBA row y. The transparent index, or one beyond the colour table, becomes
    // four zero bytes. An unset transparent is -1, which no index equals.
    auto put_row = [&](int y) {
      std::uint8_t* out = px.data.data() + std::size_t{px.width} * 4 * static_cast<std::size_t>(y);
      for (std::uint32_t x = 0; x < px.width; ++x) {
        int index = line[x];
        if (index == transparent || index >= map->ColorCount) {
          std::memset(out + 4 * x, 0, 4);
          continue;
        }
        const GifColorType& c = map->Colors[index];
        out[4 * x] = c.Red;
        out[4 * x + 1] = c.Green;
        out[4 * x + 2] = c.Blue;
        out[4 * x + 3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows are stored in four passes. Nine rows arrive as 0, 8, then 4, then 2, 6,
      // then 1, 3, 5, 7.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
          if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return GifFailure(gif->Error);
          put_row(y);
        }
      }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return GifFailure(gif->Error);
        put_row(y);
      }
    }
    return px;
  }
}

}  // namespace

Result<PictureHeader> readPictureHeader(ByteView b) {
  const Error unsupported(kPreviewUnsupported);
  // 24 bytes reach to the end of the height: width is at offset 16, height at 20, four bytes each.
  if (b.size() >= 24 && std::memcmp(b.data(), kPNGSignature, 8) == 0 &&
      std::memcmp(b.data() + 12, "IHDR", 4) == 0) {
    return PictureHeader{PictureFormat::kPNG, BigEndian32(b.data() + 16),
                         BigEndian32(b.data() + 20)};
  }
  if (b.size() >= 10 &&
      (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0)) {
    return PictureHeader{PictureFormat::kGIF, GetLE16(b.data() + 6), GetLE16(b.data() + 8)};
  }
  // A JPEG's size sits behind segments of varying length, so libjpeg has to parse up to it. A
  // header it rejects counts as unsupported, not as an invalid image.
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    std::uint32_t w = 0, h = 0;
    char message[JMSG_LENGTH_MAX] = {};
    if (!JpegRun(b, &w, &h, nullptr, message)) return unsupported;
    return PictureHeader{PictureFormat::kJPEG, w, h};
  }
  return unsupported;
}

Result<Bytes> previewImagePNG(ByteView bytes) {
  KV_ASSIGN_OR_RETURN(PictureHeader header, readPictureHeader(bytes));
  // Each side fits in 32 bits, so the 64-bit product cannot wrap. 8000 * 5000 = 40000000 passes;
  // 8001 * 5000 = 40005000 does not.
  if (header.width == 0 || header.height == 0 || header.width * header.height > kMaxPreviewPixels) {
    return Error(kPreviewTooLarge);
  }
  Result<Pixels> px = Error("");
  switch (header.format) {
    case PictureFormat::kPNG:
      px = DecodePNG(bytes);
      break;
    case PictureFormat::kJPEG:
      px = DecodeJPEG(bytes, header);
      break;
    case PictureFormat::kGIF:
      px = DecodeGIF(bytes);
      break;
  }
  if (!px) return px.error();
  return EncodePNG(*px);
}

bool isTextPreview(ByteView bytes) {
  // NUL is valid UTF-8, hence the separate search. Empty input counts as text.
  std::string_view s = AsString(bytes);
  return s.find('\0') == std::string_view::npos && IsValidUtf8(s);
}

}  // namespace kv::spyglass::api
