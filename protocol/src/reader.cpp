/*
 * Decodes MessagePack items one at a time. read_head takes a marker plus its length or scalar, and
 * for str and bin the payload too, so that skip_after_head, refuse and the record readers need
 * deal only with what is left: container items and ext payloads. skip_value does the same walk on
 * a raw cursor for speed and falls back to heads when a marker has been pushed back. The two paths
 * must accept the same input and report the same errors, so a change to one belongs in the other.
 */
#include "nimbolux/protocol/reader.hpp"

#include <cstring>

namespace nimbolux::protocol {

Decoded<Head> read_head(Reader& r) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  return read_head_after(r, m);
}

// For callers that have already taken the marker byte m; the reader must stand just behind it.
Decoded<Head> read_head_after(Reader& r, std::uint8_t m) {
  Head h;
  h.marker = m;
  h.kind = marker_kind(m);
  switch (h.kind) {
    case MarkerKind::nil:
      break;
    case MarkerKind::reserved:
      return fail(DecodeError::wrong_marker(m));
    case MarkerKind::boolean:
      h.b = m == 0xc3;
      break;
    case MarkerKind::uint:
      // Up to 0x7f the marker is the value itself. From 0xcc to 0xcf the distance from 0xcc gives
      // the width: 0xce is 1 << 2 = 4 bytes.
      if (m <= 0x7f) h.u = m;
      else h.u = NIMBOLUX_TRY(r.read_be(1 << (m - 0xcc)));
      break;
    case MarkerKind::sint:
      if (m >= 0xe0) {
        // The marker is the value in two's complement: 0xff is -1 and 0xe0 is -32.
        h.i = static_cast<std::int8_t>(m);
      } else {
        const int n = 1 << (m - 0xd0);
        std::uint64_t v = NIMBOLUX_TRY(r.read_be(n));
        // read_be returns unsigned bits, so each width needs its own cast to extend the sign: one
        // byte 0x80 must become -128, not 128.
        switch (n) {
          case 1: h.i = static_cast<std::int8_t>(v); break;
          case 2: h.i = static_cast<std::int16_t>(v); break;
          case 4: h.i = static_cast<std::int32_t>(v); break;
          default: h.i = static_cast<std::int64_t>(v); break;
        }
      }
      break;
    case MarkerKind::float32: {
      auto bits = static_cast<std::uint32_t>(NIMBOLUX_TRY(r.read_be(4)));
      float f;
      // Copies the bit pattern; a cast would convert the integer's numeric value instead.
      std::memcpy(&f, &bits, 4);
      h.f = f;
      break;
    }
    case MarkerKind::float64: {
      std::uint64_t bits = NIMBOLUX_TRY(r.read_be(8));
      std::memcpy(&h.f, &bits, 8);
      break;
    }
    case MarkerKind::str: {
      std::uint64_t n;
      // The short form keeps the length in the low five bits, so 0xa3 means 3 bytes and 0xbf the
      // maximum of 31.
      if (m <= 0xbf) n = m & 0x1f;
      else n = NIMBOLUX_TRY(r.read_be(1 << (m - 0xd9)));
      h.data = NIMBOLUX_TRY(r.read_slice(n));
      break;
    }
    case MarkerKind::bin: {
      std::uint64_t n = NIMBOLUX_TRY(r.read_be(1 << (m - 0xc4)));
      h.data = NIMBOLUX_TRY(r.read_slice(n));
      break;
    }
    case MarkerKind::array:
      if (m <= 0x9f) h.len = m & 0x0f;
      else h.len = static_cast<std::uint32_t>(NIMBOLUX_TRY(r.read_be(m == 0xdc ? 2 : 4)));
      break;
    case MarkerKind::map:
      if (m <= 0x8f) h.len = m & 0x0f;
      else h.len = static_cast<std::uint32_t>(NIMBOLUX_TRY(r.read_be(m == 0xde ? 2 : 4)));
      break;
    case MarkerKind::ext:
      switch (m) {
        // Ext lengths leave out the type byte, which ext_payload reads separately; 0xd4 is
        // therefore followed by two bytes, the type and one of data.
        case 0xd4: h.len = 1; break;
        case 0xd5: h.len = 2; break;
        case 0xd6: h.len = 4; break;
        case 0xd7: h.len = 8; break;
        case 0xd8: h.len = 16; break;
        default: h.len = static_cast<std::uint32_t>(NIMBOLUX_TRY(r.read_be(1 << (m - 0xc7))));
      }
      break;
  }
  return h;
}

Decoded<ExtPayload> ext_payload(Reader& r, const Head& h) {
  ExtPayload p;
  p.type = static_cast<std::int8_t>(NIMBOLUX_TRY(r.read_be(1)));
  p.data = NIMBOLUX_TRY(r.read_slice(h.len));
  return p;
}

Found found_of(const Head& h) {
  switch (h.kind) {
    case MarkerKind::nil: return Found::unit();
    case MarkerKind::boolean: return Found::boolean(h.b);
    case MarkerKind::uint: return Found::unsigned_int(h.u);
    case MarkerKind::sint: return Found::signed_int(h.i);
    case MarkerKind::float32:
    case MarkerKind::float64: return Found::floating(h.f);
    case MarkerKind::str: return is_utf8(h.data) ? Found::string(as_text(h.data)) : Found::bytes();
    case MarkerKind::bin: return Found::bytes();
    case MarkerKind::array: return Found::seq();
    case MarkerKind::map: return Found::map();
    case MarkerKind::ext: return Found::newtype_struct();
    case MarkerKind::reserved: break;
  }
  return Found::unit();
}

// Picks the error for an item of the wrong type. The order sets which problem is reported when
// several apply: the depth limit for a container, then a reserved marker, then broken UTF-8, and
// last the type mismatch.
DecodeError refuse(Reader& r, const Head& h, std::string_view expecting) {
  if (h.is_container()) {
    auto entered = r.enter();
    if (!entered.ok()) return std::move(entered).error();
    r.leave();
  }
  if (h.kind == MarkerKind::reserved) return DecodeError::wrong_marker(h.marker);
  if (h.kind == MarkerKind::str) {
    if (auto bad = check_utf8(h.data)) return DecodeError::invalid_utf8(*bad);
  }
  return DecodeError::invalid_type(found_of(h), expecting);
}

DecodedVoid skip_after_head(Reader& r, const Head& h) {
  switch (h.kind) {
    case MarkerKind::array: {
      NIMBOLUX_CHECK(r.enter());
      for (std::uint32_t k = 0; k < h.len; ++k) NIMBOLUX_CHECK(skip_value(r));
      r.leave();
      return {};
    }
    case MarkerKind::map: {
      NIMBOLUX_CHECK(r.enter());
      for (std::uint32_t k = 0; k < h.len; ++k) {
        NIMBOLUX_CHECK(skip_value(r));
        NIMBOLUX_CHECK(skip_value(r));
      }
      r.leave();
      return {};
    }
    case MarkerKind::ext: {
      NIMBOLUX_CHECK(r.enter());
      NIMBOLUX_TRY(ext_payload(r, h));
      r.leave();
      return {};
    }
    // Nothing is left to skip: read_head has already consumed scalars, str and bin.
    default:
      return {};
  }
}

namespace {

// skip_value's loop over raw bytes: the same checks in the same order as
// read_head + skip_after_head, without building a Head per item.
enum class Stop : std::uint8_t { ok, marker_eof, data_eof, truncated, reserved, depth };

// A bare read position with the number of depth levels still available, copied from the Reader and
// written back by skip_value.
struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::uint32_t depth;
};

// Reads n bytes, most significant first: 01 02 gives 258. On short input it leaves the cursor
// where it was.
inline bool take_be(Cursor& c, int n, std::uint64_t& v) {
  if (c.end - c.p < n) return false;
  v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | *c.p++;
  return true;
}

Stop skip_one(Cursor& c);

Stop skip_items(Cursor& c, std::uint64_t count) {
  // The last level is never handed out. With depth 2 an array of scalars passes, but an array
  // inside that array is refused, even an empty one.
  if (c.depth <= 1) return Stop::depth;
  --c.depth;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Stop s = skip_one(c);
    if (s != Stop::ok) return s;
  }
  ++c.depth;
  return Stop::ok;
}

inline Stop skip_data(Cursor& c, std::uint64_t n) {
  // Compares against the bytes left instead of forming p + n, which could run past the end for a
  // large declared length.
  if (static_cast<std::uint64_t>(c.end - c.p) < n) return Stop::truncated;
  c.p += n;
  return Stop::ok;
}

inline Stop skip_sized(Cursor& c, int len_bytes) {
  std::uint64_t n;
  if (!take_be(c, len_bytes, n)) return Stop::data_eof;
  return skip_data(c, n);
}

Stop skip_ext(Cursor& c, std::uint64_t n) {
  // An ext needs a free level like a container, but holds no nested items, so the count need not
  // be lowered.
  if (c.depth <= 1) return Stop::depth;
  if (c.p == c.end) return Stop::data_eof;  // the type byte
  ++c.p;
  return skip_data(c, n);
}

Stop skip_one(Cursor& c) {
  if (c.p == c.end) return Stop::marker_eof;
  const std::uint8_t m = *c.p++;
  if (m <= 0x7f || m >= 0xe0) return Stop::ok;
  // Each map entry is a key and a value, so 0x82 skips four items.
  if (m <= 0x8f) return skip_items(c, 2u * (m & 0x0f));
  if (m <= 0x9f) return skip_items(c, m & 0x0f);
  if (m <= 0xbf) return skip_data(c, m & 0x1f);
  std::uint64_t n;
  switch (m) {
    case 0xc0: case 0xc2: case 0xc3: return Stop::ok;
    case 0xc1: return Stop::reserved;
    case 0xc4: return skip_sized(c, 1);
    case 0xc5: return skip_sized(c, 2);
    case 0xc6: return skip_sized(c, 4);
    case 0xc7: case 0xc8: case 0xc9:
      if (!take_be(c, 1 << (m - 0xc7), n)) return Stop::data_eof;
      return skip_ext(c, n);
    case 0xca: case 0xce: case 0xd2: return take_be(c, 4, n) ? Stop::ok : Stop::data_eof;
    case 0xcb: case 0xcf: case 0xd3: return take_be(c, 8, n) ? Stop::ok : Stop::data_eof;
    case 0xcc: case 0xd0: return take_be(c, 1, n) ? Stop::ok : Stop::data_eof;
    case 0xcd: case 0xd1: return take_be(c, 2, n) ? Stop::ok : Stop::data_eof;
    case 0xd4: return skip_ext(c, 1);
    case 0xd5: return skip_ext(c, 2);
    case 0xd6: return skip_ext(c, 4);
    case 0xd7: return skip_ext(c, 8);
    case 0xd8: return skip_ext(c, 16);
    case 0xd9: return skip_sized(c, 1);
    case 0xda: return skip_sized(c, 2);
    case 0xdb: return skip_sized(c, 4);
    case 0xdc: case 0xdd:
      if (!take_be(c, m == 0xdc ? 2 : 4, n)) return Stop::data_eof;
      return skip_items(c, n);
    default:  // 0xde, 0xdf
      if (!take_be(c, m == 0xde ? 2 : 4, n)) return Stop::data_eof;
      // n came from at most four bytes and is held in 64 bits, so doubling it cannot overflow.
      return skip_items(c, 2 * n);
  }
}

}  // namespace

DecodedVoid skip_value(Reader& r) {
  // A pushed-back marker is no longer at pos_ in the input, so the raw cursor would start one item
  // too late; read_head goes through the reader and sees it.
  if (r.has_pushback()) {
    Head h = NIMBOLUX_TRY(read_head(r));
    return skip_after_head(r, h);
  }
  if (r.pos_ >= r.in_.size()) return fail(DecodeError::marker_eof());
  Cursor c{r.in_.data() + r.pos_, r.in_.data() + r.in_.size(), r.depth_};
  const Stop s = skip_one(c);
  // The position is stored before the result is examined, so after an error the reader stands
  // where the cursor stopped. The depth is not written back, since a successful skip ends at the
  // level it started from.
  r.pos_ = static_cast<std::size_t>(c.p - r.in_.data());
  switch (s) {
    case Stop::ok: return {};
    case Stop::marker_eof: return fail(DecodeError::marker_eof());
    case Stop::data_eof: return fail(DecodeError::data_eof());
    case Stop::truncated: return fail(DecodeError::data_truncated());
    case Stop::reserved: return fail(DecodeError::wrong_marker(0xc1));
    case Stop::depth: return fail(DecodeError::depth_limit());
  }
  return {};
}

}  // namespace nimbolux::protocol
