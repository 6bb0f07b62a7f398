/*
 * Decodes plain enumerations and tagged unions from MessagePack, either straight from a Reader or
 * from a Held value that was read earlier. An identifier is first resolved to a position in a name
 * list; for a union that position selects the VariantOps which set a unit variant or read the body
 * into out. Unions come in three layouts: the variant name wrapped around the body, a tag beside a
 * content entry, or a tag among the body's own fields. Where the body can arrive before its tag,
 * it is parked in a HeldArena local to the call and decoded once the variant is known. An error
 * returns at once, without the leave() that pairs with an earlier enter().
 */
#include "nimbolux/protocol/enums.hpp"

#include <vector>

namespace nimbolux::protocol {

namespace {

// Keeps the order of d.variants, so a position found in this list is also the index of the
// variant.
std::vector<std::string_view> names_of(const UnionOps& d) {
  std::vector<std::string_view> out;
  out.reserve(d.variants.size());
  for (const auto& v : d.variants) out.push_back(v.wire_name);
  return out;
}

// Returns names.size() when nothing matches, so callers must compare the result with the size
// before using it as an index.
std::size_t find_name(Bytes name, std::span<const std::string_view> names) {
  const std::string_view s = as_text(name);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return names.size();
}

// Resolves an identifier whose head is already consumed. It may be a name as str, a name as bin,
// or the variant's position as an unsigned integer; other kinds are refused as a type error.
Decoded<std::size_t> identifier_after_head(Reader& r, const Head& h, std::span<const std::string_view> names) {
  switch (h.kind) {
    case MarkerKind::str: {
      std::size_t i = find_name(h.data, names);
      if (i < names.size()) return i;
      // Checked only after the lookup has failed, so that broken text is reported as invalid UTF-8
      // and not as an unknown variant.
      if (auto bad = check_utf8(h.data)) return fail(DecodeError::invalid_utf8(*bad));
      return fail(DecodeError::unknown_variant(as_text(h.data), names));
    }
    case MarkerKind::bin: return match_variant_name(h.data, names);
    case MarkerKind::uint: return check_variant_index(h.u, names.size());
    default: return fail(refuse(r, h, "variant identifier"));
  }
}

// The value of a unit variant's one-entry held map: unit or an empty map.
DecodedVoid held_unit_value(const Held& v) {
  if (v.kind == HeldKind::unit || (v.kind == HeldKind::map && v.len == 0)) return {};
  return fail(DecodeError::invalid_type(v.found(), "unit"));
}

// Identifiers with names taken from a union's variant table.
struct Names {
  // span() points into this vector, so the Names object must stay alive while the span is in use.
  std::vector<std::string_view> list;
  explicit Names(const UnionOps& d) : list(names_of(d)) {}
  std::span<const std::string_view> span() const { return list; }
};

}  // namespace

// Takes raw bytes that need not be UTF-8. An unmatched name is put into the error in lossy form,
// where the str case of identifier_after_head reports the encoding fault instead.
Decoded<std::size_t> match_variant_name(Bytes name, std::span<const std::string_view> names) {
  std::size_t i = find_name(name, names);
  if (i < names.size()) return i;
  return fail(DecodeError::unknown_variant(utf8_lossy(name), names));
}

Decoded<std::size_t> check_variant_index(std::uint64_t index, std::size_t count) {
  // Compared before the cast, at full width, so a huge index cannot be narrowed into range. With
  // count 3, indexes 0 to 2 pass and 3 is an invalid value.
  if (index < count) return static_cast<std::size_t>(index);
  return fail(DecodeError::invalid_value(Found::unsigned_int(index), variant_index_text(count)));
}

Decoded<std::size_t> read_variant_identifier(Reader& r, std::span<const std::string_view> names) {
  Head h = NIMBOLUX_TRY(read_head(r));
  return identifier_after_head(r, h, names);
}

// Accepts a bare identifier or the same identifier as the key of a one-entry map whose value is
// nil, so "ping" and {"ping": nil} give the same index.
Decoded<std::size_t> read_variant_tag(Reader& r, std::span<const std::string_view> names) {
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  if (marker_kind(m) != MarkerKind::map) {
    // The identifier reader starts from a marker of its own, so the one used for peeking has to go
    // back first.
    r.put_back(m);
    return read_variant_identifier(r, names);
  }
  Head h = NIMBOLUX_TRY(read_head_after(r, m));
  if (h.len != 1) return fail(DecodeError::length_mismatch(h.len));
  // The wrapper map takes a nesting level of its own here, given back once its nil has been read.
  NIMBOLUX_CHECK(r.enter());
  std::size_t i = NIMBOLUX_TRY(read_variant_identifier(r, names));
  NIMBOLUX_CHECK(expect_nil(r));
  r.leave();
  return i;
}

// Counterpart of identifier_after_head for held values. Integers count only when held at width 8
// or 64; at another width even an index within range ends in the type error below.
Decoded<std::size_t> held_variant_identifier(const Held& h, std::span<const std::string_view> names) {
  switch (h.kind) {
    case HeldKind::text:
    case HeldKind::bytes: return match_variant_name(h.bytes(), names);
    case HeldKind::uint:
      if (h.width == 8 || h.width == 64) return check_variant_index(h.u, names.size());
      break;
    default: break;
  }
  return fail(DecodeError::invalid_type(h.found(), "variant identifier"));
}

// Finds a unit variant without ever producing an error: whatever does not fit gives nullopt. It
// takes bare text, or a one-entry map with a unit value whose key is text, bytes or an index. Bare
// bytes and bare integers do not match.
std::optional<std::size_t> lenient_unit_variant(const Held& h, std::span<const std::string_view> names) {
  const Held* key = &h;
  if (h.kind == HeldKind::map) {
    // The length test comes first, so value(0) and key(0) are only touched when the entry exists.
    if (h.len != 1 || h.value(0).kind != HeldKind::unit) return std::nullopt;
    key = &h.key(0);
    if (key->kind == HeldKind::uint) {
      // The same widths as in held_variant_identifier, with the range checked here because
      // check_variant_index would return an error.
      if ((key->width != 8 && key->width != 64) || key->u >= names.size()) return std::nullopt;
      return static_cast<std::size_t>(key->u);
    }
    if (key->kind != HeldKind::text && key->kind != HeldKind::bytes) return std::nullopt;
  } else if (h.kind != HeldKind::text) {
    return std::nullopt;
  }
  // For bare text key is still h itself; for a map it is the entry's key. Both end in the same
  // lookup.
  const std::size_t i = find_name(key->bytes(), names);
  if (i >= names.size()) return std::nullopt;
  return i;
}

// ---- Plain enumerations ------------------------------------------------------------

Decoded<std::size_t> read_enum_index(Reader& r, const EnumOps& d) { return read_variant_tag(r, d.wire_names); }

// Stricter than the direct path for bare values, which must be text here. Bytes and integers are
// accepted only as the key of a one-entry map, and that entry's value may be unit or an empty map.
Decoded<std::size_t> read_held_enum_index(const Held& h, const EnumOps& d) {
  if (h.kind == HeldKind::map) {
    if (h.len != 1) return fail(DecodeError::invalid_value(Found::map(), "map with a single key"));
    std::size_t i = NIMBOLUX_TRY(held_variant_identifier(h.key(0), d.wire_names));
    NIMBOLUX_CHECK(held_unit_value(h.value(0)));
    return i;
  }
  if (h.kind == HeldKind::text) return match_variant_name(h.bytes(), d.wire_names);
  return fail(DecodeError::invalid_type(h.found(), "string or map"));
}

// ---- Externally tagged ------------------------------------------------------------------

DecodedVoid read_externally_tagged_into(Reader& r, const UnionOps& d, void* out, WrapperDepth wrapper) {
  const Names names(d);
  // The first marker decides the form: a map carries a variant with its body, while anything else
  // must be a bare identifier.
  std::uint8_t m = NIMBOLUX_TRY(r.read_marker());
  if (marker_kind(m) == MarkerKind::map) {
    Head h = NIMBOLUX_TRY(read_head_after(r, m));
    if (h.len != 1) return fail(DecodeError::length_mismatch(h.len));
    // With an uncounted wrapper the body starts at the depth the wrapper was found at, which
    // leaves it one more level under the reader's limit.
    const bool counted = wrapper == WrapperDepth::counted;
    if (counted) NIMBOLUX_CHECK(r.enter());
    std::size_t i = NIMBOLUX_TRY(read_variant_identifier(r, names.span()));
    // i is a valid position: names holds one entry per variant, and a failed lookup has already
    // returned.
    const VariantOps& v = d.variants[i];
    if (v.shape == VariantShape::unit) {
      NIMBOLUX_CHECK(expect_nil(r));
      v.set_unit(out);
    } else {
      NIMBOLUX_CHECK(v.read(r, out));
    }
    if (counted) r.leave();
    return {};
  }
  r.put_back(m);
  // A bare identifier brings no body, so only a unit variant can be completed from it. The other
  // shapes are known variants in the wrong form and get a type error that says so.
  std::size_t i = NIMBOLUX_TRY(read_variant_identifier(r, names.span()));
  const VariantOps& v = d.variants[i];
  switch (v.shape) {
    case VariantShape::unit: v.set_unit(out); return {};
    case VariantShape::newtype: return fail(DecodeError::invalid_type(Found::unit_variant(), "newtype variant"));
    case VariantShape::record: return fail(DecodeError::invalid_type(Found::unit_variant(), "struct variant"));
  }
  return {};
}

DecodedVoid read_externally_tagged_into(const Held& h, const UnionOps& d, void* out) {
  // Follows the direct reader, except that a bare identifier must be text and a unit variant's
  // body may also be an empty map. There is no depth to count, since the value has already been
  // read.
  const Names names(d);
  if (h.kind == HeldKind::map) {
    if (h.len != 1) return fail(DecodeError::invalid_value(Found::map(), "map with a single key"));
    std::size_t i = NIMBOLUX_TRY(held_variant_identifier(h.key(0), names.span()));
    const VariantOps& v = d.variants[i];
    if (v.shape == VariantShape::unit) {
      NIMBOLUX_CHECK(held_unit_value(h.value(0)));
      v.set_unit(out);
      return {};
    }
    return v.read_held(h.value(0), out);
  }
  if (h.kind == HeldKind::text) {
    std::size_t i = NIMBOLUX_TRY(match_variant_name(h.bytes(), names.span()));
    const VariantOps& v = d.variants[i];
    switch (v.shape) {
      case VariantShape::unit: v.set_unit(out); return {};
      case VariantShape::newtype: return fail(DecodeError::invalid_type(Found::unit_variant(), "newtype variant"));
      case VariantShape::record: return fail(DecodeError::invalid_type(Found::unit_variant(), "struct variant"));
    }
  }
  return fail(DecodeError::invalid_type(h.found(), "string or map"));
}

// ---- Adjacently tagged ----------------------------------------------------------------------

namespace {

// A unit variant's body on the direct path: nil only.
DecodedVoid direct_unit_body(Reader& r, const UnionOps& d, const VariantOps& v) {
  Head h = NIMBOLUX_TRY(read_head(r));
  if (h.kind == MarkerKind::nil) return {};
  return fail(refuse(r, h, unit_variant_text(d.name, v.name)));
}

// Reads the body from the stream, so the tag must be known by now and the reader must stand at the
// content.
DecodedVoid direct_body(Reader& r, const UnionOps& d, std::size_t i, void* out) {
  const VariantOps& v = d.variants[i];
  if (v.shape == VariantShape::unit) {
    NIMBOLUX_CHECK(direct_unit_body(r, d, v));
    v.set_unit(out);
    return {};
  }
  return v.read(r, out);
}

// Decodes content that was parked before its tag was seen. A unit variant takes only a held unit,
// as on the direct path; the empty map that held_unit_value lets through is refused.
DecodedVoid held_body(const Held& body, const UnionOps& d, std::size_t i, void* out) {
  const VariantOps& v = d.variants[i];
  if (v.shape == VariantShape::unit) {
    if (body.kind != HeldKind::unit)
      return fail(DecodeError::invalid_type(body.found(), unit_variant_text(d.name, v.name)));
    v.set_unit(out);
    return {};
  }
  return v.read_held(body, out);
}

// What a key of the adjacent map stands for; a value under an "other" key is skipped.
enum class AdjacentKey { tag, content, other };

Decoded<AdjacentKey> read_adjacent_key(Reader& r, const UnionOps& d) {
  Head h = NIMBOLUX_TRY(read_head(r));
  switch (h.kind) {
    case MarkerKind::str:
    case MarkerKind::bin: {
      // Compared as raw bytes with no UTF-8 check, so a key with broken text counts as unknown and
      // does not fail the read.
      const std::string_view s = as_text(h.data);
      if (s == d.tag_key) return AdjacentKey::tag;
      if (s == d.content_key) return AdjacentKey::content;
      return AdjacentKey::other;
    }
    case MarkerKind::uint:
      // Integer keys go by position: 0 is the tag, 1 the content, and larger ones are unknown.
      return h.u == 0 ? AdjacentKey::tag : h.u == 1 ? AdjacentKey::content : AdjacentKey::other;
    default:
      return fail(refuse(r, h, tag_keys_text(d.tag_key, d.content_key)));
  }
}

}  // namespace

// Accepts a map with tag and content in either order, a two-element array of tag then content, or
// a bin that is treated as such an array.
DecodedVoid read_adjacently_tagged_into(Reader& r, const UnionOps& d, void* out) {
  const Names names(d);
  Head h = NIMBOLUX_TRY(read_head(r));
  switch (h.kind) {
    case MarkerKind::map: {
      NIMBOLUX_CHECK(r.enter());
      // Owns content that arrives before the tag. It has to live until held_body has run, which
      // may be several entries later.
      HeldArena arena;
      const Held* held = nullptr;
      bool have_tag = false, have_content = false;
      std::size_t tag = 0;
      for (std::uint32_t k = 0; k < h.len; ++k) {
        switch (NIMBOLUX_TRY(read_adjacent_key(r, d))) {
          case AdjacentKey::tag:
            // Tested before the value is read, so the second occurrence fails whatever it
            // contains.
            if (have_tag) return fail(DecodeError::duplicate_field(d.tag_key));
            have_tag = true;
            tag = NIMBOLUX_TRY(read_variant_tag(r, names.span()));
            // held is set only if the content came first; otherwise the content is decoded when
            // its own entry is reached.
            if (held) NIMBOLUX_CHECK(held_body(*held, d, tag, out));
            break;
          case AdjacentKey::content:
            if (have_content) return fail(DecodeError::duplicate_field(d.content_key));
            have_content = true;
            // With the tag known the body goes straight from the stream into out. Without it the
            // type is still open, so the value is held: in {content, tag} order it is stored on
            // the first pass and decoded on the second.
            if (have_tag) NIMBOLUX_CHECK(direct_body(r, d, tag, out));
            else held = NIMBOLUX_TRY(read_held_value(r, arena));
            break;
          case AdjacentKey::other:
            // The value has to be consumed, or the next pass would take it for a key.
            NIMBOLUX_CHECK(skip_value(r));
            break;
        }
      }
      r.leave();
      if (!have_tag) return fail(DecodeError::missing_field(d.tag_key));
      // Content may be left out for a unit variant alone, which is set here because neither body
      // function has run.
      if (!have_content) {
        const VariantOps& v = d.variants[tag];
        if (v.shape != VariantShape::unit) return fail(DecodeError::missing_field(d.content_key));
        v.set_unit(out);
      }
      return {};
    }
    case MarkerKind::array: {
      NIMBOLUX_CHECK(r.enter());
      // Must come before the tag is read: an empty array has no element, so the read would run
      // into whatever follows it.
      if (h.len == 0) return fail(DecodeError::invalid_length(0, d.expecting));
      std::size_t tag = NIMBOLUX_TRY(read_variant_identifier(r, names.span()));
      // Reported only after the tag was read, so a bad tag in a one-element array is the error
      // that shows.
      if (h.len == 1) return fail(DecodeError::invalid_length(1, d.expecting));
      NIMBOLUX_CHECK(direct_body(r, d, tag, out));
      // The body has been decoded by now, so its own errors come before the complaint about
      // surplus elements.
      if (h.len > 2) return fail(DecodeError::length_mismatch(2));
      r.leave();
      return {};
    }
    case MarkerKind::bin: {
      // The bytes as the array form: an index, then a body no variant takes.
      if (h.data.empty()) return fail(DecodeError::invalid_length(0, d.expecting));
      // Each byte stands for one integer element. For bytes 01 07 the index is 1 and 7 is offered
      // to that variant as its body; bytes after the second are not examined.
      std::size_t tag = NIMBOLUX_TRY(check_variant_index(h.data[0], d.variants.size()));
      if (h.data.size() == 1) return fail(DecodeError::invalid_length(1, d.expecting));
      const VariantOps& v = d.variants[tag];
      if (v.shape == VariantShape::unit)
        return fail(refuse_bin_byte(h.data[1], unit_variant_text(d.name, v.name)));
      return v.from_bin_byte(h.data[1], out);
    }
    default:
      return fail(refuse(r, h, d.expecting));
  }
}

// ---- Internally tagged ------------------------------------------------------------------------

DecodedVoid held_unit_variant_body(const Held& rest, const UnionOps& d, const VariantOps& v) {
  // Any leftover fields of a map are ignored, but a sequence must have nothing after its tag: one
  // element in all leaves length 0 and passes, two leave length 1 and fail.
  if (rest.kind == HeldKind::map) return {};
  if (rest.kind == HeldKind::seq) {
    if (rest.len == 0) return {};
    return fail(DecodeError::invalid_length(rest.len, elements_in_seq(0)));
  }
  return fail(DecodeError::invalid_type(rest.found(), unit_variant_text(d.name, v.name)));
}

namespace {

// rest is the value with its tag taken out, so the variant sees only its own fields.
DecodedVoid internal_body(const Held& rest, const UnionOps& d, std::size_t i, void* out) {
  const VariantOps& v = d.variants[i];
  if (v.shape == VariantShape::unit) {
    NIMBOLUX_CHECK(held_unit_variant_body(rest, d, v));
    v.set_unit(out);
    return {};
  }
  return v.read_held(rest, out);
}

// A union may bring its own tag reader; without one the tag must be a plain identifier. held_tag
// makes the same choice for held values, through a separate hook, so a custom tag needs both set
// to act alike.
Decoded<std::size_t> direct_tag(Reader& r, const UnionOps& d, std::span<const std::string_view> names) {
  if (d.read_tag) return d.read_tag(r);
  return read_variant_identifier(r, names);
}

Decoded<std::size_t> held_tag(const Held& h, const UnionOps& d, std::span<const std::string_view> names) {
  if (d.read_tag_held) return d.read_tag_held(h);
  return held_variant_identifier(h, names);
}

// Only text or bytes can name the tag. An integer key is kept as an ordinary field, unlike in
// read_adjacent_key.
bool is_tag_key(const Held& k, const UnionOps& d) {
  return (k.kind == HeldKind::text || k.kind == HeldKind::bytes) && k.text() == d.tag_key;
}

// Builds the container that a variant's read_held expects, with its children side by side in the
// arena. For a map the items alternate key and value and len counts the pairs: two remaining
// fields mean four items and len 2. For a sequence len is the number of items.
const Held* make_node(HeldArena& arena, HeldKind kind, const std::vector<Held>& items, std::size_t len) {
  Held* node = arena.allocate(1);
  Held* children = arena.allocate(items.size());
  std::copy(items.begin(), items.end(), children);
  node->kind = kind;
  node->len = static_cast<std::uint32_t>(len);
  node->items = children;
  return node;
}

}  // namespace

// Holds every field except the tag, even when the tag comes first, because the variant reads its
// body as one held value.
DecodedVoid read_internally_tagged_into(Reader& r, const UnionOps& d, void* out) {
  const Names names(d);
  Head h = NIMBOLUX_TRY(read_head(r));
  // The rebuilt node and the values below it live here, so the arena must last until internal_body
  // returns.
  HeldArena arena;
  std::vector<Held> rest;
  switch (h.kind) {
    case MarkerKind::map: {
      NIMBOLUX_CHECK(r.enter());
      bool have_tag = false;
      std::size_t tag = 0;
      // Each entry adds two items. The length is only what the input claims, so it goes through
      // reserve_hint before memory is set aside.
      rest.reserve(reserve_hint(2ull * h.len, sizeof(Held), r));
      for (std::uint32_t k = 0; k < h.len; ++k) {
        const Held* key = NIMBOLUX_TRY(read_held_value(r, arena));
        if (is_tag_key(*key, d)) {
          if (have_tag) return fail(DecodeError::duplicate_field(d.tag_key));
          have_tag = true;
          // The tag's value is read straight from the stream and not held, which leaves the reader
          // at the next key.
          tag = NIMBOLUX_TRY(direct_tag(r, d, names.span()));
        } else {
          const Held* value = NIMBOLUX_TRY(read_held_value(r, arena));
          rest.push_back(*key);
          rest.push_back(*value);
        }
      }
      r.leave();
      if (!have_tag) return fail(DecodeError::missing_field(d.tag_key));
      return internal_body(*make_node(arena, HeldKind::map, rest, rest.size() / 2), d, tag, out);
    }
    case MarkerKind::array: {
      NIMBOLUX_CHECK(r.enter());
      // An empty array is a body without its tag.
      if (h.len == 0) return fail(DecodeError::missing_field(d.tag_key));
      std::size_t tag = NIMBOLUX_TRY(direct_tag(r, d, names.span()));
      // h.len is at least 1 here, so the subtraction cannot wrap.
      rest.reserve(reserve_hint(h.len - 1, sizeof(Held), r));
      for (std::uint32_t k = 1; k < h.len; ++k) rest.push_back(*NIMBOLUX_TRY(read_held_value(r, arena)));
      r.leave();
      return internal_body(*make_node(arena, HeldKind::seq, rest, rest.size()), d, tag, out);
    }
    default:
      // A bin too: its bytes would make no tag and fields.
      return fail(refuse(r, h, d.expecting));
  }
}

// Does the same for a value that is already held: the tag is picked out and the other items are
// gathered into a new node, leaving h unchanged.
DecodedVoid read_internally_tagged_into(const Held& h, const UnionOps& d, void* out) {
  const Names names(d);
  HeldArena arena;
  std::vector<Held> rest;
  if (h.kind == HeldKind::map) {
    bool have_tag = false;
    std::size_t tag = 0;
    rest.reserve(2 * h.len);
    for (std::size_t k = 0; k < h.entry_count(); ++k) {
      if (is_tag_key(h.key(k), d)) {
        if (have_tag) return fail(DecodeError::duplicate_field(d.tag_key));
        have_tag = true;
        tag = NIMBOLUX_TRY(held_tag(h.value(k), d, names.span()));
      } else {
        rest.push_back(h.key(k));
        rest.push_back(h.value(k));
      }
    }
    if (!have_tag) return fail(DecodeError::missing_field(d.tag_key));
    return internal_body(*make_node(arena, HeldKind::map, rest, rest.size() / 2), d, tag, out);
  }
  if (h.kind == HeldKind::seq) {
    if (h.len == 0) return fail(DecodeError::missing_field(d.tag_key));
    std::size_t tag = NIMBOLUX_TRY(held_tag(h.items[0], d, names.span()));
    // A sequence with only a tag gives an empty range and so an empty body, which a unit variant
    // accepts.
    rest.assign(h.items + 1, h.items + h.len);
    return internal_body(*make_node(arena, HeldKind::seq, rest, rest.size()), d, tag, out);
  }
  return fail(DecodeError::invalid_type(h.found(), d.expecting));
}

}  // namespace nimbolux::protocol
