#include "nimbolux/protocol/compression.hpp"
#include "nimbolux/protocol/spare_compressor.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace nimbolux::protocol::compression {

namespace {

// Raw DEFLATE: negative window bits, no zlib or gzip wrapper.
constexpr int kRawWindowBits = -15;

struct InflateGuard {
  z_stream s{};
  bool live = false;
  ~InflateGuard() {
    if (live) inflateEnd(&s);
  }
};

// libdeflate's levels search differently from zlib's: its 6 leaves text output
// a quarter larger than zlib's 6 (kLevel), its 7 within about 1 % of it and
// smaller on most output, still faster than zlib (the relay's trace corpus).
constexpr int kLibdeflateLevel = 7;

// The process's spare compressor. Never destroyed: a thread may still frame a
// payload while the process's statics are torn down at exit.
SpareCompressor& process_spare() {
  static SpareCompressor& spare = *new SpareCompressor(kLibdeflateLevel);
  return spare;
}

// The whole payload as one raw DEFLATE stream, appended to `out`; false when
// no compressor could be made. libdeflate compresses the payload in one call,
// with the process's spare compressor: making one costs more than most
// messages take to compress.
bool deflate_raw(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, DeflateRoom& room) {
  const CompressorLoan compressor = process_spare().lend();
  if (compressor.get() == nullptr) return false;
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), in.size());
  if (room.size < bound) {
    room.bytes.reset();
    room.bytes.reset(new std::uint8_t[bound]);
    room.size = bound;
  }
  const std::size_t n = libdeflate_deflate_compress(compressor.get(), in.data(), in.size(), room.bytes.get(), bound);
  if (n == 0) return false;
  out.insert(out.end(), room.bytes.get(), room.bytes.get() + n);
  return true;
}

Unexpected<UnframeError> invalid(std::string msg) { return fail(UnframeError{std::move(msg)}); }

Result<Unframed, UnframeError> inflate_raw(std::span<const std::uint8_t> in) {
  InflateGuard g;
  if (inflateInit2(&g.s, kRawWindowBits) != Z_OK) return invalid("invalid DEFLATE payload: deflate decompression error");
  g.live = true;
  std::vector<std::uint8_t> out;
  out.reserve(std::min(in.size(), kMaxInflatedBytes));
  std::uint8_t step[kInflateStep];
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t left = in.size() - consumed;
    const auto give = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    g.s.next_in = const_cast<Bytef*>(in.data() + consumed);
    g.s.avail_in = give;
    g.s.next_out = step;
    g.s.avail_out = sizeof step;
    const int rc = inflate(&g.s, give == left ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR)
      return invalid("invalid DEFLATE payload: deflate decompression error");
    // Z_BUF_ERROR (no progress possible, or needs more room) is a normal step.
    const std::size_t used = give - g.s.avail_in;
    const std::size_t produced = sizeof step - g.s.avail_out;
    if (out.size() + produced > kMaxInflatedBytes) return invalid("decompressed payload exceeds maximum allowed size");
    out.insert(out.end(), step, step + produced);
    consumed += used;
    if (rc == Z_STREAM_END) {
      if (consumed == in.size()) return Unframed::owned(std::move(out));
      return invalid("trailing bytes after DEFLATE stream");
    }
    if (used == 0 && produced == 0) return invalid("truncated DEFLATE stream");
  }
}

}  // namespace

CompressorLoan::CompressorLoan(CompressorLoan&& other) noexcept
    : owner_(other.owner_), compressor_(other.compressor_), was_spare_(other.was_spare_) {
  other.compressor_ = nullptr;
}

CompressorLoan::~CompressorLoan() {
  if (compressor_ != nullptr) owner_->give_back(compressor_);
}

SpareCompressor::~SpareCompressor() { libdeflate_free_compressor(spare_.load()); }

CompressorLoan SpareCompressor::lend() {
  if (libdeflate_compressor* kept = spare_.exchange(nullptr, std::memory_order_acquire))
    return CompressorLoan(this, kept, true);
  return CompressorLoan(this, libdeflate_alloc_compressor(level_), false);
}

void SpareCompressor::release() { libdeflate_free_compressor(spare_.exchange(nullptr, std::memory_order_acquire)); }

// The first one back is kept; one made while the spare was lent out is freed (its tables
// are above the allocator's mmap threshold, so they go back to the system at once).
void SpareCompressor::give_back(libdeflate_compressor* compressor) {
  libdeflate_compressor* none = nullptr;
  if (!spare_.compare_exchange_strong(none, compressor, std::memory_order_release, std::memory_order_relaxed))
    libdeflate_free_compressor(compressor);
}

void release_spare_compressor() { process_spare().release(); }

std::vector<std::uint8_t> frame_payload(std::span<const std::uint8_t> payload, bool allow_compression) {
  DeflateRoom room;  // freed with the payload's stream
  return frame_payload(payload, allow_compression, room);
}

std::vector<std::uint8_t> frame_payload(std::span<const std::uint8_t> payload, bool allow_compression,
                                        DeflateRoom& room) {
  if (allow_compression && payload.size() > kMaxUncompressedPayload) {
    std::vector<std::uint8_t> framed{kMarkerDeflate};
    if (deflate_raw(payload, framed, room) && framed.size() - 1 < payload.size()) return framed;
  }
  std::vector<std::uint8_t> framed;
  framed.reserve(payload.size() + 1);
  framed.push_back(kMarkerPlain);
  framed.insert(framed.end(), payload.begin(), payload.end());
  return framed;
}

Result<Unframed, UnframeError> unframe_payload(std::span<const std::uint8_t> framed) {
  if (framed.empty()) return Unframed::view(framed);
  if (framed[0] == kMarkerPlain) return Unframed::view(framed.subspan(1));
  if (framed[0] == kMarkerDeflate) return inflate_raw(framed.subspan(1));
  return Unframed::view(framed);
}

}  // namespace nimbolux::protocol::compression
