// Small JPEG thumbnails of pictures, for phones that preview large images.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nimbolux::workspace {

// Thumbnails fit into a square of this edge.
inline constexpr std::uint32_t kThumbnailEdge = 512;
inline constexpr int kThumbnailQuality = 82;
// Larger pictures (by their header) are refused before any pixel is decoded,
// so a small file cannot expand into a huge bitmap: 8192 x 8192.
inline constexpr std::uint64_t kThumbnailPixelLimit = 67108864;
// And so are those whose samples (width x height x bands x bytes per sample,
// from the header) would take more memory than 8192 x 8192 in 8-bit RGBA.
inline constexpr std::uint64_t kThumbnailMemoryLimit = kThumbnailPixelLimit * 4;

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ThumbnailSize&) const = default;
};

// The size that w x h (both at least 1) takes when fitted into 512 x 512 with
// its aspect kept: each side rounded half away from zero, at least 1. Small
// pictures are enlarged.
ThumbnailSize thumbnail_size(std::uint32_t w, std::uint32_t h);

struct Thumbnail {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> jpeg;
};

// Decodes PNG, JPEG, GIF (first frame), WebP or TIFF, recognised by content,
// resamples with Lanczos-3 to thumbnail_size and encodes a baseline JPEG at
// quality 82 without chroma subsampling; alpha is dropped, grey becomes RGB.
// Nothing for anything undecodable, another format, or a picture over the
// pixel or memory limit. Stateless; any thread.
std::optional<Thumbnail> jpeg_thumbnail(std::span<const std::uint8_t> bytes);

}  // namespace nimbolux::workspace
