// Table-driven records: a record is a field table; one engine reads its map,
// array and bin forms on the direct and the held path and produces the exact
// errors, and one writer writes its map form (or counts it).
//
// How to write a record:
//
//   struct HelloAckV2 {
//     std::uint16_t selected_protocol_version = 0;
//     std::vector<Capability> capabilities;
//   };
//   // The header declares the description only:
//   extern const RecordDesc<HelloAckV2> kHelloAckV2;
//   // The family's .cpp defines the table. Fields in declaration order: that
//   // order is the array form and the integer keys. Keeping the table out of
//   // the header matters: every unit that sees it instantiates each field's
//   // readers and writers.
//   constinit const FieldOps kHelloAckV2Fields[] = {
//       field<&HelloAckV2::selected_protocol_version, U16>("selected_protocol_version"),
//       field<&HelloAckV2::capabilities, CapabilityList>("capabilities"),
//   };
//   constinit const RecordDesc<HelloAckV2> kHelloAckV2{"struct HelloAckV2", kHelloAckV2Fields};
//
//   Decoded<HelloAckV2> a = read_record(reader, kHelloAckV2);   // direct path
//   Decoded<HelloAckV2> b = read_record(held, kHelloAckV2);     // held path
//   write_record(writer, kHelloAckV2, value);                   // map form
//   std::uint64_t n = encoded_len([&](CountingWriter& c) { write_record(c, kHelloAckV2, value); });
//
// Presence: field<> is required ("missing field `x`"); optional_field<> is a
// std::optional written as nil when absent, absent when its key is missing
// or nil, but its array element is still needed; omitted_optional_field<>
// is left out of the map when absent and may also be missing at the end of
// the array form; defaulted_field<..., Default> takes Default() when its key
// is missing or the array ends before it.
//
// A nested record, list, enumeration or union is just another codec:
// Record<kCellRun>, List<Record<kCellRun>>, Enum<kCursorStyle>,
// Union<kTerminalColor> (enums.hpp). A codec that this header lacks is a
// struct with the same five static members as U16 below.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nimbolux/protocol/held.hpp"
#include "nimbolux/protocol/reader.hpp"
#include "nimbolux/protocol/values.hpp"
#include "nimbolux/protocol/writer.hpp"

namespace nimbolux::protocol {

// ---- Codecs --------------------------------------------------------------------------

// A codec reads one value on both paths, takes one byte of a bin read as a
// record's array form, and writes the value.
template <class C>
concept FieldCodec = requires(Reader& r, const Held& h, std::uint8_t b, BufferWriter& w, CountingWriter& c,
                              const typename C::value_type& v) {
  { C::read(r) } -> std::same_as<Decoded<typename C::value_type>>;
  { C::read_held(h) } -> std::same_as<Decoded<typename C::value_type>>;
  { C::from_bin_byte(b) } -> std::same_as<Decoded<typename C::value_type>>;
  C::write(w, v);
  C::write(c, v);
};

template <class T, std::uint64_t Max, const char* Name>
struct UnsignedCodec {
  using value_type = T;
  static Decoded<T> read(Reader& r) { return narrow(read_uint(r, Max, Name)); }
  static Decoded<T> read_held(const Held& h) { return narrow(read_held_uint(h, Max, Name)); }
  static Decoded<T> from_bin_byte(std::uint8_t b) { return static_cast<T>(b); }
  template <class S> static void write(Writer<S>& w, const T& v) { w.uint(v); }

 private:
  static Decoded<T> narrow(Decoded<std::uint64_t> v) {
    if (!v.ok()) return fail(std::move(v).error());
    return static_cast<T>(*v);
  }
};

template <class T, const char* Name>
struct SignedCodec {
  using value_type = T;
  static constexpr std::int64_t kMin = std::numeric_limits<T>::min();
  static constexpr std::int64_t kMax = std::numeric_limits<T>::max();
  static Decoded<T> read(Reader& r) { return narrow(read_int(r, kMin, kMax, Name)); }
  static Decoded<T> read_held(const Held& h) { return narrow(read_held_int(h, kMin, kMax, Name)); }
  static Decoded<T> from_bin_byte(std::uint8_t b) { return static_cast<T>(b); }
  template <class S> static void write(Writer<S>& w, const T& v) { w.sint(v); }

 private:
  static Decoded<T> narrow(Decoded<std::int64_t> v) {
    if (!v.ok()) return fail(std::move(v).error());
    return static_cast<T>(*v);
  }
};

namespace codec_names {
inline constexpr char u8[] = "u8";
inline constexpr char u16[] = "u16";
inline constexpr char u32[] = "u32";
inline constexpr char u64[] = "u64";
inline constexpr char i16[] = "i16";
inline constexpr char i32[] = "i32";
inline constexpr char i64[] = "i64";
}  // namespace codec_names

using U8 = UnsignedCodec<std::uint8_t, 0xff, codec_names::u8>;
using U16 = UnsignedCodec<std::uint16_t, 0xffff, codec_names::u16>;
using U32 = UnsignedCodec<std::uint32_t, 0xffffffffULL, codec_names::u32>;
using U64 = UnsignedCodec<std::uint64_t, ~0ULL, codec_names::u64>;
using I16 = SignedCodec<std::int16_t, codec_names::i16>;
using I32 = SignedCodec<std::int32_t, codec_names::i32>;
using I64 = SignedCodec<std::int64_t, codec_names::i64>;

struct Bool {
  using value_type = bool;
  static Decoded<bool> read(Reader& r) { return read_bool(r); }
  static Decoded<bool> read_held(const Held& h) { return read_held_bool(h); }
  static Decoded<bool> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, "a boolean")); }
  template <class S> static void write(Writer<S>& w, const bool& v) { w.boolean(v); }
};

struct Text {
  using value_type = std::string;
  static Decoded<std::string> read(Reader& r) { return read_text(r); }
  static Decoded<std::string> read_held(const Held& h) { return read_held_text(h); }
  static Decoded<std::string> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, "a string")); }
  template <class S> static void write(Writer<S>& w, const std::string& v) { w.str(v); }
};

// Byte string: direct bin or array of 0..255; held: sequence only.
struct ByteString {
  using value_type = std::vector<std::uint8_t>;
  static Decoded<value_type> read(Reader& r) { return read_byte_string(r); }
  static Decoded<value_type> read_held(const Held& h) { return read_held_byte_string(h); }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, "a sequence")); }
  template <class S> static void write(Writer<S>& w, const value_type& v) { serialize_bytes(w, v); }
};

// Byte string whose held form may also be held bytes (a bin).
struct ByteStringHeldBin : ByteString {
  static Decoded<value_type> read_held(const Held& h) { return read_held_byte_string_or_bin(h); }
};

// A list of unsigned 16-bit integers (deserialize_u16_list).
struct U16List {
  using value_type = std::vector<std::uint16_t>;
  static Decoded<value_type> read(Reader& r) { return deserialize_u16_list(r); }
  static Decoded<value_type> read_held(const Held& h) { return read_held_u16_list(h); }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, "a sequence")); }
  template <class S> static void write(Writer<S>& w, const value_type& v) {
    w.array_header(v.size());
    for (auto x : v) w.uint(x);
  }
};

// A list: direct from an array (or a bin whose bytes are the elements), held
// from a sequence only. Storage reserved ahead is capped (reserve_hint).
template <FieldCodec Elem>
struct List {
  using value_type = std::vector<typename Elem::value_type>;
  static Decoded<value_type> read(Reader& r) {
    Head h = NIMBOLUX_TRY(read_head(r));
    value_type out;
    if (h.kind == MarkerKind::array) {
      NIMBOLUX_CHECK(r.enter());
      out.reserve(reserve_hint(h.len, sizeof(typename Elem::value_type), r));
      for (std::uint32_t k = 0; k < h.len; ++k) out.push_back(NIMBOLUX_TRY(Elem::read(r)));
      r.leave();
      return out;
    }
    if (h.kind == MarkerKind::bin) {
      for (std::uint8_t b : h.data) out.push_back(NIMBOLUX_TRY(Elem::from_bin_byte(b)));
      return out;
    }
    return fail(refuse(r, h, "a sequence"));
  }
  static Decoded<value_type> read_held(const Held& h) {
    if (h.kind != HeldKind::seq) return fail(DecodeError::invalid_type(h.found(), "a sequence"));
    value_type out;
    // A held sequence of millions of nils costs 16 bytes a node; reserving
    // full records for each would cost far more before the first fails.
    out.reserve(std::min<std::size_t>(h.len, kMaxReserveBytes / sizeof(typename Elem::value_type)));
    for (const Held& e : h.elements()) out.push_back(NIMBOLUX_TRY(Elem::read_held(e)));
    return out;
  }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, "a sequence")); }
  template <class S> static void write(Writer<S>& w, const value_type& v) {
    w.array_header(v.size());
    for (const auto& x : v) Elem::write(w, x);
  }
};

// A fixed-size byte array (keys, nonces): always an array of N small
// integers when written. Read from an array of exactly N integers 0..255
// (fewer: "invalid length {n}, expected an array of length N"; more: "array
// had incorrect length, expected N"), or from a bin of at least N bytes whose
// first N are taken.
template <std::size_t N>
struct FixedByteArray {
  using value_type = std::array<std::uint8_t, N>;
  static std::string expecting() { return "an array of length " + std::to_string(N); }
  static Decoded<value_type> read(Reader& r) {
    Head h = NIMBOLUX_TRY(read_head(r));
    value_type out{};
    if (h.kind == MarkerKind::array) {
      NIMBOLUX_CHECK(r.enter());
      for (std::size_t i = 0; i < N; ++i) {
        if (i >= h.len) return fail(DecodeError::invalid_length(i, expecting()));
        out[i] = static_cast<std::uint8_t>(NIMBOLUX_TRY(read_uint(r, 255, "u8")));
      }
      if (h.len > N) return fail(DecodeError::length_mismatch(static_cast<std::uint32_t>(N)));
      r.leave();
      return out;
    }
    if (h.kind == MarkerKind::bin) {
      if (h.data.size() < N) return fail(DecodeError::invalid_length(h.data.size(), expecting()));
      std::copy_n(h.data.begin(), N, out.begin());
      return out;
    }
    return fail(refuse(r, h, expecting()));
  }
  static Decoded<value_type> read_held(const Held& h) {
    if (h.kind != HeldKind::seq) return fail(DecodeError::invalid_type(h.found(), expecting()));
    value_type out{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= h.len) return fail(DecodeError::invalid_length(i, expecting()));
      out[i] = static_cast<std::uint8_t>(NIMBOLUX_TRY(read_held_uint(h.items[i], 255, "u8")));
    }
    if (h.len > N) return fail(DecodeError::invalid_length(h.len, elements_in_seq(N)));
    return out;
  }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, expecting())); }
  template <class S> static void write(Writer<S>& w, const value_type& v) {
    w.array_header(N);
    for (std::uint8_t b : v) w.uint(b);
  }
};

// nil (held unit) is absent; anything else is the inner value.
template <FieldCodec Inner>
struct Optional {
  using value_type = std::optional<typename Inner::value_type>;
  static Decoded<value_type> read(Reader& r) {
    if (NIMBOLUX_TRY(take_nil(r))) return value_type{};
    return value_type{NIMBOLUX_TRY(Inner::read(r))};
  }
  static Decoded<value_type> read_held(const Held& h) {
    if (h.kind == HeldKind::unit) return value_type{};
    return value_type{NIMBOLUX_TRY(Inner::read_held(h))};
  }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, "option")); }
  template <class S> static void write(Writer<S>& w, const value_type& v) {
    if (v) Inner::write(w, *v);
    else w.nil();
  }
};

// ---- Field tables -----------------------------------------------------------------------

enum class Presence : std::uint8_t {
  required,   // missing key: "missing field `x`"
  optional,   // missing key: absent; the array form needs its element
  defaulted,  // missing key, or the array form ends before it: the default
};

// One row of a record table; made by field<>(), optional_field<>(), ...
struct FieldOps {
  std::string_view name;
  Presence presence = Presence::required;
  DecodedVoid (*read)(Reader&, void* record) = nullptr;
  DecodedVoid (*read_held)(const Held&, void* record) = nullptr;
  DecodedVoid (*from_bin_byte)(std::uint8_t, void* record) = nullptr;
  void (*set_default)(void* record) = nullptr;     // optional and defaulted fields
  bool (*omitted)(const void* record) = nullptr;   // left out of the map when true
  void (*write)(BufferWriter&, const void* record) = nullptr;
  void (*count)(CountingWriter&, const void* record) = nullptr;
};

// Which forms a record takes besides the map.
enum class RecordForms : std::uint8_t {
  map_array_bin,  // records and most struct variants
  map_only,       // struct variants without an array form: arrays and bins are refused
};

// The number in "invalid length {n}, ..." when the array form ends before a
// field that needs its element: the elements present, or the position of
// that field (they differ only past a defaulted field).
enum class ShortArrayCount : std::uint8_t { elements_present, field_position };

struct RecordOps {
  std::string_view expecting;  // "struct HelloV2", "struct variant PatchOp::PutCells"
  std::span<const FieldOps> fields;
  RecordForms forms = RecordForms::map_array_bin;
  ShortArrayCount short_count = ShortArrayCount::elements_present;
};

template <class T>
struct RecordDesc {
  using value_type = T;
  RecordOps ops;
  template <std::size_t N>
  constexpr RecordDesc(std::string_view expecting, const FieldOps (&fields)[N],
                       RecordForms forms = RecordForms::map_array_bin,
                       ShortArrayCount short_count = ShortArrayCount::elements_present)
      : ops{expecting, fields, forms, short_count} {
    static_assert(N <= 64, "records have at most 64 fields");
  }
};

namespace detail {
template <class M>
struct member_of;
template <class C, class M>
struct member_of<M C::*> {
  using record = C;
  using type = M;
};

template <auto Member, class Codec>
constexpr FieldOps make_field(std::string_view name, Presence presence) {
  using R = typename member_of<decltype(Member)>::record;
  static_assert(std::is_same_v<typename member_of<decltype(Member)>::type, typename Codec::value_type>,
                "the member's type must be the codec's value_type");
  FieldOps f;
  f.name = name;
  f.presence = presence;
  f.read = [](Reader& r, void* rec) -> DecodedVoid {
    static_cast<R*>(rec)->*Member = NIMBOLUX_TRY(Codec::read(r));
    return {};
  };
  f.read_held = [](const Held& h, void* rec) -> DecodedVoid {
    static_cast<R*>(rec)->*Member = NIMBOLUX_TRY(Codec::read_held(h));
    return {};
  };
  f.from_bin_byte = [](std::uint8_t b, void* rec) -> DecodedVoid {
    static_cast<R*>(rec)->*Member = NIMBOLUX_TRY(Codec::from_bin_byte(b));
    return {};
  };
  f.write = [](BufferWriter& w, const void* rec) { Codec::write(w, static_cast<const R*>(rec)->*Member); };
  f.count = [](CountingWriter& w, const void* rec) { Codec::write(w, static_cast<const R*>(rec)->*Member); };
  return f;
}
}  // namespace detail

// A required field.
template <auto Member, FieldCodec Codec>
constexpr FieldOps field(std::string_view name) {
  return detail::make_field<Member, Codec>(name, Presence::required);
}

// A std::optional member: nil when absent; a missing key or nil reads as absent.
template <auto Member, FieldCodec Inner>
constexpr FieldOps optional_field(std::string_view name) {
  using R = typename detail::member_of<decltype(Member)>::record;
  FieldOps f = detail::make_field<Member, Optional<Inner>>(name, Presence::optional);
  f.set_default = [](void* rec) { (static_cast<R*>(rec)->*Member).reset(); };
  return f;
}

// A std::optional member left out of the map when absent; its array element
// may be missing at the end of the array form.
template <auto Member, FieldCodec Inner>
constexpr FieldOps omitted_optional_field(std::string_view name) {
  using R = typename detail::member_of<decltype(Member)>::record;
  FieldOps f = detail::make_field<Member, Optional<Inner>>(name, Presence::defaulted);
  f.set_default = [](void* rec) { (static_cast<R*>(rec)->*Member).reset(); };
  f.omitted = [](const void* rec) { return !(static_cast<const R*>(rec)->*Member).has_value(); };
  return f;
}

// A field that takes Default() when its key is missing or the array form
// ends before it; always written.
template <auto Member, FieldCodec Codec, auto Default>
constexpr FieldOps defaulted_field(std::string_view name) {
  using R = typename detail::member_of<decltype(Member)>::record;
  FieldOps f = detail::make_field<Member, Codec>(name, Presence::defaulted);
  f.set_default = [](void* rec) { static_cast<R*>(rec)->*Member = Default(); };
  return f;
}

// ---- The engine -----------------------------------------------------------------------

// Direct path: map (keys by name as str or bin, or by unsigned index of any
// width), array (fields in order) or bin (its bytes as the array's elements).
DecodedVoid read_record_into(Reader& r, const RecordOps& d, void* out);
// The same after the caller has read the head (e.g. a union that looked at it).
DecodedVoid read_record_after_head(Reader& r, const Head& h, const RecordOps& d, void* out);
// Held path: a held map (integer keys only of width 8 or 64) or sequence.
DecodedVoid read_record_into(const Held& h, const RecordOps& d, void* out);

template <class T>
Decoded<T> read_record(Reader& r, const RecordDesc<T>& d) {
  T v{};
  NIMBOLUX_CHECK(read_record_into(r, d.ops, &v));
  return v;
}
template <class T>
Decoded<T> read_record(const Held& h, const RecordDesc<T>& d) {
  T v{};
  NIMBOLUX_CHECK(read_record_into(h, d.ops, &v));
  return v;
}
// Reads a whole input as one record; bytes after it are ignored.
template <class T>
Decoded<T> decode_record(Bytes bytes, const RecordDesc<T>& d, std::uint32_t depth_budget = kDepthBudget) {
  Reader r(bytes, depth_budget);
  return read_record(r, d);
}

// Writes the record's fields (keys only in map form) after its header.
template <class S>
void write_record_ops(Writer<S>& w, const RecordOps& d, const void* v) {
  std::size_t n = 0;
  for (const auto& f : d.fields) n += (f.omitted && f.omitted(v)) ? 0 : 1;
  w.record_header(n);
  for (const auto& f : d.fields) {
    if (f.omitted && f.omitted(v)) continue;
    w.key(f.name);
    if constexpr (std::is_same_v<S, CountingSink>) f.count(w, v);
    else f.write(w, v);
  }
}
template <class S, class T>
void write_record(Writer<S>& w, const RecordDesc<T>& d, const T& v) {
  write_record_ops(w, d.ops, &v);
}

// A record as a field codec of another record or list.
template <const auto& Desc>
struct Record {
  using value_type = typename std::remove_cvref_t<decltype(Desc)>::value_type;
  static Decoded<value_type> read(Reader& r) { return read_record(r, Desc); }
  static Decoded<value_type> read_held(const Held& h) { return read_record(h, Desc); }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) {
    return fail(refuse_bin_byte(b, Desc.ops.expecting));
  }
  template <class S> static void write(Writer<S>& w, const value_type& v) { write_record(w, Desc, v); }
};

}  // namespace nimbolux::protocol
