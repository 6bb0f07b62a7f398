// Enumerations and tagged unions, table-driven like records.
//
// Plain enumeration (variants without data), an `enum class` whose values
// are 0..N-1 in declaration order:
//
//   enum class CursorStyle { block, bar, underline };
//   inline constexpr std::string_view kCursorStyleNames[] = {"block", "bar", "underline"};
//   inline constexpr EnumDesc<CursorStyle> kCursorStyle{"CursorStyle", kCursorStyleNames};
//   ... field<&CursorState::style, Enum<kCursorStyle>>("style") ...
//
//   Direct path: a bare name (str or bin), an unsigned index, or the one-entry
//   map {name or index: nil}. Held path: held text, or a one-entry held map
//   whose key is text, bytes or an index of width 8 or 64 and whose value is
//   unit or an empty map.
//
// Unions (variants that carry data). T is the C++ type of the whole union,
// typically a std::variant; each variant row says how its body is read and
// how it becomes a T:
//
//   using TerminalColor = std::variant<ColorDefault, ColorIndexed, ColorRgb>;
//   inline constexpr VariantOps kTerminalColorVariants[] = {
//       unit_variant<TerminalColor, ColorDefault>("default", "Default"),
//       newtype_variant<TerminalColor, IndexedCodec>("indexed", "Indexed"),
//       struct_variant<TerminalColor, kColorRgbBody>("rgb", "Rgb"),  // RecordDesc<ColorRgb>
//   };
//   inline constexpr UnionDesc<TerminalColor> kTerminalColor{
//       "TerminalColor", "enum TerminalColor", kTerminalColorVariants};
//   Decoded<TerminalColor> c = read_externally_tagged(reader, kTerminalColor);
//
// The struct variant's RecordDesc carries its own texts, e.g.
// {"struct variant TerminalColor::Rgb", fields} (RecordForms::map_only for
// variants without an array form).
//
// Three engines share the variant table:
//   read_externally_tagged: {name: body} or a bare name (PlainMsg, PatchOp);
//   read_adjacently_tagged: {tag_key: name, content_key: body} or [name, body]
//     (WorkspaceRequest "op"/"args", WorkspaceResponse "kind"/"value"); a body
//     that comes before its tag is held and read on the held path;
//   read_internally_tagged: the tag key among the body's own fields
//     (GitDiffTarget, FilePreview), or first in the array form; the body is
//     always read on the held path. An empty array lacks the tag ("missing
//     field"), and a bin is refused rather than read as an array of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nimbolux/protocol/record.hpp"

namespace nimbolux::protocol {

// ---- Variant identifiers ------------------------------------------------------------

// The index of the name in names, or "unknown variant `{}`, expected {}".
// Bytes that are not UTF-8 are shown with U+FFFD.
Decoded<std::size_t> match_variant_name(Bytes name, std::span<const std::string_view> names);
// The index when below count, else "invalid value: integer `{}`, expected
// variant index 0 <= i < {count}".
Decoded<std::size_t> check_variant_index(std::uint64_t index, std::size_t count);

// Direct path: str or bin name, unsigned index of any width; everything else
// "invalid type: {}, expected variant identifier" (a str that is not UTF-8:
// the UTF-8 error).
Decoded<std::size_t> read_variant_identifier(Reader& r, std::span<const std::string_view> names);
// Direct path, also the wrapped form {identifier: nil}: a map of another size
// is "array had incorrect length, expected {size}", a value other than nil
// "wrong msgpack marker {}".
Decoded<std::size_t> read_variant_tag(Reader& r, std::span<const std::string_view> names);
// Held path: held text or bytes, or an unsigned index held with width 8 or 64.
Decoded<std::size_t> held_variant_identifier(const Held& h, std::span<const std::string_view> names);

// The lenient reading of one already-held element of a list that drops what
// it does not know (capability lists, relay error codes): a held text equal
// to a name, or a one-entry map whose value is unit (nil only) and whose key
// is a name as text or bytes, or an index below names.size() held with width
// 8 or 64. Anything else is nullopt.
std::optional<std::size_t> lenient_unit_variant(const Held& h, std::span<const std::string_view> names);

// ---- Plain enumerations ----------------------------------------------------------------

struct EnumOps {
  std::string_view name;                        // "CursorStyle"
  std::span<const std::string_view> wire_names;  // in declaration order
  std::string expecting() const { return "enum " + std::string(name); }
};

template <class E>
struct EnumDesc {
  using value_type = E;
  EnumOps ops;
  template <std::size_t N>
  constexpr EnumDesc(std::string_view name, const std::string_view (&names)[N]) : ops{name, names} {}
  std::string_view wire_name(E v) const { return ops.wire_names[static_cast<std::size_t>(v)]; }
};

Decoded<std::size_t> read_enum_index(Reader& r, const EnumOps& d);
Decoded<std::size_t> read_held_enum_index(const Held& h, const EnumOps& d);

template <const auto& Desc>
struct Enum {
  using value_type = typename std::remove_cvref_t<decltype(Desc)>::value_type;
  static Decoded<value_type> read(Reader& r) {
    return static_cast<value_type>(NIMBOLUX_TRY(read_enum_index(r, Desc.ops)));
  }
  static Decoded<value_type> read_held(const Held& h) {
    return static_cast<value_type>(NIMBOLUX_TRY(read_held_enum_index(h, Desc.ops)));
  }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, Desc.ops.expecting())); }
  template <class S> static void write(Writer<S>& w, const value_type& v) {
    serialize_unit_variant(w, Desc.wire_name(v));
  }
};

// ---- Unions ------------------------------------------------------------------------------

enum class VariantShape : std::uint8_t { unit, newtype, record };

struct VariantOps {
  std::string_view wire_name;  // "put_cells"
  std::string_view name;       // "PutCells", for "unit variant E::V" texts
  VariantShape shape = VariantShape::unit;
  void (*set_unit)(void* out) = nullptr;
  DecodedVoid (*read)(Reader&, void* out) = nullptr;  // body, direct path
  DecodedVoid (*read_held)(const Held&, void* out) = nullptr;
  DecodedVoid (*from_bin_byte)(std::uint8_t, void* out) = nullptr;
};

struct UnionOps {
  std::string_view name;       // "PatchOp"
  std::string_view expecting;  // "enum PatchOp", "adjacently tagged enum WorkspaceRequest", ...
  std::span<const VariantOps> variants;
  std::string_view tag_key;      // adjacently and internally tagged: "op", "kind"
  std::string_view content_key;  // adjacently tagged: "args", "value"
  // Internally tagged: tag readers when the union's own rules differ from
  // read_variant_identifier / held_variant_identifier (null: those).
  Decoded<std::size_t> (*read_tag)(Reader&) = nullptr;
  Decoded<std::size_t> (*read_tag_held)(const Held&) = nullptr;
};

template <class T>
struct UnionDesc {
  using value_type = T;
  UnionOps ops;
  template <std::size_t N>
  constexpr UnionDesc(std::string_view name, std::string_view expecting, const VariantOps (&variants)[N],
                      std::string_view tag_key = {}, std::string_view content_key = {})
      : ops{name, expecting, variants, tag_key, content_key} {}
  constexpr UnionDesc(UnionOps o) : ops(o) {}
};

// A variant without data; the union value becomes Alt{}.
template <class T, class Alt>
constexpr VariantOps unit_variant(std::string_view wire_name, std::string_view name) {
  VariantOps v{wire_name, name, VariantShape::unit};
  v.set_unit = [](void* out) { *static_cast<T*>(out) = Alt{}; };
  return v;
}

namespace detail {
template <class T, class Body>
constexpr VariantOps body_variant(std::string_view wire_name, std::string_view name, VariantShape shape) {
  VariantOps v{wire_name, name, shape};
  v.read = [](Reader& r, void* out) -> DecodedVoid {
    *static_cast<T*>(out) = NIMBOLUX_TRY(Body::read(r));
    return {};
  };
  v.read_held = [](const Held& h, void* out) -> DecodedVoid {
    *static_cast<T*>(out) = NIMBOLUX_TRY(Body::read_held(h));
    return {};
  };
  v.from_bin_byte = [](std::uint8_t b, void* out) -> DecodedVoid {
    *static_cast<T*>(out) = NIMBOLUX_TRY(Body::from_bin_byte(b));
    return {};
  };
  return v;
}
}  // namespace detail

// A variant carrying one value read by Body; the union value becomes that value.
template <class T, FieldCodec Body>
constexpr VariantOps newtype_variant(std::string_view wire_name, std::string_view name) {
  return detail::body_variant<T, Body>(wire_name, name, VariantShape::newtype);
}
// A variant carrying a record described by Desc (a RecordDesc).
template <class T, const auto& Desc>
constexpr VariantOps struct_variant(std::string_view wire_name, std::string_view name) {
  return detail::body_variant<T, Record<Desc>>(wire_name, name, VariantShape::record);
}

// Whether the one-entry wrapper map of an externally tagged value takes a
// nesting level. The inner message's own wrapper does not; every other does.
enum class WrapperDepth : std::uint8_t { counted, uncounted };

DecodedVoid read_externally_tagged_into(Reader& r, const UnionOps& d, void* out,
                                        WrapperDepth wrapper = WrapperDepth::counted);
DecodedVoid read_externally_tagged_into(const Held& h, const UnionOps& d, void* out);
DecodedVoid read_adjacently_tagged_into(Reader& r, const UnionOps& d, void* out);
DecodedVoid read_internally_tagged_into(Reader& r, const UnionOps& d, void* out);
DecodedVoid read_internally_tagged_into(const Held& h, const UnionOps& d, void* out);

// The body of a unit variant of an internally tagged union (the fields left
// after the tag): a map of any entries or an empty sequence.
DecodedVoid held_unit_variant_body(const Held& rest, const UnionOps& d, const VariantOps& v);

template <class T>
Decoded<T> read_externally_tagged(Reader& r, const UnionDesc<T>& d, WrapperDepth wrapper = WrapperDepth::counted) {
  T v{};
  NIMBOLUX_CHECK(read_externally_tagged_into(r, d.ops, &v, wrapper));
  return v;
}
template <class T>
Decoded<T> read_externally_tagged(const Held& h, const UnionDesc<T>& d) {
  T v{};
  NIMBOLUX_CHECK(read_externally_tagged_into(h, d.ops, &v));
  return v;
}
template <class T>
Decoded<T> read_adjacently_tagged(Reader& r, const UnionDesc<T>& d) {
  T v{};
  NIMBOLUX_CHECK(read_adjacently_tagged_into(r, d.ops, &v));
  return v;
}
template <class T>
Decoded<T> read_internally_tagged(Reader& r, const UnionDesc<T>& d) {
  T v{};
  NIMBOLUX_CHECK(read_internally_tagged_into(r, d.ops, &v));
  return v;
}
template <class T>
Decoded<T> read_internally_tagged(const Held& h, const UnionDesc<T>& d) {
  T v{};
  NIMBOLUX_CHECK(read_internally_tagged_into(h, d.ops, &v));
  return v;
}

// An externally tagged union as a field codec. Writing is the union's own,
// given as a callable object Write(w, value) that takes both writers, e.g.
//   inline constexpr auto write_color = [](auto& w, const TerminalColor& c) {...};
//   ... List<Union<kTerminalColor, write_color>> ...
template <const auto& Desc, const auto& Write>
struct Union {
  using value_type = typename std::remove_cvref_t<decltype(Desc)>::value_type;
  static Decoded<value_type> read(Reader& r) { return read_externally_tagged(r, Desc); }
  static Decoded<value_type> read_held(const Held& h) { return read_externally_tagged(h, Desc); }
  static Decoded<value_type> from_bin_byte(std::uint8_t b) { return fail(refuse_bin_byte(b, Desc.ops.expecting)); }
  template <class S> static void write(Writer<S>& w, const value_type& v) { Write(w, v); }
};

}  // namespace nimbolux::protocol
