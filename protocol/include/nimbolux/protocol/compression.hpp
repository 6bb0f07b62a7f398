// The payload marker in front of an encoded inner message: 00 and the
// message unchanged, or 01 and its raw DEFLATE stream when that is shorter.
// A payload that starts with neither marker (an unmarked message starts with
// 81 or a9) passes through unframing unchanged.
//
//   std::vector<std::uint8_t> framed = compression::frame_payload(msg, /*allow=*/true);
//   auto back = compression::unframe_payload(framed);   // view or inflated copy
//   if (back.ok()) use(back->bytes());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nimbolux/result.hpp"

namespace nimbolux::protocol::compression {

inline constexpr std::uint8_t kMarkerPlain = 0x00;
inline constexpr std::uint8_t kMarkerDeflate = 0x01;
// Messages of this many bytes or fewer are never compressed.
inline constexpr std::size_t kMaxUncompressedPayload = 255;
// zlib's level: the streams are as small as zlib makes them at this level.
inline constexpr int kLevel = 6;
// Inflation never holds more output than this.
inline constexpr std::size_t kMaxInflatedBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kInflateStep = 8192;

// The four failures of unframing (an invalid-data input error).
struct UnframeError {
  std::string message;
  bool operator==(const UnframeError&) const = default;
};

// The unframed message: either a view into the caller's bytes (no copy) or
// the inflated bytes it owns.
class Unframed {
 public:
  static Unframed view(std::span<const std::uint8_t> b) {
    Unframed u;
    u.view_ = b;
    return u;
  }
  static Unframed owned(std::vector<std::uint8_t> b) {
    Unframed u;
    u.owned_ = std::move(b);
    u.is_owned_ = true;
    return u;
  }
  std::span<const std::uint8_t> bytes() const {
    return is_owned_ ? std::span<const std::uint8_t>(owned_) : view_;
  }
  // True when the bytes are a view of the input (nothing was copied).
  bool borrowed() const { return !is_owned_; }

 private:
  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> owned_;
  bool is_owned_ = false;
};

// 01 + raw DEFLATE (level 6) when allowed, longer than 255 bytes and the
// stream is strictly shorter; 00 + payload otherwise. Never fails.
std::vector<std::uint8_t> frame_payload(std::span<const std::uint8_t> payload, bool allow_compression);

// Room for the DEFLATE stream, kept between payloads by a thread that frames one large payload
// after another: it maps no new memory for each. Left uninitialised; only the pages a stream
// reaches are ever touched.
struct DeflateRoom {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};
// The same bytes as frame_payload, the stream made in `room` (grown when too small).
std::vector<std::uint8_t> frame_payload(std::span<const std::uint8_t> payload, bool allow_compression,
                                        DeflateRoom& room);

// A long payload's stream made in parts, each on its own thread: the raw DEFLATE stream of one
// part, appended to `out`. Every part but the last is left open (its last block not final, then
// an empty stored block to end on a byte), so that the parts' streams in order are one stream of
// the whole payload. False when no compressor could be made. A part cannot refer back into the
// part before it: the whole is a little larger than one stream of the payload.
bool deflate_part(std::span<const std::uint8_t> part, bool last, std::vector<std::uint8_t>& out, DeflateRoom& room);
// Where a payload this long is cut in two for its stream to be made in halves at once (two
// deflate_part calls on two threads, the second part last); 0: made whole. Deflating is most of
// the cost of fast output: one thread at it falls behind. The second half cannot refer back
// into the first, which leaves the whole a little larger (a few per cent on text that repeats).
std::size_t halves_cut(std::size_t payload_size);
// frame_payload's framing of a payload whose stream was made in parts: 01 and the stream when it
// is shorter than the payload, otherwise (or with `stream` absent) 00 and the payload.
std::vector<std::uint8_t> frame_deflated(std::span<const std::uint8_t> payload,
                                         const std::vector<std::uint8_t>* stream);

// Frees the compressor frame_payload keeps between payloads (spare_compressor.hpp), for a
// process whose payloads have stopped for a while; the next payload makes one again.
void release_spare_compressor();

// Empty input: empty. 00: the rest, as a view. 01: the inflated rest (at
// most 16 MiB). Any other first byte: the whole input, as a view.
Result<Unframed, UnframeError> unframe_payload(std::span<const std::uint8_t> framed);

}  // namespace nimbolux::protocol::compression
