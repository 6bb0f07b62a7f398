#include "nimbolux/protocol/compression.hpp"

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

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// libdeflate's levels search differently from zlib's: its 6 leaves text output
// a quarter larger than zlib's 6 (kLevel), its 7 within about 1 % of it and
// smaller on most output, still faster than zlib (the relay's trace corpus).
constexpr int kLibdeflateLevel = 7;

// The whole payload as one raw DEFLATE stream, appended to `out`; false when
// no compressor could be made. libdeflate compresses the payload in one call;
// each thread keeps its compressor (a few hundred KB of match finder), which
// would cost more to build than most messages take to compress.
bool deflate_raw(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  thread_local const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(kLibdeflateLevel));
  if (!compressor) return false;
  // Left uninitialised: of a large payload's bound only the stream's pages are ever touched.
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), in.size());
  const std::unique_ptr<std::uint8_t[]> stream(new std::uint8_t[bound]);
  const std::size_t n = libdeflate_deflate_compress(compressor.get(), in.data(), in.size(), stream.get(), bound);
  if (n == 0) return false;
  out.insert(out.end(), stream.get(), stream.get() + n);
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

std::vector<std::uint8_t> frame_payload(std::span<const std::uint8_t> payload, bool allow_compression) {
  if (allow_compression && payload.size() > kMaxUncompressedPayload) {
    std::vector<std::uint8_t> framed{kMarkerDeflate};
    if (deflate_raw(payload, framed) && framed.size() - 1 < payload.size()) return framed;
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
