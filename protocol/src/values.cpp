/*
 * Turns MessagePack values into C++ scalars, strings and lists. One set of functions pulls from a
 * Reader: it consumes a marker or a whole head, lets the kind choose the branch, then checks the
 * value against the bounds of the target type. The held set applies similar checks to a Held value
 * that is already parsed, so it consumes no input. Errors keep a value of the wrong kind apart
 * from one of the right kind that is out of range, and list readers are built on the integer
 * readers, element by element.
 */
#include "nimbolux/protocol/values.hpp"

namespace nimbolux::protocol {

namespace {

// The number path: what a numeric or boolean position does with a marker
// that is not its own kind.
DecodeError refuse_number(Reader& r, std::uint8_t m, std::string_view expecting) {
  // The caller has consumed the marker `m` but not its payload. Nil and booleans are complete in
  // the marker itself, so they can be reported at once.
  switch (marker_kind(m)) {
    case MarkerKind::nil: return DecodeError::invalid_type(Found::unit(), expecting);
    case MarkerKind::boolean: return DecodeError::invalid_type(Found::boolean(m == 0xc3), expecting);
    case MarkerKind::uint:
    case MarkerKind::sint:
    case MarkerKind::float32:
    case MarkerKind::float64: {
      // The payload is read only so that the error can name the number found. If that read fails,
      // for example on truncated input, its own error is returned instead of the type mismatch.
      auto h = read_head_after(r, m);
      if (!h.ok()) return std::move(h).error();
      return DecodeError::invalid_type(found_of(*h), expecting);
    }
    // Strings, arrays, maps and other kinds are reported by their raw marker byte, and their
    // contents stay unread.
    default: return DecodeError::wrong_marker(m);
  }
}

}  // namespace

// Accepts signed encodings too, since a writer may send a non-negative number in a signed format.
// With max 255, a signed 200 is returned as 200, while 256 or -1 gives invalid_value.
Decoded<std::uint64_t> read_uint(Reader& r, std::uint64_t max, std::string_view expecting) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  const MarkerKind k = marker_kind(m);
  if (k == MarkerKind::uint) {
    Head h = NIMBOLUX_TRY(read_head_after(r, m));
    if (h.u > max) return fail(DecodeError::invalid_value(Found::unsigned_int(h.u), expecting));
    return h.u;
  }
  if (k == MarkerKind::sint) {
    Head h = NIMBOLUX_TRY(read_head_after(r, m));
    // The sign test has to come first: cast to unsigned, -1 becomes 2^64-1, which would pass when
    // max is the full 64-bit range.
    if (h.i < 0 || static_cast<std::uint64_t>(h.i) > max)
      return fail(DecodeError::invalid_value(Found::signed_int(h.i), expecting));
    return static_cast<std::uint64_t>(h.i);
  }
  return fail(refuse_number(r, m, expecting));
}

// Precondition: min is zero or less and max is not negative. The unsigned branch tests the upper
// bound alone, and a negative max would turn into a huge limit in the cast.
Decoded<std::int64_t> read_int(Reader& r, std::int64_t min, std::int64_t max, std::string_view expecting) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  const MarkerKind k = marker_kind(m);
  if (k == MarkerKind::uint) {
    Head h = NIMBOLUX_TRY(read_head_after(r, m));
    // The comparison is done in unsigned form, so a value above the signed 64-bit range is refused
    // before the cast below could change it.
    if (h.u > static_cast<std::uint64_t>(max))
      return fail(DecodeError::invalid_value(Found::unsigned_int(h.u), expecting));
    return static_cast<std::int64_t>(h.u);
  }
  if (k == MarkerKind::sint) {
    Head h = NIMBOLUX_TRY(read_head_after(r, m));
    if (h.i < min || h.i > max) return fail(DecodeError::invalid_value(Found::signed_int(h.i), expecting));
    return h.i;
  }
  return fail(refuse_number(r, m, expecting));
}

Decoded<bool> read_bool(Reader& r) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  // 0xc2 is false and 0xc3 is true. The numbers 0 and 1 are not taken as booleans; they end in the
  // refusal below.
  if (m == 0xc2 || m == 0xc3) return m == 0xc3;
  return fail(refuse_number(r, m, "a boolean"));
}

// Integers are accepted as well and converted to double, so a magnitude above 2^53 may be rounded
// to the nearest representable value.
Decoded<double> read_float(Reader& r, std::string_view expecting) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  switch (marker_kind(m)) {
    case MarkerKind::float32:
    case MarkerKind::float64: return NIMBOLUX_TRY(read_head_after(r, m)).f;
    case MarkerKind::uint: return static_cast<double>(NIMBOLUX_TRY(read_head_after(r, m)).u);
    case MarkerKind::sint: return static_cast<double>(NIMBOLUX_TRY(read_head_after(r, m)).i);
    default: return fail(refuse_number(r, m, expecting));
  }
}

// Takes a str, or a bin whose bytes happen to be UTF-8. Bad bytes in a str give invalid_utf8 with
// the detail from check_utf8, whereas in a bin they count as a value of the wrong sort.
Decoded<std::string> read_text(Reader& r) {
  Head h = NIMBOLUX_TRY(read_head(r));
  if (h.kind == MarkerKind::str) {
    if (auto bad = check_utf8(h.data)) return fail(DecodeError::invalid_utf8(*bad));
    return std::string(as_text(h.data));
  }
  if (h.kind == MarkerKind::bin) {
    if (!is_utf8(h.data)) return fail(DecodeError::invalid_value(Found::bytes(), "a string"));
    return std::string(as_text(h.data));
  }
  return fail(refuse(r, h, "a string"));
}

// Two wire forms give the same result: a bin is copied whole, and an array is read as integers
// that must lie in 0 to 255.
Decoded<std::vector<std::uint8_t>> read_byte_string(Reader& r) {
  Head h = NIMBOLUX_TRY(read_head(r));
  if (h.kind == MarkerKind::bin) return std::vector<std::uint8_t>(h.data.begin(), h.data.end());
  if (h.kind == MarkerKind::array) {
    // Entering a nesting level can fail, and then no element is read. It is paired with leave()
    // once the last element is done.
    NIMBOLUX_CHECK(r.enter());
    std::vector<std::uint8_t> out;
    // The length is a claim made by the input, so it goes through reserve_hint together with the
    // element size and the reader instead of being reserved directly.
    out.reserve(reserve_hint(h.len, 1, r));
    for (std::uint32_t k = 0; k < h.len; ++k)
      out.push_back(static_cast<std::uint8_t>(NIMBOLUX_TRY(read_uint(r, 255, "u8"))));
    r.leave();
    return out;
  }
  return fail(refuse(r, h, "a sequence"));
}

Decoded<std::vector<std::uint16_t>> deserialize_u16_list(Reader& r) {
  Head h = NIMBOLUX_TRY(read_head(r));
  // A bin is widened byte by byte, not read in pairs: the bytes 01 02 give the list {1, 2}, not
  // the single number 258.
  if (h.kind == MarkerKind::bin) return std::vector<std::uint16_t>(h.data.begin(), h.data.end());
  if (h.kind == MarkerKind::array) {
    NIMBOLUX_CHECK(r.enter());
    std::vector<std::uint16_t> out;
    out.reserve(reserve_hint(h.len, sizeof(std::uint16_t), r));
    for (std::uint32_t k = 0; k < h.len; ++k)
      out.push_back(static_cast<std::uint16_t>(NIMBOLUX_TRY(read_uint(r, 65535, "u16"))));
    r.leave();
    return out;
  }
  return fail(refuse(r, h, "a sequence"));
}

// Peeks for nil. Any other marker is put back, so after a false result the caller can read the
// value from its start.
Decoded<bool> take_nil(Reader& r) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  if (m == 0xc0) return true;
  r.put_back(m);
  return false;
}

// Unlike take_nil, this keeps the marker consumed when it is not nil, and that case is an error.
DecodedVoid expect_nil(Reader& r) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  if (m != 0xc0) return fail(DecodeError::wrong_marker(m));
  return {};
}

// ---- Held path ------------------------------------------------------------------

Decoded<std::uint64_t> read_held_uint(const Held& h, std::uint64_t max, std::string_view expecting) {
  // A held value already carries its content, so found() can describe any mismatch and
  // refuse_number is not needed. The range rules are those of read_uint.
  if (h.kind == HeldKind::uint) {
    if (h.u > max) return fail(DecodeError::invalid_value(h.found(), expecting));
    return h.u;
  }
  if (h.kind == HeldKind::sint) {
    if (h.i < 0 || static_cast<std::uint64_t>(h.i) > max) return fail(DecodeError::invalid_value(h.found(), expecting));
    return static_cast<std::uint64_t>(h.i);
  }
  return fail(DecodeError::invalid_type(h.found(), expecting));
}

// The same precondition on min and max as in read_int applies here.
Decoded<std::int64_t> read_held_int(const Held& h, std::int64_t min, std::int64_t max, std::string_view expecting) {
  if (h.kind == HeldKind::uint) {
    if (h.u > static_cast<std::uint64_t>(max)) return fail(DecodeError::invalid_value(h.found(), expecting));
    return static_cast<std::int64_t>(h.u);
  }
  if (h.kind == HeldKind::sint) {
    if (h.i < min || h.i > max) return fail(DecodeError::invalid_value(h.found(), expecting));
    return h.i;
  }
  return fail(DecodeError::invalid_type(h.found(), expecting));
}

Decoded<bool> read_held_bool(const Held& h) {
  if (h.kind == HeldKind::boolean) return h.b;
  return fail(DecodeError::invalid_type(h.found(), "a boolean"));
}

Decoded<double> read_held_float(const Held& h, std::string_view expecting) {
  switch (h.kind) {
    case HeldKind::float32:
    case HeldKind::float64: return h.f;
    case HeldKind::uint: return static_cast<double>(h.u);
    case HeldKind::sint: return static_cast<double>(h.i);
    default: return fail(DecodeError::invalid_type(h.found(), expecting));
  }
}

Decoded<std::string> read_held_text(const Held& h) {
  // Held text is copied without a UTF-8 check at this point; only the bytes form below is tested.
  if (h.kind == HeldKind::text) return std::string(h.text());
  if (h.kind == HeldKind::bytes) {
    if (!is_utf8(h.bytes())) return fail(DecodeError::invalid_value(Found::bytes(), "a string"));
    return std::string(h.text());
  }
  return fail(DecodeError::invalid_type(h.found(), "a string"));
}

// Accepts a sequence only. Where held bytes are allowed too, read_held_byte_string_or_bin handles
// them first and falls back to this function.
Decoded<std::vector<std::uint8_t>> read_held_byte_string(const Held& h) {
  if (h.kind != HeldKind::seq) return fail(DecodeError::invalid_type(h.found(), "a sequence"));
  std::vector<std::uint8_t> out;
  // Caps the up-front allocation, not the list: a longer sequence still decodes in full, with
  // push_back growing the vector.
  out.reserve(std::min<std::size_t>(h.len, kMaxReserveBytes));
  for (const Held& e : h.elements())
    out.push_back(static_cast<std::uint8_t>(NIMBOLUX_TRY(read_held_uint(e, 255, "u8"))));
  return out;
}

Decoded<std::vector<std::uint8_t>> read_held_byte_string_or_bin(const Held& h) {
  if (h.kind == HeldKind::bytes) return std::vector<std::uint8_t>(h.bytes().begin(), h.bytes().end());
  return read_held_byte_string(h);
}

// Held bytes are refused here, although deserialize_u16_list accepts a bin from a Reader.
Decoded<std::vector<std::uint16_t>> read_held_u16_list(const Held& h) {
  if (h.kind != HeldKind::seq) return fail(DecodeError::invalid_type(h.found(), "a sequence"));
  std::vector<std::uint16_t> out;
  // The cap is a byte count, so it is divided by the element size to get a number of elements.
  out.reserve(std::min<std::size_t>(h.len, kMaxReserveBytes / sizeof(std::uint16_t)));
  for (const Held& e : h.elements())
    out.push_back(static_cast<std::uint16_t>(NIMBOLUX_TRY(read_held_uint(e, 65535, "u16"))));
  return out;
}

}  // namespace nimbolux::protocol
