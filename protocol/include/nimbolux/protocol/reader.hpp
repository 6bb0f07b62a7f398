// The MessagePack reader over a byte span: one marker of pushback, the
// nesting budget, length checks before any copy, and skip_value.
//
// It reports raw facts (the marker, its width, signed or unsigned form),
// because what a position accepts depends on them; the value readers of
// values.hpp and the record engine of record.hpp build on it.
//
//   Reader r(bytes);                       // budget 1024: at most 1023 open containers
//   NIMBOLUX_TRY(skip_value(r));           // allocation-free
//   Head h = NIMBOLUX_TRY(read_head(r));   // marker + its numbers/lengths/data
//   if (h.kind == MarkerKind::array) { NIMBOLUX_CHECK(r.enter()); ...; r.leave(); }
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nimbolux/protocol/decode_error.hpp"

namespace nimbolux::protocol {

// Every map, array and ext entered takes one unit; entering one while the
// budget stands at 1 fails with "depth limit exceeded".
inline constexpr std::uint32_t kDepthBudget = 1024;
// Storage reserved ahead from a declared length never exceeds this.
inline constexpr std::size_t kMaxReserveBytes = 1 << 20;

enum class MarkerKind : std::uint8_t { nil, boolean, uint, sint, float32, float64, str, bin, array, map, ext, reserved };

constexpr MarkerKind marker_kind(std::uint8_t m) {
  if (m <= 0x7f) return MarkerKind::uint;
  if (m <= 0x8f) return MarkerKind::map;
  if (m <= 0x9f) return MarkerKind::array;
  if (m <= 0xbf) return MarkerKind::str;
  if (m >= 0xe0) return MarkerKind::sint;
  switch (m) {
    case 0xc0: return MarkerKind::nil;
    case 0xc1: return MarkerKind::reserved;
    case 0xc2: case 0xc3: return MarkerKind::boolean;
    case 0xc4: case 0xc5: case 0xc6: return MarkerKind::bin;
    case 0xc7: case 0xc8: case 0xc9: return MarkerKind::ext;
    case 0xca: return MarkerKind::float32;
    case 0xcb: return MarkerKind::float64;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: return MarkerKind::uint;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return MarkerKind::sint;
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: return MarkerKind::ext;
    case 0xd9: case 0xda: case 0xdb: return MarkerKind::str;
    case 0xdc: case 0xdd: return MarkerKind::array;
    default: return MarkerKind::map;  // 0xde, 0xdf
  }
}

// Encoding width in bits of an integer marker: 8 for fixints, uint 8 and
// int 8; 16, 32, 64 for the wider forms.
constexpr std::uint8_t integer_width(std::uint8_t m) {
  switch (m) {
    case 0xcd: case 0xd1: return 16;
    case 0xce: case 0xd2: return 32;
    case 0xcf: case 0xd3: return 64;
    default: return 8;
  }
}

class Reader;
DecodedVoid skip_value(Reader& r);

class Reader {
 public:
  explicit Reader(Bytes input, std::uint32_t depth_budget = kDepthBudget)
      : in_(input), depth_(depth_budget) {}

  // The next marker byte (a pushed-back one first).
  Decoded<std::uint8_t> read_marker() {
    if (pushback_ >= 0) {
      auto m = static_cast<std::uint8_t>(pushback_);
      pushback_ = -1;
      return m;
    }
    if (pos_ >= in_.size()) return fail(DecodeError::marker_eof());
    return in_[pos_++];
  }
  // Gives a marker back; the next read_marker returns it. One at a time.
  void put_back(std::uint8_t marker) { pushback_ = marker; }
  bool has_pushback() const { return pushback_ >= 0; }

  // n (1..8) big-endian data bytes of a number or a length.
  Decoded<std::uint64_t> read_be(int n) {
    if (in_.size() - pos_ < static_cast<std::size_t>(n)) {
      pos_ = in_.size();
      return fail(DecodeError::data_eof());
    }
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }

  // The next n bytes, checked against what remains before anything is taken.
  Decoded<Bytes> read_slice(std::uint64_t n) {
    if (n > in_.size() - pos_) {
      pos_ = in_.size();
      return fail(DecodeError::data_truncated());
    }
    Bytes s = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  // One nesting level.
  DecodedVoid enter() {
    if (depth_ <= 1) return fail(DecodeError::depth_limit());
    --depth_;
    return {};
  }
  void leave() { ++depth_; }
  std::uint32_t depth_left() const { return depth_; }

  // Bytes consumed so far (a pushed-back marker counts as unread).
  std::size_t position() const { return pos_ - (pushback_ >= 0 ? 1 : 0); }
  std::size_t remaining() const { return in_.size() - position(); }
  Bytes input() const { return in_; }

 private:
  friend DecodedVoid skip_value(Reader& r);

  Bytes in_;
  std::size_t pos_ = 0;
  std::uint32_t depth_;
  int pushback_ = -1;
};

// How many elements of elem_size bytes a reader may reserve for a declared
// count: at most 1 MiB worth and at most one per remaining input byte.
inline std::size_t reserve_hint(std::uint64_t declared, std::size_t elem_size, const Reader& r) {
  std::uint64_t cap = kMaxReserveBytes / (elem_size ? elem_size : 1);
  cap = std::min<std::uint64_t>(cap, r.remaining());
  return static_cast<std::size_t>(std::min(declared, cap));
}

// A marker with what immediately follows it, read the way a generic value
// is read before anyone looks at it: numbers, the data of str and bin
// (length-checked), the counts of arrays and maps, and the length of an ext
// (its type byte and data stay in the input; ext_payload reads them).
// Nothing is entered: a container's caller calls enter()/leave().
struct Head {
  std::uint8_t marker = 0xc0;
  MarkerKind kind = MarkerKind::nil;
  bool b = false;         // boolean
  std::uint64_t u = 0;    // uint
  std::int64_t i = 0;     // sint
  double f = 0;           // float32 (widened) and float64
  Bytes data;             // str and bin
  std::uint32_t len = 0;  // array and map counts; ext data length

  std::uint8_t width() const { return integer_width(marker); }
  bool is_int() const { return kind == MarkerKind::uint || kind == MarkerKind::sint; }
  bool is_container() const {
    return kind == MarkerKind::array || kind == MarkerKind::map || kind == MarkerKind::ext;
  }
};

// Reserved (c1) fails here with "wrong msgpack marker Reserved".
Decoded<Head> read_head(Reader& r);
Decoded<Head> read_head_after(Reader& r, std::uint8_t marker);

// The type byte and data of an ext whose head was read.
struct ExtPayload {
  std::int8_t type = 0;
  Bytes data;
};
Decoded<ExtPayload> ext_payload(Reader& r, const Head& ext_head);

// The found-value description of a head (a str is described as its text;
// see refuse() for invalid UTF-8).
Found found_of(const Head& h);

// The error of a position that does not take this value: a container is
// entered first (so nesting beyond the budget reports the depth limit), and a
// str that is not valid UTF-8 gives the UTF-8 error; otherwise
// "invalid type: {found}, expected {expecting}".
DecodeError refuse(Reader& r, const Head& h, std::string_view expecting);

// Skips one value of any kind and depth without allocating. Fails on c1,
// input cut short and nesting beyond the budget.
DecodedVoid skip_value(Reader& r);
// Skips what follows a head that was already read.
DecodedVoid skip_after_head(Reader& r, const Head& h);

}  // namespace nimbolux::protocol
