// Pictures made in the test with libvips, and a look inside JPEG output.
#pragma once

#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbolux::workspace::testing {

// VIPS_INIT may be called repeatedly, so each helper that needs the library starts with this call.
inline void init_vips() {
  if (VIPS_INIT("nimbolux-tests") != 0) throw std::runtime_error("libvips did not start");
}

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// A w x h picture of one colour in the format of the suffix (".png",
// ".jpg", ".gif", ".webp", ".tif"); bands 1 (grey), 2 (grey + alpha), 3 (RGB)
// or 4 (RGB + alpha, alpha as given).
inline std::vector<std::uint8_t> make_image(const char* suffix, int w, int h, Rgb colour = {200, 100, 50},
                                            int bands = 3, double alpha = 255, const char* options = "") {
  init_vips();
  VipsImage* black = nullptr;
  if (vips_black(&black, w, h, "bands", bands, nullptr) != 0) throw std::runtime_error("vips_black");
  // vips_linear computes pixel * a + b for each band. The input is black, so the result is b
  // everywhere. It reads as many values as there are bands: with 3 the alpha in b[3] is not used.
  // "uchar" keeps the samples at 8 bits.
  std::array<double, 4> a{0, 0, 0, 0};
  std::array<double, 4> b{};
  if (bands == 1) b = {colour.r};
  if (bands == 2) b = {colour.r, alpha};
  if (bands >= 3) b = {colour.r, colour.g, colour.b, alpha};
  VipsImage* lit = nullptr;
  if (vips_linear(black, &lit, a.data(), b.data(), bands, "uchar", TRUE, nullptr) != 0) {
    throw std::runtime_error("vips_linear");
  }
  g_object_unref(black);
  VipsImage* tagged = nullptr;
  // Tells the savers whether the bands are colour or grey; two bands are grey plus alpha.
  const auto interpretation = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  if (vips_copy(lit, &tagged, "interpretation", interpretation, nullptr) != 0) throw std::runtime_error("vips_copy");
  g_object_unref(lit);
  void* buf = nullptr;
  std::size_t len = 0;
  // libvips takes save options in brackets after the suffix, as in ".jpg[Q=90]".
  const std::string format = std::string(suffix) + options;
  if (vips_image_write_to_buffer(tagged, format.c_str(), &buf, &len, nullptr) != 0) {
    throw std::runtime_error(std::string("save ") + suffix + ": " + vips_error_buffer());
  }
  g_object_unref(tagged);
  // The saver allocates the buffer and the caller owns it, so it is copied and then released with
  // g_free.
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

// The simple lossy form of a WebP file: only its "VP8 " chunk, without the
// extended header libvips writes.
inline std::vector<std::uint8_t> simple_webp(const std::vector<std::uint8_t>& extended) {
  // Chunks start after "RIFF", the size and "WEBP", 12 bytes in all. A chunk is a 4-byte tag, a
  // little-endian 4-byte size and the body, padded to an even length: a size of 5 means a step of
  // 8 + 6 = 14 bytes.
  std::size_t at = 12;
  while (at + 8 <= extended.size()) {
    const std::size_t size = extended[at + 4] | (extended[at + 5] << 8) | (extended[at + 6] << 16) |
                             (std::size_t{extended[at + 7]} << 24);
    const std::size_t padded = size + (size & 1);
    if (std::string(extended.begin() + long(at), extended.begin() + long(at) + 4) == "VP8 ") {
      std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
      out.insert(out.end(), extended.begin() + long(at), extended.begin() + long(at + 8 + padded));
      // The RIFF size leaves out the tag and the size field itself, hence the 8.
      const std::size_t riff = out.size() - 8;
      for (int i = 0; i < 4; ++i) out[4 + i] = std::uint8_t(riff >> (8 * i));
      return out;
    }
    at += 8 + padded;
  }
  throw std::runtime_error("no VP8 chunk");
}

// A 16-bit RGB PNG of one colour given in 8-bit levels; `fast` trades size
// for speed (level 1, no filter) for large pictures.
inline std::vector<std::uint8_t> make_png16(int w, int h, Rgb colour, bool fast = false) {
  init_vips();
  VipsImage* black = nullptr;
  if (vips_black(&black, w, h, "bands", 3, nullptr) != 0) throw std::runtime_error("vips_black");
  std::array<double, 3> a{0, 0, 0};
  // 257 maps the 8-bit range exactly onto 16 bits: 255 * 257 = 65535, and 200 becomes 51400.
  std::array<double, 3> b{colour.r * 257, colour.g * 257, colour.b * 257};
  VipsImage* lit = nullptr;
  if (vips_linear(black, &lit, a.data(), b.data(), 3, nullptr) != 0) throw std::runtime_error("vips_linear");
  g_object_unref(black);
  VipsImage* wide = nullptr;
  // Without "uchar" vips_linear gives floating-point samples, so they are brought to 16-bit
  // integers before saving.
  if (vips_cast_ushort(lit, &wide, nullptr) != 0) throw std::runtime_error("vips_cast");
  g_object_unref(lit);
  VipsImage* tagged = nullptr;
  if (vips_copy(wide, &tagged, "interpretation", VIPS_INTERPRETATION_RGB16, nullptr) != 0) {
    throw std::runtime_error("vips_copy");
  }
  g_object_unref(wide);
  void* buf = nullptr;
  std::size_t len = 0;
  const int saved = fast ? vips_pngsave_buffer(tagged, &buf, &len, "bitdepth", 16, "compression", 1, "filter",
                                               VIPS_FOREIGN_PNG_FILTER_NONE, nullptr)
                         : vips_pngsave_buffer(tagged, &buf, &len, "bitdepth", 16, nullptr);
  if (saved != 0) throw std::runtime_error("png16");
  g_object_unref(tagged);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<std::uint8_t> pixels;  // packed 8-bit samples
};

// Gives nullopt both for bytes no loader accepts and for pixels that cannot be decoded. libvips
// reads little more than the header on opening; a damaged body may fail only when the pixels are
// written to memory. The image refers to `bytes` without copying, so it is released before
// returning.
inline std::optional<Decoded> decode(const std::vector<std::uint8_t>& bytes) {
  init_vips();
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (img == nullptr) return std::nullopt;
  Decoded d{vips_image_get_width(img), vips_image_get_height(img), vips_image_get_bands(img), {}};
  std::size_t size = 0;
  void* px = vips_image_write_to_memory(img, &size);
  g_object_unref(img);
  if (px == nullptr) return std::nullopt;
  d.pixels.assign(static_cast<std::uint8_t*>(px), static_cast<std::uint8_t*>(px) + size);
  g_free(px);
  return d;
}

// The segments of a JPEG up to the start of scan: marker and body.
struct Segment {
  std::uint8_t marker = 0;
  std::vector<std::uint8_t> body;
};

inline std::vector<Segment> jpeg_segments(const std::vector<std::uint8_t>& b) {
  std::vector<Segment> out;
  // Starts after the two-byte SOI. The big-endian length counts its own two bytes but not the
  // marker: a length of 16 gives a body of 14 bytes and the next marker 18 bytes on. A length
  // under 2 or past the end stops the walk and keeps what was found.
  std::size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    const std::uint8_t m = b[i + 1];
    const std::size_t len = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    if (len < 2 || i + 2 + len > b.size()) break;
    out.push_back({m, std::vector<std::uint8_t>(b.begin() + i + 4, b.begin() + i + 2 + len)});
    // Compressed data without a length follows the scan header, so the walk cannot go on; the
    // header itself is in the result.
    if (m == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

}  // namespace nimbolux::workspace::testing
