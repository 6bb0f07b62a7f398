#include "nimbolux/protocol/record.hpp"

namespace nimbolux::protocol {

namespace {

std::size_t match_field_name(const RecordOps& d, Bytes name) {
  const std::string_view s = as_text(name);
  for (std::size_t i = 0; i < d.fields.size(); ++i)
    if (d.fields[i].name == s) return i;
  return d.fields.size();
}

// A key on the direct path: the field index, or the field count for a key
// that names no field.
Decoded<std::size_t> read_field_key(Reader& r, const RecordOps& d) {
  Head h = NIMBOLUX_TRY(read_head(r));
  switch (h.kind) {
    case MarkerKind::str:
    case MarkerKind::bin: return match_field_name(d, h.data);
    case MarkerKind::uint: return h.u < d.fields.size() ? static_cast<std::size_t>(h.u) : d.fields.size();
    default: return fail(refuse(r, h, "field identifier"));
  }
}

// A key on the held path: integer keys count only in width 8 or 64.
Decoded<std::size_t> held_field_key(const Held& k, const RecordOps& d) {
  switch (k.kind) {
    case HeldKind::text:
    case HeldKind::bytes: return match_field_name(d, k.bytes());
    case HeldKind::uint:
      if (k.width == 8 || k.width == 64) return k.u < d.fields.size() ? static_cast<std::size_t>(k.u) : d.fields.size();
      break;
    default: break;
  }
  return fail(DecodeError::invalid_type(k.found(), "field identifier"));
}

DecodedVoid mark_seen(const RecordOps& d, std::size_t i, std::uint64_t& seen) {
  const std::uint64_t bit = 1ULL << i;
  if (seen & bit) return fail(DecodeError::duplicate_field(d.fields[i].name));
  seen |= bit;
  return {};
}

// After the last map entry: absent optional fields, defaults, and the first
// missing required field in declaration order.
DecodedVoid finish_map(const RecordOps& d, std::uint64_t seen, void* out) {
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (seen & (1ULL << i)) continue;
    const FieldOps& f = d.fields[i];
    if (f.presence == Presence::required) return fail(DecodeError::missing_field(f.name));
    if (f.set_default) f.set_default(out);
  }
  return {};
}

// A field whose element the array (or bin) form of `present` elements
// lacks. The error counts the elements present, also when a defaulted field
// stood between them and this one.
DecodedVoid missing_element(const RecordOps& d, std::size_t i, std::size_t present, void* out) {
  const FieldOps& f = d.fields[i];
  if (f.presence != Presence::defaulted)
    return fail(DecodeError::invalid_length(d.short_count == ShortArrayCount::field_position ? i : present,
                                            with_elements(d.expecting, d.fields.size())));
  if (f.set_default) f.set_default(out);
  return {};
}

}  // namespace

DecodedVoid read_record_after_head(Reader& r, const Head& h, const RecordOps& d, void* out) {
  const std::size_t n = d.fields.size();
  switch (h.kind) {
    case MarkerKind::map: {
      NIMBOLUX_CHECK(r.enter());
      std::uint64_t seen = 0;
      for (std::uint32_t k = 0; k < h.len; ++k) {
        std::size_t i = NIMBOLUX_TRY(read_field_key(r, d));
        if (i < n) {
          NIMBOLUX_CHECK(mark_seen(d, i, seen));
          NIMBOLUX_CHECK(d.fields[i].read(r, out));
        } else {
          NIMBOLUX_CHECK(skip_value(r));
        }
      }
      r.leave();
      return finish_map(d, seen, out);
    }
    case MarkerKind::array: {
      if (d.forms == RecordForms::map_only) break;
      NIMBOLUX_CHECK(r.enter());
      for (std::size_t i = 0; i < n; ++i) {
        if (i < h.len) NIMBOLUX_CHECK(d.fields[i].read(r, out));
        else NIMBOLUX_CHECK(missing_element(d, i, h.len, out));
      }
      if (h.len > n) return fail(DecodeError::length_mismatch(static_cast<std::uint32_t>(n)));
      r.leave();
      return {};
    }
    case MarkerKind::bin: {
      if (d.forms == RecordForms::map_only) break;
      // The bytes are the elements of the array form; bytes beyond the
      // last field are ignored.
      for (std::size_t i = 0; i < n; ++i) {
        if (i < h.data.size()) NIMBOLUX_CHECK(d.fields[i].from_bin_byte(h.data[i], out));
        else NIMBOLUX_CHECK(missing_element(d, i, h.data.size(), out));
      }
      return {};
    }
    default:
      break;
  }
  return fail(refuse(r, h, d.expecting));
}

DecodedVoid read_record_into(Reader& r, const RecordOps& d, void* out) {
  Head h = NIMBOLUX_TRY(read_head(r));
  return read_record_after_head(r, h, d, out);
}

DecodedVoid read_record_into(const Held& h, const RecordOps& d, void* out) {
  const std::size_t n = d.fields.size();
  if (h.kind == HeldKind::map) {
    std::uint64_t seen = 0;
    for (std::size_t k = 0; k < h.entry_count(); ++k) {
      std::size_t i = NIMBOLUX_TRY(held_field_key(h.key(k), d));
      if (i >= n) continue;
      NIMBOLUX_CHECK(mark_seen(d, i, seen));
      NIMBOLUX_CHECK(d.fields[i].read_held(h.value(k), out));
    }
    return finish_map(d, seen, out);
  }
  if (h.kind == HeldKind::seq && d.forms != RecordForms::map_only) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i < h.len) NIMBOLUX_CHECK(d.fields[i].read_held(h.items[i], out));
      else NIMBOLUX_CHECK(missing_element(d, i, h.len, out));
    }
    if (h.len > n) return fail(DecodeError::invalid_length(h.len, elements_in_seq(n)));
    return {};
  }
  return fail(DecodeError::invalid_type(h.found(), d.expecting));
}

}  // namespace nimbolux::protocol
