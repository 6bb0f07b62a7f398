/*
 * Checks the size calculation and the JPEG thumbnails made from encoded pictures held in memory.
 * Most cases build a picture with the helpers from preview_images.hpp, pass its bytes to
 * jpeg_thumbnail, then decode the result or split it into segments, so the output is judged by its
 * real bytes as well as by its reported width and height. Encoder settings are checked by
 * rebuilding the expected quantisation tables, and colours by sampling decoded pixels. Input that
 * cannot be decoded or has too many pixels must give an empty result.
 */
#include "nimbolux/workspace/thumbnail.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "preview_images.hpp"

namespace nimbolux::workspace {
namespace {

using testing::decode;
using testing::jpeg_segments;
using testing::make_image;
using testing::make_png16;
using testing::Rgb;

// Source width and height, then the expected thumbnail width and height.
struct SizeCase {
  std::uint32_t w, h, nw, nh;
};

// The longer side becomes 512 and the other scales with it, also upwards for small input. 1024x3
// gives 1.5, which rounds to 2, and 100000x1 gives about 0.005, which is raised to 1 so that no
// side is ever zero.
TEST(ThumbnailSize, FitsIntoSquareRoundingHalvesAwayFromZero) {
  const SizeCase cases[] = {
      {2048, 1536, 512, 384}, {600, 400, 512, 341}, {513, 10, 512, 10},   {1000, 1, 512, 1},
      {512, 512, 512, 512},   {1024, 3, 512, 2},    {100000, 1, 512, 1},  {1, 700, 1, 512},
      {100, 50, 512, 256},    {3, 2, 512, 341},     {4096, 4096, 512, 512}, {511, 1022, 256, 512},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumbnail_size(c.w, c.h), (ThumbnailSize{c.nw, c.nh})) << c.w << "x" << c.h;
  }
}

TEST(JpegThumbnail, OutputsExactlyTheComputedSize) {
  const SizeCase cases[] = {
      {2048, 1536, 512, 384}, {600, 400, 512, 341}, {1000, 1, 512, 1},  {513, 10, 512, 10}, {512, 512, 512, 512},
      {1023, 767, 512, 384},  {4097, 3, 512, 0},    {777, 513, 512, 338}, {100, 50, 512, 256}, {1, 700, 1, 512},
  };
  for (auto c : cases) {
    // A zero height marks a case whose expected value is taken from thumbnail_size, so here the
    // two functions are only checked for agreement. The loop copies each case because this line
    // overwrites it.
    if (c.nh == 0) c.nh = thumbnail_size(c.w, c.h).height;
    auto thumb = jpeg_thumbnail(make_image(".png", int(c.w), int(c.h)));
    ASSERT_TRUE(thumb) << c.w << "x" << c.h;
    EXPECT_EQ(thumb->width, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(thumb->height, c.nh) << c.w << "x" << c.h;
    // The reported size could differ from the encoded one, so the JPEG itself is decoded and
    // measured too.
    auto back = decode(thumb->jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, int(c.nw));
    EXPECT_EQ(back->height, int(c.nh));
  }
}

TEST(JpegThumbnail, DecodesEveryFormatByContent) {
  for (const char* suffix : {".png", ".jpg", ".gif", ".webp", "simple.webp", ".tif"}) {
    // "simple.webp" is not an encoder suffix; it selects a normal WebP that simple_webp then
    // rewrites.
    auto image = std::string(suffix) == "simple.webp" ? testing::simple_webp(make_image(".webp", 600, 400))
                                                      : make_image(suffix, 600, 400);
    auto thumb = jpeg_thumbnail(image);
    ASSERT_TRUE(thumb) << suffix;
    EXPECT_EQ(thumb->width, 512u) << suffix;
    EXPECT_EQ(thumb->height, 341u) << suffix;
    ASSERT_GE(thumb->jpeg.size(), 3u);
    // FF D8 is the start-of-image marker, so the output is JPEG whatever the input format was.
    EXPECT_EQ(thumb->jpeg[0], 0xFF);
    EXPECT_EQ(thumb->jpeg[1], 0xD8);
  }
}

// Annex K tables in natural order, and the zig-zag order a DQT segment uses.
constexpr int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
constexpr int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Applies the usual JPEG quality scaling: quality 82 gives 200 - 2 * 82 = 36 percent, rounded by
// adding 50 before the division. The first luminance entry, 16, becomes 626 / 100 = 6. The clamp
// keeps entries within 1 to 255, as an 8-bit table needs. Output is in zig-zag order, so it
// compares directly with segment bytes.
std::vector<std::uint8_t> scaled_table(const int (&natural)[64]) {
  std::vector<std::uint8_t> out;
  for (int k = 0; k < 64; ++k) out.push_back(std::uint8_t(std::clamp((natural[kZigZag[k]] * 36 + 50) / 100, 1, 255)));
  return out;
}

TEST(JpegThumbnail, BaselineJfifQuality82WithoutSubsampling) {
  // Grey input still gives three components.
  for (int bands : {3, 1}) {
    auto thumb = jpeg_thumbnail(make_image(".png", 1024, 768, {200, 100, 50}, bands));
    ASSERT_TRUE(thumb);
    auto segments = jpeg_segments(thumb->jpeg);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments[0].marker, 0xE0);
    // The explicit length 5 keeps the terminating NUL, which is part of the identifier.
    EXPECT_EQ(std::string(segments[0].body.begin(), segments[0].body.begin() + 5), std::string("JFIF\0", 5));

    // One slot for each table id from 0 to 3. A table missing from the file stays empty and fails
    // the comparison at the end.
    std::vector<std::vector<std::uint8_t>> tables(4);
    bool baseline = false;
    for (const auto& s : segments) {
      EXPECT_NE(s.marker, 0xE1) << "no metadata";
      EXPECT_NE(s.marker, 0xC2) << "not progressive";
      if (s.marker == 0xDB) {
        // One DQT segment may hold several tables, each one byte of precision and id followed by
        // 64 entries.
        for (std::size_t p = 0; p + 65 <= s.body.size(); p += 65) {
          ASSERT_EQ(s.body[p] >> 4, 0) << "8-bit tables";
          tables[s.body[p] & 3].assign(s.body.begin() + p + 1, s.body.begin() + p + 65);
        }
      }
      if (s.marker == 0xC0) {
        baseline = true;
        // A frame header has six bytes of precision, height, width and component count, then three
        // per component: id, sampling factors, table id. The components therefore start at 6, 9
        // and 12.
        ASSERT_EQ(s.body.size(), 6u + 3 * 3);
        EXPECT_EQ(s.body[5], 3) << "Y, Cb, Cr";
        // 0x11 means sampling factor 1 both ways, so chroma keeps the full resolution.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(s.body[6 + 3 * c + 1], 0x11) << "component " << c;
        EXPECT_EQ(s.body[6 + 2], 0);
        EXPECT_EQ(s.body[9 + 2], 1);
        EXPECT_EQ(s.body[12 + 2], 1);
      }
    }
    EXPECT_TRUE(baseline);
    EXPECT_EQ(tables[0], scaled_table(kLuminance));
    EXPECT_EQ(tables[1], scaled_table(kChrominance));
  }
}

// Samples the first, middle and last pixel of a one-colour picture. Dividing by 3 and multiplying
// again moves the middle offset back to the start of a pixel. The tolerance of 3 allows for JPEG
// loss.
void expect_colour(const std::vector<std::uint8_t>& jpeg, Rgb want, const char* what) {
  auto back = decode(jpeg);
  ASSERT_TRUE(back) << what;
  ASSERT_EQ(back->bands, 3) << what;
  for (std::size_t at : {std::size_t{0}, back->pixels.size() / 2 / 3 * 3, back->pixels.size() - 3}) {
    EXPECT_NEAR(back->pixels[at], want.r, 3) << what;
    EXPECT_NEAR(back->pixels[at + 1], want.g, 3) << what;
    EXPECT_NEAR(back->pixels[at + 2], want.b, 3) << what;
  }
}

TEST(JpegThumbnail, KeepsColoursWhenShrinkingAndEnlarging) {
  const Rgb colour{200, 100, 50};
  auto shrunk = jpeg_thumbnail(make_image(".png", 1500, 900, colour));
  ASSERT_TRUE(shrunk);
  expect_colour(shrunk->jpeg, colour, "shrunk");
  auto enlarged = jpeg_thumbnail(make_image(".png", 40, 30, colour));
  ASSERT_TRUE(enlarged);
  EXPECT_EQ(enlarged->width, 512u);
  EXPECT_EQ(enlarged->height, 384u);
  expect_colour(enlarged->jpeg, colour, "enlarged");
}

TEST(JpegThumbnail, NarrowsDeepAndSpreadsGreyPictures) {
  auto deep = make_png16(900, 700, {200, 100, 50});
  // Byte 24 of a PNG is the bit depth: 8 signature bytes, 8 of chunk length and type, then 4 each
  // for width and height. This proves that the input really is 16-bit.
  ASSERT_EQ(deep[24], 16) << "16-bit samples";
  auto thumb = jpeg_thumbnail(deep);
  ASSERT_TRUE(thumb);
  expect_colour(thumb->jpeg, {200, 100, 50}, "16-bit");
  for (int bands : {1, 2}) {
    auto grey = jpeg_thumbnail(make_image(".png", 900, 700, {120, 0, 0}, bands, 255));
    ASSERT_TRUE(grey) << bands;
    expect_colour(grey->jpeg, {120, 120, 120}, bands == 1 ? "grey" : "grey with alpha");
  }
}

TEST(JpegThumbnail, TransparencyShowsTheStoredColour) {
  const Rgb colour{10, 200, 30};
  // Alpha is 0 everywhere, so blending with a background would lose the colour; the test expects
  // alpha to be dropped instead.
  auto thumb = jpeg_thumbnail(make_image(".png", 800, 600, colour, 4, 0));
  ASSERT_TRUE(thumb);
  expect_colour(thumb->jpeg, colour, "transparent");
}

TEST(JpegThumbnail, GivesNothingForWhatItCannotDecode) {
  const auto png = make_image(".png", 700, 700);
  const auto jpeg = make_image(".jpg", 700, 700);
  std::vector<std::uint8_t> bmp = {'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x28, 0, 0, 0};
  bmp.resize(64);
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"900\"/>";
  // 8 signature bytes plus the 25-byte header chunk; the filler after it is not a valid chunk.
  std::vector<std::uint8_t> png_head(png.begin(), png.begin() + 33);  // signature and header only
  png_head.resize(200, 0x5A);
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {'h', 'e', 'l', 'l', 'o'},
      bmp,
      std::vector<std::uint8_t>(svg.begin(), svg.end()),
      png_head,
      std::vector<std::uint8_t>(png.begin(), png.begin() + long(png.size() / 2)),
      std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2)),
  };
  // The two halved files have intact headers, so a partly decoded picture must also count as
  // failure.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(jpeg_thumbnail(cases[i])) << "case " << i;
}

TEST(JpegThumbnail, RefusesPicturesOverThePixelLimit) {
  // 16384 x 4097 one-colour grey compresses to little but is past the limit.
  const char* fast = "[compression=1,filter=none]";
  const auto big = make_image(".png", 16384, 4097, {90, 90, 90}, 1, 255, fast);
  // The small file shows that the refusal depends on pixel count, not on byte size. 16384 x 4096
  // is 67108864 pixels, and one more row goes over.
  ASSERT_LT(big.size(), 1u << 20);
  EXPECT_FALSE(jpeg_thumbnail(big));
  // One row less is exactly at the limit and still made.
  auto at_limit = jpeg_thumbnail(make_image(".png", 16384, 4096, {90, 90, 90}, 1, 255, fast));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->width, 512u);
  EXPECT_EQ(at_limit->height, 128u);
}

TEST(JpegThumbnail, RunsOnSeveralThreadsAtOnce) {
  const auto png = make_image(".png", 900, 600);
  std::vector<std::thread> threads;
  // Threads only count successes here, and the expectation runs after all joins: 4 threads with 3
  // rounds each make 12. A missing or wrongly sized thumbnail leaves the total short.
  std::atomic<int> made{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        auto t = jpeg_thumbnail(png);
        if (t && t->width == 512 && t->height == 341) ++made;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 12);
}

}  // namespace
}  // namespace nimbolux::workspace
