#include "nimbolux/workspace/thumbnail.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string>

#include "loaded_library.hpp"

namespace nimbolux::workspace {

namespace {

// libvips and its format libraries (about a hundred) are loaded on the first
// thumbnail, so a process that never makes one maps none of them.
#define NIMBOLUX_VIPS_FUNCTIONS(X)                                                                                  \
  X(vips_version) X(vips_init) X(vips_cache_set_max) X(vips_cache_set_max_mem) X(vips_cache_set_max_files)         \
  X(vips_block_untrusted_set) X(vips_error_clear) X(vips_thread_shutdown) X(vips_pngload_buffer)                   \
  X(vips_jpegload_buffer) X(vips_gifload_buffer) X(vips_webpload_buffer) X(vips_tiffload_buffer)                   \
  X(vips_image_get_width) X(vips_image_get_height) X(vips_image_get_bands) X(vips_image_get_format)                \
  X(vips_format_sizeof) X(vips_image_hasalpha) X(vips_extract_band) X(vips_reduce) X(vips_colourspace)             \
  X(vips_cast_uchar) X(vips_image_write_to_memory) X(vips_image_new_from_memory_copy) X(vips_copy)                 \
  X(vips_jpegsave_buffer) X(g_free) X(g_object_unref) X(g_log_set_handler)

// The library's name follows its interface number (current - age).
NIMBOLUX_LOADED_LIBRARY(VipsLibrary, "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE),
                        NIMBOLUX_VIPS_FUNCTIONS)

// Only called once vips_ready() has said yes.
const VipsLibrary& vips_lib() { return *loaded_library<VipsLibrary>(); }

// Loads and sets up libvips once; its operation cache is off so that decoded
// pictures are not kept. False when it cannot be loaded or is not the
// interface these headers describe.
bool vips_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    const VipsLibrary* loaded = loaded_library<VipsLibrary>();
    if (loaded == nullptr) return;
    const VipsLibrary& lib = *loaded;
    // Never unloaded: its threads and types live to the end of the process.
    if (lib.vips_version(3) - lib.vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) return;
    if (lib.vips_init("nimbolux") != 0) return;
    lib.vips_cache_set_max(0);
    lib.vips_cache_set_max_mem(0);
    lib.vips_cache_set_max_files(0);
    // Only the loaders named below run, but never the ones libvips marks
    // unsafe for outside data.
    lib.vips_block_untrusted_set(TRUE);
    // Decoder warnings about damaged files would land on the terminal the
    // session runs in; the result (nothing) already says it.
    lib.g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    ready = true;
  });
  return ready;
}

// The images of one call's pipeline, released together. out() is where the
// next operation writes; add() takes its status and gives the new image or
// nullptr.
class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    for (VipsImage* image : images_) vips_lib().g_object_unref(image);
  }
  VipsImage** out() {
    next_ = nullptr;
    return &next_;
  }
  VipsImage* add(int status) {
    VipsImage* image = next_;
    next_ = nullptr;
    if (image != nullptr) images_.push_back(image);
    return status == 0 ? image : nullptr;
  }
  VipsImage* own(VipsImage* image) {
    if (image != nullptr) images_.push_back(image);
    return image;
  }

 private:
  std::vector<VipsImage*> images_;
  VipsImage* next_ = nullptr;
};

// Red, green and blue in 8 bits whatever the source: grey is spread, deeper
// samples are narrowed, a fourth band (alpha kept by mistake) is cut.
VipsImage* to_rgb8(Pipeline& pipe, VipsImage* in) {
  VipsImage* srgb = pipe.add(vips_lib().vips_colourspace(in, pipe.out(), VIPS_INTERPRETATION_sRGB, nullptr));
  if (srgb == nullptr || vips_lib().vips_image_get_bands(srgb) < 3) return nullptr;
  VipsImage* rgb = srgb;
  if (vips_lib().vips_image_get_bands(srgb) > 3) {
    rgb = pipe.add(vips_lib().vips_extract_band(srgb, pipe.out(), 0, "n", 3, nullptr));
    if (rgb == nullptr) return nullptr;
  }
  return pipe.add(vips_lib().vips_cast_uchar(rgb, pipe.out(), nullptr));
}

// Frees libvips' per-thread buffers when a call ends, since callers' worker
// threads are not libvips' own.
struct VipsCallScope {
  ~VipsCallScope() {
    vips_lib().vips_error_clear();
    vips_lib().vips_thread_shutdown();
  }
};

enum class Format { png, jpeg, gif, webp, tiff };

bool starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Recognised from the content only.
std::optional<Format> sniff(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts_with(b, 0, "\x89PNG\r\n\x1a\n"sv)) return Format::png;
  if (starts_with(b, 0, "\xFF\xD8\xFF"sv)) return Format::jpeg;
  if (starts_with(b, 0, "GIF87a"sv) || starts_with(b, 0, "GIF89a"sv)) return Format::gif;
  if (starts_with(b, 0, "RIFF"sv) && starts_with(b, 8, "WEBP"sv)) return Format::webp;
  if (starts_with(b, 0, "II*\0"sv) || starts_with(b, 0, "MM\0*"sv) || starts_with(b, 0, "II+\0"sv) ||
      starts_with(b, 0, "MM\0+"sv)) {
    return Format::tiff;
  }
  return std::nullopt;
}

// Reads the header only; pixels are decoded when the pipeline runs.
int load(Format format, std::span<const std::uint8_t> b, VipsImage** out) {
  void* data = const_cast<std::uint8_t*>(b.data());
  const std::size_t n = b.size();
  const auto access = VIPS_ACCESS_SEQUENTIAL;
  const auto fail_on = VIPS_FAIL_ON_ERROR;
  switch (format) {
    case Format::png:
      return vips_lib().vips_pngload_buffer(data, n, out, "access", access, "fail_on", fail_on, nullptr);
    case Format::jpeg:
      return vips_lib().vips_jpegload_buffer(data, n, out, "access", access, "fail_on", fail_on, nullptr);
    case Format::gif:
      return vips_lib().vips_gifload_buffer(data, n, out, "access", access, "fail_on", fail_on, nullptr);
    case Format::webp:
      return vips_lib().vips_webpload_buffer(data, n, out, "access", access, "fail_on", fail_on, nullptr);
    case Format::tiff:
      return vips_lib().vips_tiffload_buffer(data, n, out, "access", access, "fail_on", fail_on, nullptr);
  }
  return -1;
}

double lanczos3(double x) {
  constexpr double kWindow = 3.0;
  if (x == 0.0) return 1.0;
  if (x <= -kWindow || x >= kWindow) return 0.0;
  const double px = std::numbers::pi * x;
  return kWindow * std::sin(px) * std::sin(px / kWindow) / (px * px);
}

// One output position's taps over a source line of n samples.
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

std::vector<Taps> enlarge_taps(std::uint32_t src, std::uint32_t dst) {
  const double scale = static_cast<double>(dst) / src;
  std::vector<Taps> out(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) / scale - 0.5;
    const int first = static_cast<int>(std::floor(center)) - 2;
    Taps& t = out[i];
    t.first = first;
    double sum = 0;
    for (int k = first; k < first + 6; ++k) {
      const double w = lanczos3(center - k);
      t.weights.push_back(w);
      sum += w;
    }
    for (double& w : t.weights) w /= sum;
  }
  return out;
}

// Lanczos-3 enlargement of packed 8-bit RGB; libvips' own reducer only
// shrinks. Edges repeat the border pixel.
std::vector<std::uint8_t> enlarge_rgb(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint32_t nw,
                                      std::uint32_t nh) {
  auto clamp_index = [](int v, std::uint32_t n) { return static_cast<std::size_t>(std::clamp(v, 0, int(n) - 1)); };
  const auto htaps = enlarge_taps(w, nw);
  const auto vtaps = enlarge_taps(h, nh);
  std::vector<double> rows(std::size_t{nw} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < nw; ++x) {
      const Taps& t = htaps[x];
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
          acc += t.weights[k] * src[(std::size_t{y} * w + clamp_index(t.first + int(k), w)) * 3 + c];
        }
        rows[(std::size_t{y} * nw + x) * 3 + c] = acc;
      }
    }
  }
  std::vector<std::uint8_t> out(std::size_t{nw} * nh * 3);
  for (std::uint32_t y = 0; y < nh; ++y) {
    const Taps& t = vtaps[y];
    for (std::uint32_t x = 0; x < nw; ++x) {
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
          acc += t.weights[k] * rows[(clamp_index(t.first + int(k), h) * nw + x) * 3 + c];
        }
        out[(std::size_t{y} * nw + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
      }
    }
  }
  return out;
}

// libvips leaves the JFIF marker out when it strips metadata; readers
// expect it, so the standard one (version 1.01, aspect 1:1) goes after SOI.
void add_jfif_header(std::vector<std::uint8_t>& jpeg) {
  static constexpr std::uint8_t kApp0[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00,
                                           0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  if (jpeg.size() < 4 || (jpeg[2] == 0xFF && jpeg[3] == 0xE0)) return;
  jpeg.insert(jpeg.begin() + 2, std::begin(kApp0), std::end(kApp0));
}

}  // namespace

ThumbnailSize thumbnail_size(std::uint32_t w, std::uint32_t h) {
  w = std::max<std::uint32_t>(w, 1);
  h = std::max<std::uint32_t>(h, 1);
  if (w == kThumbnailEdge && h == kThumbnailEdge) return {w, h};
  const double ratio = std::min(double(kThumbnailEdge) / w, double(kThumbnailEdge) / h);
  // Both products are at most 512, so the sides always fit.
  auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
  };
  return {side(w), side(h)};
}

std::optional<Thumbnail> jpeg_thumbnail(std::span<const std::uint8_t> bytes) {
  const auto format = sniff(bytes);
  if (!format || !vips_ready()) return std::nullopt;
  const VipsCallScope scope;

  Pipeline pipe;
  VipsImage* loaded = pipe.add(load(*format, bytes, pipe.out()));
  if (loaded == nullptr) return std::nullopt;
  const auto w = static_cast<std::uint32_t>(vips_lib().vips_image_get_width(loaded));
  const auto h = static_cast<std::uint32_t>(vips_lib().vips_image_get_height(loaded));
  if (w == 0 || h == 0 || std::uint64_t{w} * h > kThumbnailPixelLimit) return std::nullopt;
  // Some files (interlaced PNG) are decoded whole: their samples must fit the
  // budget, judged from the header before any pixel is decoded.
  const auto bands = static_cast<std::uint64_t>(std::max(vips_lib().vips_image_get_bands(loaded), 1));
  const auto sample =
      static_cast<std::uint64_t>(vips_lib().vips_format_sizeof(vips_lib().vips_image_get_format(loaded)));
  if (std::uint64_t{w} * h * bands * std::max<std::uint64_t>(sample, 1) > kThumbnailMemoryLimit) return std::nullopt;

  const ThumbnailSize target = thumbnail_size(w, h);
  // Alpha is dropped without blending, before any work is spent on it.
  VipsImage* colour = loaded;
  if (vips_lib().vips_image_hasalpha(colour)) {
    colour = pipe.add(
        vips_lib().vips_extract_band(colour, pipe.out(), 0, "n", vips_lib().vips_image_get_bands(colour) - 1, nullptr));
    if (colour == nullptr) return std::nullopt;
  }
  VipsImage* result = nullptr;
  if (target.width <= w && target.height <= h) {
    // Shrunk in the source's own bands and depth (fewer bands for grey, finer
    // steps for 16 bits), converted afterwards.
    VipsImage* small = colour;
    if (target.width != w || target.height != h) {
      const double hshrink = static_cast<double>(w) / target.width;
      const double vshrink = static_cast<double>(h) / target.height;
      small = pipe.add(
          vips_lib().vips_reduce(colour, pipe.out(), hshrink, vshrink, "kernel", VIPS_KERNEL_LANCZOS3, nullptr));
      if (small == nullptr) return std::nullopt;
    }
    result = to_rgb8(pipe, small);
  } else {
    // Enlarging: small enough (under 512 x 512) to hold in memory.
    VipsImage* rgb = to_rgb8(pipe, colour);
    if (rgb == nullptr) return std::nullopt;
    std::size_t size = 0;
    void* pixels = vips_lib().vips_image_write_to_memory(rgb, &size);
    if (pixels == nullptr) return std::nullopt;
    auto out = enlarge_rgb(static_cast<const std::uint8_t*>(pixels), w, h, target.width, target.height);
    vips_lib().g_free(pixels);
    VipsImage* raw = pipe.own(vips_lib().vips_image_new_from_memory_copy(out.data(), out.size(), int(target.width),
                                                              int(target.height), 3, VIPS_FORMAT_UCHAR));
    if (raw == nullptr) return std::nullopt;
    result = pipe.add(vips_lib().vips_copy(raw, pipe.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr));
  }
  if (result == nullptr || static_cast<std::uint32_t>(vips_lib().vips_image_get_width(result)) != target.width ||
      static_cast<std::uint32_t>(vips_lib().vips_image_get_height(result)) != target.height) {
    return std::nullopt;
  }

  void* jpeg = nullptr;
  std::size_t jpeg_size = 0;
  // Baseline, standard Huffman tables, 4:4:4, no metadata.
  if (vips_lib().vips_jpegsave_buffer(result, &jpeg, &jpeg_size, "Q", kThumbnailQuality, "subsample_mode",
                           VIPS_FOREIGN_SUBSAMPLE_OFF, "optimize_coding", FALSE, "interlace", FALSE, "strip", TRUE,
                           nullptr) != 0) {
    return std::nullopt;
  }
  Thumbnail thumb{target.width, target.height, {}};
  thumb.jpeg.assign(static_cast<const std::uint8_t*>(jpeg), static_cast<const std::uint8_t*>(jpeg) + jpeg_size);
  vips_lib().g_free(jpeg);
  add_jfif_header(thumb.jpeg);
  return thumb;
}

}  // namespace nimbolux::workspace
