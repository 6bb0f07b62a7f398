#include "nimbolux/protocol/compression.hpp"
#include "nimbolux/protocol/spare_compressor.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>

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

// Walks a complete raw DEFLATE stream block by block, decoding nothing but what it needs to find
// where each block ends: the final block's header bit and the stream's last bit.
class BlockWalk {
 public:
  explicit BlockWalk(std::span<const std::uint8_t> stream) : in_(stream) {}

  struct Ends {
    std::size_t final_header_bit = 0;  // the final block's BFINAL bit
    std::size_t end_bit = 0;           // one past the final block's last bit
  };
  std::optional<Ends> run() {
    for (;;) {
      const std::size_t header = bit_;
      const std::uint32_t final_block = bits(1);
      const std::uint32_t type = bits(2);
      if (!ok_) return std::nullopt;
      if (type == 0) stored();
      else if (type == 1) fixed();
      else if (type == 2) dynamic();
      else return std::nullopt;
      if (!ok_) return std::nullopt;
      if (final_block != 0) return Ends{header, bit_};
    }
  }

 private:
  static constexpr int kMaxBits = 15;
  // A canonical Huffman code: how many codes of each length, and the symbols in code order.
  struct Code {
    std::array<std::uint16_t, kMaxBits + 1> count{};
    std::array<std::uint16_t, 320> symbol{};
  };

  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const std::size_t byte = bit_ >> 3;
      if (byte >= in_.size()) {
        ok_ = false;
        return 0;
      }
      v |= static_cast<std::uint32_t>((in_[byte] >> (bit_ & 7)) & 1u) << i;
      ++bit_;
    }
    return v;
  }

  // False for an over-subscribed set of lengths; an incomplete one is allowed (a single distance code).
  static bool build(Code& code, std::span<const std::uint8_t> lengths) {
    code.count.fill(0);
    for (std::uint8_t len : lengths) ++code.count[len];
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - code.count[len];
      if (left < 0) return false;
    }
    std::array<std::uint16_t, kMaxBits + 1> offs{};
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + code.count[len];
    for (std::size_t sym = 0; sym < lengths.size(); ++sym)
      if (lengths[sym] != 0) code.symbol[offs[lengths[sym]]++] = static_cast<std::uint16_t>(sym);
    return true;
  }

  int decode(const Code& code) {
    int value = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      value |= static_cast<int>(bits(1));
      if (!ok_) return -1;
      const int count = code.count[len];
      if (value - count < first) return code.symbol[index + (value - first)];
      index += count;
      first = (first + count) << 1;
      value <<= 1;
    }
    ok_ = false;
    return -1;
  }

  void stored() {
    bit_ = (bit_ + 7) & ~std::size_t{7};
    const std::uint32_t len = bits(16);
    const std::uint32_t nlen = bits(16);
    if (!ok_ || (len ^ 0xffffu) != nlen) {
      ok_ = false;
      return;
    }
    bit_ += std::size_t{len} * 8;
    if ((bit_ >> 3) > in_.size()) ok_ = false;
  }

  void symbols(const Code& lit, const Code& dist) {
    static constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      const int sym = decode(lit);
      if (!ok_ || sym == 256) return;
      if (sym < 256) continue;
      if (sym > 285) {
        ok_ = false;
        return;
      }
      bits(kLengthExtra[sym - 257]);
      const int d = decode(dist);
      if (!ok_ || d > 29) {
        ok_ = false;
        return;
      }
      bits(kDistExtra[d]);
    }
  }

  void fixed() {
    std::array<std::uint8_t, 288> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    std::array<std::uint8_t, 30> dist_lengths{};
    dist_lengths.fill(5);
    Code lit;
    Code dist;
    build(lit, lengths);
    build(dist, dist_lengths);
    symbols(lit, dist);
  }

  void dynamic() {
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const std::uint32_t nlen = bits(5) + 257;
    const std::uint32_t ndist = bits(5) + 1;
    const std::uint32_t ncode = bits(4) + 4;
    if (!ok_ || nlen > 286 || ndist > 30) {
      ok_ = false;
      return;
    }
    std::array<std::uint8_t, 19> code_lengths{};
    for (std::uint32_t i = 0; i < ncode; ++i) code_lengths[kOrder[i]] = static_cast<std::uint8_t>(bits(3));
    Code lencode;
    if (!ok_ || !build(lencode, code_lengths)) {
      ok_ = false;
      return;
    }
    std::array<std::uint8_t, 316> lengths{};
    for (std::uint32_t i = 0; i < nlen + ndist;) {
      const int sym = decode(lencode);
      if (!ok_) return;
      if (sym < 16) {
        lengths[i++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      std::uint32_t repeat = 0;
      if (sym == 16) {
        if (i == 0) {
          ok_ = false;
          return;
        }
        value = lengths[i - 1];
        repeat = 3 + bits(2);
      } else if (sym == 17) {
        repeat = 3 + bits(3);
      } else {
        repeat = 11 + bits(7);
      }
      if (!ok_ || i + repeat > nlen + ndist) {
        ok_ = false;
        return;
      }
      while (repeat-- > 0) lengths[i++] = value;
    }
    Code lit;
    Code dist;
    if (lengths[256] == 0 || !build(lit, std::span<const std::uint8_t>(lengths.data(), nlen)) ||
        !build(dist, std::span<const std::uint8_t>(lengths.data() + nlen, ndist))) {
      ok_ = false;
      return;
    }
    symbols(lit, dist);
  }

  std::span<const std::uint8_t> in_;
  std::size_t bit_ = 0;
  bool ok_ = true;
};

// Leaves the complete stream in out[from..] open: its final block made not final, then an empty
// stored block (three zero bits, zeros to the byte's end, then 00 00 FF FF).
bool open_stream(std::vector<std::uint8_t>& out, std::size_t from) {
  const auto ends = BlockWalk(std::span<const std::uint8_t>(out).subspan(from)).run();
  if (!ends) return false;
  const auto clear_bit = [&](std::size_t bit) { out[from + (bit >> 3)] &= static_cast<std::uint8_t>(~(1u << (bit & 7))); };
  clear_bit(ends->final_header_bit);
  const std::size_t aligned = (ends->end_bit + 3 + 7) / 8;
  out.resize(from + aligned, 0);
  for (std::size_t bit = ends->end_bit; bit < aligned * 8; ++bit) clear_bit(bit);
  out.insert(out.end(), {0x00, 0x00, 0xff, 0xff});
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

bool deflate_part(std::span<const std::uint8_t> part, bool last, std::vector<std::uint8_t>& out, DeflateRoom& room) {
  const std::size_t from = out.size();
  if (!deflate_raw(part, out, room)) return false;
  return last || open_stream(out, from);
}

std::size_t halves_cut(std::size_t payload_size) {
  constexpr std::size_t kHalvesFrom = 512 * 1024;
  return payload_size >= kHalvesFrom ? payload_size / 2 : 0;
}

std::vector<std::uint8_t> frame_deflated(std::span<const std::uint8_t> payload,
                                         const std::vector<std::uint8_t>* stream) {
  if (stream != nullptr && stream->size() < payload.size()) {
    std::vector<std::uint8_t> framed;
    framed.reserve(stream->size() + 1);
    framed.push_back(kMarkerDeflate);
    framed.insert(framed.end(), stream->begin(), stream->end());
    return framed;
  }
  return frame_payload(payload, false);
}

Result<Unframed, UnframeError> unframe_payload(std::span<const std::uint8_t> framed) {
  if (framed.empty()) return Unframed::view(framed);
  if (framed[0] == kMarkerPlain) return Unframed::view(framed.subspan(1));
  if (framed[0] == kMarkerDeflate) return inflate_raw(framed.subspan(1));
  return Unframed::view(framed);
}

}  // namespace nimbolux::protocol::compression
