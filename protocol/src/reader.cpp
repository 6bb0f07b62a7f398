#include "nimbolux/protocol/reader.hpp"

#include <cstring>

namespace nimbolux::protocol {

Decoded<Head> read_head(Reader& r) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  return read_head_after(r, m);
}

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
      if (m <= 0x7f) h.u = m;
      else h.u = NIMBOLUX_TRY(r.read_be(1 << (m - 0xcc)));
      break;
    case MarkerKind::sint:
      if (m >= 0xe0) {
        h.i = static_cast<std::int8_t>(m);
      } else {
        const int n = 1 << (m - 0xd0);
        std::uint64_t v = NIMBOLUX_TRY(r.read_be(n));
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
    default:
      return {};
  }
}

DecodedVoid skip_value(Reader& r) {
  Head h = NIMBOLUX_TRY(read_head(r));
  return skip_after_head(r, h);
}

}  // namespace nimbolux::protocol
