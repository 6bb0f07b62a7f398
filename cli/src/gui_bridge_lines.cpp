// The relay-state and shared-shell line codecs. Writing goes through
// nlohmann's ordered_json for the fixed key order and its string escaping;
// reading goes through the bridge's own JSON reader, which keeps duplicates
// and positions so that repeated keys are refused with exact texts.
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "gui_bridge_json.hpp"
#include "gui_bridge_text.hpp"
#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/crypto/crypto.hpp"

namespace nimbolux::cli::gui_bridge {
namespace {

using json::Member;
using json::ReadError;
using json::Value;
using Kind = json::Value::Kind;

// Errors inside the readers carry a byte offset; decode_line is where they become plain text with
// a line and column.
template <class T>
using R = Result<T, ReadError>;

// ---------------------------------------------------------------------------
// Canonical padded standard Base64.

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Four characters for each started group of three bytes, which is what the reserve computes: 4
// bytes give (4 + 2) / 3 * 4 = 8.
std::string base64_encode(const Bytes& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t k = 0;
  for (; k + 3 <= in.size(); k += 3) {
    const std::uint32_t n = (in[k] << 16) | (in[k + 1] << 8) | in[k + 2];
    // Takes six bits at a time from the top of the 24: bytes 4D 61 6E give indexes 19, 22, 5 and
    // 46, hence `TWFu`.
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  const std::size_t rest = in.size() - k;
  if (rest > 0) {
    // Missing bytes count as zero bits. The single byte 4D gives indexes 19 and 16 and two pads,
    // `TQ==`. The decoder insists on those zero bits.
    std::uint32_t n = in[k] << 16;
    if (rest == 2) n |= in[k + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Base64 errors are plain strings without a place in the line; read_bytes adds that.
Unexpected<std::string> base64_error(std::string text) { return {std::move(text)}; }

// Must stay the exact inverse of kAlphabet; -1 marks a character outside it.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Accepts exactly what base64_encode writes; anything else is an error
// naming the offending symbol and its offset, the length or the padding.
Result<Bytes, std::string> base64_decode(std::string_view in) {
  // Only trailing `=` signs count as padding. One in the middle stays in the data and fails the
  // symbol check below.
  std::size_t data = in.size();
  while (data > 0 && in[data - 1] == '=') --data;
  const std::size_t padding = in.size() - data;
  for (std::size_t k = 0; k < data; ++k) {
    if (base64_value(in[k]) < 0) {
      return base64_error("Invalid symbol " + std::to_string(static_cast<unsigned char>(in[k])) +
                  ", offset " + std::to_string(k) + ".");
    }
  }
  // A lone last character holds six bits, too few for a byte.
  if (data % 4 == 1) return base64_error("Invalid input length.");
  // A remainder of 2 needs two pads, 3 needs one and 0 needs none; both missing and surplus
  // padding are refused.
  const std::size_t needed = (4 - data % 4) % 4;
  if (padding != needed) return base64_error("Invalid padding");
  Bytes out;
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < data; ++k) {
    // Older bits run off the top of acc. That does no harm, since no more than its low 12 bits are
    // still used.
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(in[k]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Unused bits must be zero, or several texts would decode to the same bytes. `TR==` yields byte
  // 4D with 1 left over and is refused, naming symbol 82 at offset 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return base64_error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(in[data - 1])) +
                ", offset " + std::to_string(data - 1) + ".");
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading helpers.

ReadError missing(std::string_view field, const Value& object) {
  // A field is known to be missing only once the object is complete, so the error points at the
  // object's end.
  return {"missing field `" + std::string(field) + "`", object.end};
}

// Points behind the repeated key, not the first one.
ReadError duplicate(const Member& m) { return {"duplicate field `" + m.key + "`", m.key_end}; }

// The offset is passed in because the name may come from a string value or from an object key.
ReadError unknown_variant(const std::string& given, std::string_view expected, std::size_t at) {
  return {"unknown variant `" + given + "`, expected " + std::string(expected), at};
}

R<std::string> read_string(const Value& v) {
  if (v.kind != Kind::String) return fail(json::invalid_type(v, "a string"));
  return v.str;
}

// Null reads as no value, the same result as when the key is left out of an object.
R<std::optional<std::string>> read_opt_string(const Value& v) {
  if (v.kind == Kind::Null) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s.ok()) return fail(std::move(s).error());
  return std::optional<std::string>(std::move(s).value());
}

R<std::optional<bool>> read_opt_bool(const Value& v) {
  if (v.kind == Kind::Null) return std::optional<bool>();
  if (v.kind != Kind::Bool) return fail(json::invalid_type(v, "a boolean"));
  return std::optional<bool>(v.boolean);
}

// An integer in [lo, hi]; fractions, exponents and other types are refused.
R<std::int64_t> read_integer(const Value& v, std::int64_t lo, std::uint64_t hi, std::string_view name) {
  // The lower bound is not tested in this branch, so callers must pass lo <= 0. Likewise hi must
  // fit in 64 signed bits, or the cast below would change the number.
  if (v.kind == Kind::Unsigned) {
    if (v.u > hi) {
      return fail(ReadError{"invalid value: integer `" + std::to_string(v.u) + "`, expected " +
                                std::string(name), v.end});
    }
    return static_cast<std::int64_t>(v.u);
  }
  if (v.kind == Kind::Signed) {
    // With lo == 0 the whole Signed kind is refused, which covers `-0` even though its value would
    // be in range.
    if (v.i < lo || lo == 0) {
      return fail(ReadError{"invalid value: " + json::describe(v) + ", expected " + std::string(name),
                            v.end});
    }
    return v.i;
  }
  return fail(json::invalid_type(v, name));
}

// Handled apart from read_integer, whose signed result cannot hold the upper half of the range.
R<std::uint64_t> read_u64(const Value& v) {
  if (v.kind == Kind::Unsigned) return v.u;
  // With both bounds at 0, a Signed value is out of range and other kinds are type errors, so this
  // call cannot succeed here.
  auto r = read_integer(v, 0, 0, "u64");  // only reached for errors
  return fail(std::move(r).error());
}

R<std::uint16_t> read_u16(const Value& v) {
  auto r = read_integer(v, 0, 65535, "u16");
  if (!r.ok()) return fail(std::move(r).error());
  return static_cast<std::uint16_t>(*r);
}

R<std::optional<std::int32_t>> read_opt_i32(const Value& v) {
  if (v.kind == Kind::Null) return std::optional<std::int32_t>();
  auto r = read_integer(v, std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max(), "i32");
  if (!r.ok()) return fail(std::move(r).error());
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*r));
}

// A Base64 error has an offset within the decoded string; the ReadError adds the place in the
// line, at the end of the value.
R<Bytes> read_bytes(const Value& v) {
  auto s = read_string(v);
  if (!s.ok()) return fail(std::move(s).error());
  auto b = base64_decode(*s);
  if (!b.ok()) return fail(ReadError{std::move(b).error(), v.end});
  return std::move(b).value();
}

// Field names in declaration order. The index of a name is also its position in the array form and
// the number handed to the field callbacks.
template <std::size_t N>
using Names = std::array<std::string_view, N>;

// Reads the record's own keys of an object in input order, refusing a
// repeated one; other keys are skipped. Returns which fields were seen.
template <std::size_t N, class F>
R<std::array<bool, N>> read_members(const Value& object, const Names<N>& names, F&& on_field,
                                    std::string_view skip = {}) {
  std::array<bool, N> seen{};
  for (const Member& m : object.members) {
    // The tag has already been read by read_tagged, so it is passed over here.
    if (!skip.empty() && m.key == skip) continue;
    for (std::size_t k = 0; k < N; ++k) {
      if (m.key != names[k]) continue;
      // Tested before the value is read, so a repeated key is reported as such even when its
      // second value is also of the wrong type.
      if (seen[k]) return fail(duplicate(m));
      seen[k] = true;
      R<void> r = on_field(k, m.value);
      if (!r.ok()) return fail(std::move(r).error());
      break;
    }
  }
  return seen;
}

// The array form: every position present, in declaration order.
template <class F>
R<void> read_positions(const Value& array, std::size_t first, std::size_t count,
                       std::string_view expected, F&& on_field) {
  // `first` must not exceed the array's size, or this subtraction wraps. Callers pass 0, or 1
  // after checking that the array is not empty.
  const std::size_t given = array.items.size() - first;
  // Elements are read before the length is judged, so a bad element is reported ahead of a wrong
  // count.
  for (std::size_t k = 0; k < count && k < given; ++k) {
    R<void> r = on_field(k, array.items[first + k]);
    if (!r.ok()) return fail(std::move(r).error());
  }
  if (given < count) {
    return fail(ReadError{"invalid length " + std::to_string(given) + ", expected " +
                              std::string(expected), array.end});
  }
  // Points at the start of the first surplus element.
  if (given > count) return fail(ReadError{"trailing characters", array.items[first + count].begin});
  return {};
}

// Only the first `required` names are checked, so optional fields must come after the required
// ones in the name list.
template <std::size_t N>
R<void> require(const std::array<bool, N>& seen, const Names<N>& names, std::size_t required,
                const Value& object) {
  for (std::size_t k = 0; k < required; ++k)
    if (!seen[k]) return fail(missing(names[k], object));
  return {};
}

// Runs the whole decode: UTF-8 check, trailing white space, one JSON value,
// then the record reader; errors get the reader's position.
template <class T, class F>
Result<T> decode_line(std::string_view line, F&& read_root) {
  // Comes first because the JSON parser takes valid UTF-8 for granted.
  if (!text::valid_utf8(line)) return fail(std::string("line is not valid UTF-8"));
  // Removes the line ending as well. Only the end is cut, so offsets in body match those in line.
  const std::string_view body = text::trim_end_unicode_space(line);
  auto tree = json::parse(body);
  if (!tree.ok()) return fail(json::with_position(body, tree.error()));
  R<T> out = read_root(*tree);
  if (!out.ok()) return fail(json::with_position(body, out.error()));
  return std::move(out).value();
}

// Writes one compact line. Line breaks inside strings are escaped by dump, so the final newline is
// the only one and can mark the end of the record. Invalid UTF-8 makes the strict handler throw,
// which becomes an error here.
template <class Json>
Result<std::string> dump_line(const Json& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Relay-state records.

constexpr Names<4> kStateNames = {"wait", "syncing", "paired", "error"};
// Written out by hand, so it has to be kept in step with kStateNames.
constexpr std::string_view kStateExpected = "one of `wait`, `syncing`, `paired`, `error`";

// The index found is cast straight to the enum, and relay_state_name goes the other way. The name
// list must therefore keep the order of GuiRelayState.
R<GuiRelayState> state_by_name(const std::string& name, std::size_t at) {
  for (std::size_t k = 0; k < kStateNames.size(); ++k)
    if (name == kStateNames[k]) return static_cast<GuiRelayState>(k);
  return fail(unknown_variant(name, kStateExpected, at));
}

// Takes a state as a plain string or as an object with one key whose value is null; `"paired"` and
// `{"paired": null}` mean the same.
R<GuiRelayState> read_state(const Value& v) {
  if (v.kind == Kind::String) return state_by_name(v.str, v.end);
  if (v.kind == Kind::Object) {
    // {"paired": null}: the tagged form of a unit variant.
    if (v.members.size() != 1) {
      return fail(ReadError{"invalid length " + std::to_string(v.members.size()) +
                                ", expected map with a single key", v.end});
    }
    const Member& m = v.members.front();
    // The name is checked before the value, so an unknown state is reported even when its value is
    // not null.
    auto state = state_by_name(m.key, m.key_end);
    if (!state.ok()) return state;
    if (m.value.kind != Kind::Null) return fail(json::invalid_type(m.value, "unit variant"));
    return state;
  }
  return fail(json::invalid_type(v, "enum GuiRelayState"));
}

// The first two are required in the object form, the rest are optional; read_snapshot relies on
// this order through its case numbers.
constexpr Names<5> kSnapshotFields = {"revision", "state", "code", "retryable", "message"};

R<GuiRelayStateSnapshot> read_snapshot(const Value& v) {
  GuiRelayStateSnapshot out;
  // One callback serves both forms: read_members calls it with the index of the matching name,
  // read_positions with the array index.
  auto field = [&](std::size_t k, const Value& fv) -> R<void> {
    switch (k) {
      case 0: {
        auto r = read_u64(fv);
        if (!r.ok()) return fail(std::move(r).error());
        out.revision = *r;
        return {};
      }
      case 1: {
        auto r = read_state(fv);
        if (!r.ok()) return fail(std::move(r).error());
        out.state = *r;
        return {};
      }
      case 2:
      // Code and message are both optional strings and share this branch; k picks the target.
      case 4: {
        auto r = read_opt_string(fv);
        if (!r.ok()) return fail(std::move(r).error());
        (k == 2 ? out.code : out.message) = std::move(r).value();
        return {};
      }
      // Only index 3, retryable, is left for this branch.
      default: {
        auto r = read_opt_bool(fv);
        if (!r.ok()) return fail(std::move(r).error());
        out.retryable = *r;
        return {};
      }
    }
  };
  if (v.kind == Kind::Object) {
    auto seen = read_members(v, kSnapshotFields, field);
    if (!seen.ok()) return fail(std::move(seen).error());
    // Optional fields that were left out keep the empty value they started with.
    auto req = require(*seen, kSnapshotFields, 2, v);
    if (!req.ok()) return fail(std::move(req).error());
    return out;
  }
  if (v.kind == Kind::Array) {
    // The array form needs all five positions, so an absent code, flag or message has to be
    // written as null.
    auto r = read_positions(v, 0, 5, "struct GuiRelayStateSnapshot with 5 elements", field);
    if (!r.ok()) return fail(std::move(r).error());
    return out;
  }
  return fail(json::invalid_type(v, "struct GuiRelayStateSnapshot"));
}

constexpr Names<2> kRelayEnvelopeFields = {"token", "snapshot"};

// Reads a token with its snapshot. Errors inside the snapshot pass through unchanged, since their
// offsets already count from the start of the whole line.
R<GuiRelayStateEnvelope> read_relay_envelope(const Value& v) {
  GuiRelayStateEnvelope out;
  auto field = [&](std::size_t k, const Value& fv) -> R<void> {
    if (k == 0) {
      auto r = read_string(fv);
      if (!r.ok()) return fail(std::move(r).error());
      out.token = std::move(r).value();
    } else {
      auto r = read_snapshot(fv);
      if (!r.ok()) return fail(std::move(r).error());
      out.snapshot = std::move(r).value();
    }
    return {};
  };
  if (v.kind == Kind::Object) {
    auto seen = read_members(v, kRelayEnvelopeFields, field);
    if (!seen.ok()) return fail(std::move(seen).error());
    // Both fields are required, unlike in the snapshot.
    auto req = require(*seen, kRelayEnvelopeFields, 2, v);
    if (!req.ok()) return fail(std::move(req).error());
    return out;
  }
  if (v.kind == Kind::Array) {
    auto r = read_positions(v, 0, 2, "struct GuiRelayStateEnvelope with 2 elements", field);
    if (!r.ok()) return fail(std::move(r).error());
    return out;
  }
  return fail(json::invalid_type(v, "struct GuiRelayStateEnvelope"));
}

// ---------------------------------------------------------------------------
// Shared-shell records.

// One variant of an internally tagged union: its kind name, its fields, how
// many of them are required and its text in length errors.
struct VariantInfo {
  std::string_view kind;
  std::size_t fields;
  std::string_view length_text;
};

// The order is relied on in three places: the rows of kCommandFields, the switch in read_command
// and the variant index used by command_payload. Reordering one without the others would swap
// commands. The length text is needed only for kinds with fields.
constexpr std::array<VariantInfo, 5> kCommandVariants = {{
    {"attach", 0, ""},
    {"detach", 0, ""},
    {"input", 1, "struct variant GuiWorkspaceTerminalCommand::Input with 1 element"},
    {"resize", 2, "struct variant GuiWorkspaceTerminalCommand::Resize with 2 elements"},
    {"close", 0, ""},
}};
// Tied in the same way to kEventFields, read_event and event_payload.
constexpr std::array<VariantInfo, 5> kEventVariants = {{
    {"ready", 0, ""},
    {"started", 1, "struct variant GuiWorkspaceTerminalEvent::Started with 1 element"},
    {"output", 2, "struct variant GuiWorkspaceTerminalEvent::Output with 2 elements"},
    {"exit", 2, "struct variant GuiWorkspaceTerminalEvent::Exit with 2 elements"},
    {"heartbeat", 0, ""},
}};

// Built from the table, so the message follows it: one of `attach`, `detach` and so on.
std::string expected_kinds(const std::array<VariantInfo, 5>& variants) {
  std::string out = "one of ";
  for (std::size_t k = 0; k < variants.size(); ++k) {
    if (k) out += ", ";
    out += '`';
    out += variants[k].kind;
    out += '`';
  }
  return out;
}

// The index returned is a position in `variants`, which the callers use for field names and for
// building the result.
R<std::size_t> variant_index(const Value& v, const std::array<VariantInfo, 5>& variants) {
  if (v.kind != Kind::String) return fail(json::invalid_type(v, "variant identifier"));
  for (std::size_t k = 0; k < variants.size(); ++k)
    if (v.str == variants[k].kind) return k;
  return fail(unknown_variant(v.str, expected_kinds(variants), v.end));
}

// Reads an internally tagged payload ("kind" plus fields, or [kind, fields...])
// and hands the fields to `field(variant, position, value)`.
template <std::size_t N, class F>
R<std::size_t> read_tagged(const Value& v, const std::array<VariantInfo, 5>& variants,
                           const std::array<Names<N>, 5>& field_names, std::string_view type_text,
                           F&& field) {
  if (v.kind == Kind::Object) {
    const Member* tag = nullptr;
    // A separate pass finds the tag first, because `kind` may come after the fields whose meaning
    // it decides.
    for (const Member& m : v.members) {
      if (m.key != "kind") continue;
      if (tag != nullptr) return fail(duplicate(m));
      tag = &m;
    }
    if (tag == nullptr) return fail(missing("kind", v));
    auto index = variant_index(tag->value, variants);
    if (!index.ok()) return index;
    const VariantInfo& info = variants[*index];
    // For kinds without fields the other members are not looked at; whatever they hold is ignored.
    if (info.fields == 0) return index;
    const Names<N>& names = field_names[*index];
    auto seen = read_members(
        v, names, [&](std::size_t k, const Value& fv) { return field(*index, k, fv); }, "kind");
    if (!seen.ok()) return fail(std::move(seen).error());
    // The exit code is the only optional field and always comes last.
    const std::size_t required = info.kind == "exit" ? 1 : info.fields;
    for (std::size_t k = 0; k < required; ++k)
      if (!(*seen)[k]) return fail(missing(names[k], v));
    return index;
  }
  if (v.kind == Kind::Array) {
    // Without a first element there is no tag to read, and front() below needs one.
    if (v.items.empty()) {
      return fail(ReadError{"invalid length 0, expected " + std::string(type_text), v.end});
    }
    auto index = variant_index(v.items.front(), variants);
    if (!index.ok()) return index;
    const VariantInfo& info = variants[*index];
    if (info.fields == 0) return index;
    // Starts at 1 to pass over the tag, so lengths in errors count fields only: `["resize", 80]`
    // is reported as length 1.
    auto r = read_positions(v, 1, info.fields, info.length_text,
                            [&](std::size_t k, const Value& fv) { return field(*index, k, fv); });
    if (!r.ok()) return fail(std::move(r).error());
    return index;
  }
  return fail(json::invalid_type(v, type_text));
}

// One row for each entry of kCommandVariants, in the same order. Empty strings fill slots beyond
// the number of fields a kind has.
constexpr std::array<Names<2>, 5> kCommandFields = {{
    {"", ""}, {"", ""}, {"bytes", ""}, {"cols", "rows"}, {"", ""},
}};
constexpr std::array<Names<2>, 5> kEventFields = {{
    {"", ""}, {"shell_id", ""}, {"shell_id", "bytes"}, {"shell_id", "code"}, {"", ""},
}};

R<GuiWorkspaceTerminalCommand> read_command(const Value& v) {
  Bytes bytes;
  std::uint16_t size[2] = {0, 0};
  // Values are gathered in the locals above and put together once the kind is known. Variant 2 is
  // input; resize is the only other one with fields, so the rest are 16-bit numbers with k = 0 for
  // columns and 1 for rows.
  auto field = [&](std::size_t variant, std::size_t k, const Value& fv) -> R<void> {
    if (variant == 2) {
      auto r = read_bytes(fv);
      if (!r.ok()) return fail(std::move(r).error());
      bytes = std::move(r).value();
    } else {
      auto r = read_u16(fv);
      if (!r.ok()) return fail(std::move(r).error());
      size[k] = *r;
    }
    return {};
  };
  auto index = read_tagged(v, kCommandVariants, kCommandFields,
                           "internally tagged enum GuiWorkspaceTerminalCommand", field);
  if (!index.ok()) return fail(std::move(index).error());
  using C = GuiWorkspaceTerminalCommand;
  // The numbers are positions in kCommandVariants; default stands for the last one, close.
  switch (*index) {
    case 0: return C{C::Attach{}};
    case 1: return C{C::Detach{}};
    case 2: return C{C::Input{std::move(bytes)}};
    case 3: return C{C::Resize{size[0], size[1]}};
    default: return C{C::Close{}};
  }
}

R<GuiWorkspaceTerminalEvent> read_event(const Value& v) {
  std::string shell_id;
  Bytes bytes;
  std::optional<std::int32_t> code;
  auto field = [&](std::size_t variant, std::size_t k, const Value& fv) -> R<void> {
    // The shell id is the first field in each event that has any, so position 0 needs no look at
    // the variant. At position 1, output has bytes and exit has a code.
    if (k == 0) {
      auto r = read_string(fv);
      if (!r.ok()) return fail(std::move(r).error());
      shell_id = std::move(r).value();
    } else if (variant == 2) {
      auto r = read_bytes(fv);
      if (!r.ok()) return fail(std::move(r).error());
      bytes = std::move(r).value();
    } else {
      auto r = read_opt_i32(fv);
      if (!r.ok()) return fail(std::move(r).error());
      code = *r;
    }
    return {};
  };
  auto index = read_tagged(v, kEventVariants, kEventFields,
                           "internally tagged enum GuiWorkspaceTerminalEvent", field);
  if (!index.ok()) return fail(std::move(index).error());
  using E = GuiWorkspaceTerminalEvent;
  // Positions in kEventVariants, with heartbeat as the default. A code that was missing or null
  // stays empty in the exit event.
  switch (*index) {
    case 0: return E{E::Ready{}};
    case 1: return E{E::Started{std::move(shell_id)}};
    case 2: return E{E::Output{std::move(shell_id), std::move(bytes)}};
    case 3: return E{E::Exit{std::move(shell_id), code}};
    default: return E{E::Heartbeat{}};
  }
}

constexpr std::string_view kMessageText = "adjacently tagged enum GuiWorkspaceTerminalMessage";

// The two names are the ones encode_gui_workspace_terminal_line writes; the match is
// case-sensitive.
R<bool> read_direction(const Value& v) {  // true for "command"
  if (v.kind != Kind::String) return fail(json::invalid_type(v, "variant identifier"));
  if (v.str == "command") return true;
  if (v.str == "event") return false;
  return fail(unknown_variant(v.str, "`command` or `event`", v.end));
}

// The direction has to be known first, because commands and events have different kinds and a
// payload does not say which set it belongs to.
R<GuiWorkspaceTerminalMessage> read_payload(bool command, const Value& v) {
  if (command) {
    auto c = read_command(v);
    if (!c.ok()) return fail(std::move(c).error());
    return GuiWorkspaceTerminalMessage{std::move(c).value()};
  }
  auto e = read_event(v);
  if (!e.ok()) return fail(std::move(e).error());
  return GuiWorkspaceTerminalMessage{std::move(e).value()};
}

// Accepts direction and payload in either order. A payload that follows its direction is decoded
// at once; one that comes first waits until the loop is done.
R<GuiWorkspaceTerminalMessage> read_message(const Value& v) {
  if (v.kind == Kind::Object) {
    std::optional<bool> command;
    const Value* held = nullptr;  // a payload that came before the direction
    std::optional<GuiWorkspaceTerminalMessage> out;
    bool seen_direction = false;
    bool seen_payload = false;
    for (const Member& m : v.members) {
      if (m.key == "direction") {
        if (seen_direction) return fail(duplicate(m));
        seen_direction = true;
        auto d = read_direction(m.value);
        if (!d.ok()) return fail(std::move(d).error());
        command = *d;
      } else if (m.key == "payload") {
        if (seen_payload) return fail(duplicate(m));
        seen_payload = true;
        if (!command) {
          // Only a pointer is kept. It stays valid because the tree is not changed while it is
          // being read.
          held = &m.value;
          continue;
        }
        auto p = read_payload(*command, m.value);
        if (!p.ok()) return p;
        out = std::move(p).value();
      }
    }
    // Direction is tested first, so an empty object is reported as lacking its direction.
    if (!command) return fail(missing("direction", v));
    if (!seen_payload) return fail(missing("payload", v));
    if (held != nullptr) return read_payload(*command, *held);
    // Filled by now: a payload was seen and was not held, so it was decoded in the loop.
    return std::move(*out);
  }
  if (v.kind == Kind::Array) {
    std::optional<GuiWorkspaceTerminalMessage> out;
    bool command = false;
    // Order is fixed in the array form, so the direction is known when position 1 is read and
    // nothing has to be held.
    auto r = read_positions(v, 0, 2, kMessageText, [&](std::size_t k, const Value& fv) -> R<void> {
      if (k == 0) {
        auto d = read_direction(fv);
        if (!d.ok()) return fail(std::move(d).error());
        command = *d;
        return {};
      }
      auto p = read_payload(command, fv);
      if (!p.ok()) return fail(std::move(p).error());
      out = std::move(p).value();
      return {};
    });
    if (!r.ok()) return fail(std::move(r).error());
    // read_positions succeeds only when both elements were read, so out has a value.
    return std::move(*out);
  }
  return fail(json::invalid_type(v, kMessageText));
}

constexpr Names<2> kShellEnvelopeFields = {"token", "message"};

R<GuiWorkspaceTerminalEnvelope> read_shell_envelope(const Value& v) {
  std::string token;
  // Optional so that no placeholder message is needed before one has been read.
  std::optional<GuiWorkspaceTerminalMessage> message;
  auto field = [&](std::size_t k, const Value& fv) -> R<void> {
    if (k == 0) {
      auto r = read_string(fv);
      if (!r.ok()) return fail(std::move(r).error());
      token = std::move(r).value();
    } else {
      auto r = read_message(fv);
      if (!r.ok()) return fail(std::move(r).error());
      message = std::move(r).value();
    }
    return {};
  };
  if (v.kind == Kind::Object) {
    auto seen = read_members(v, kShellEnvelopeFields, field);
    if (!seen.ok()) return fail(std::move(seen).error());
    auto req = require(*seen, kShellEnvelopeFields, 2, v);
    if (!req.ok()) return fail(std::move(req).error());
  } else if (v.kind == Kind::Array) {
    auto r = read_positions(v, 0, 2, "struct GuiWorkspaceTerminalEnvelope with 2 elements", field);
    if (!r.ok()) return fail(std::move(r).error());
  } else {
    return fail(json::invalid_type(v, "struct GuiWorkspaceTerminalEnvelope"));
  }
  // Both accepted forms insist on token and message, so the dereference has a value behind it.
  return GuiWorkspaceTerminalEnvelope{std::move(token), std::move(*message)};
}

// ---------------------------------------------------------------------------
// Writing.

using Ordered = nlohmann::ordered_json;

// Insertion order is the order on the wire. A resize to 80 by 24 gives
// {"kind":"resize","cols":80,"rows":24}; attach, detach and close carry the kind alone.
Ordered command_payload(const GuiWorkspaceTerminalCommand& c) {
  using C = GuiWorkspaceTerminalCommand;
  Ordered p = Ordered::object();
  // The variant's own index selects the name, so the alternatives of GuiWorkspaceTerminalCommand
  // must be declared in the order of kCommandVariants.
  p["kind"] = kCommandVariants[c.value.index()].kind;
  if (auto* in = std::get_if<C::Input>(&c.value)) {
    p["bytes"] = base64_encode(in->bytes);
  } else if (auto* rs = std::get_if<C::Resize>(&c.value)) {
    p["cols"] = rs->cols;
    p["rows"] = rs->rows;
  }
  return p;
}

Ordered event_payload(const GuiWorkspaceTerminalEvent& e) {
  using E = GuiWorkspaceTerminalEvent;
  Ordered p = Ordered::object();
  // The same rule holds for GuiWorkspaceTerminalEvent and kEventVariants.
  p["kind"] = kEventVariants[e.value.index()].kind;
  if (auto* st = std::get_if<E::Started>(&e.value)) {
    p["shell_id"] = st->shell_id;
  } else if (auto* out = std::get_if<E::Output>(&e.value)) {
    p["shell_id"] = out->shell_id;
    p["bytes"] = base64_encode(out->bytes);
  } else if (auto* ex = std::get_if<E::Exit>(&e.value)) {
    p["shell_id"] = ex->shell_id;
    // An absent code is written as null rather than left out. The relay snapshot does the opposite
    // with its optional fields.
    p["code"] = ex->code ? Ordered(*ex->code) : Ordered(nullptr);
  }
  return p;
}

}  // namespace

// Indexes the name list without a bounds check, so the state must be one of the declared
// enumerators.
std::string_view relay_state_name(GuiRelayState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

// A paired state at revision 1 with no optional parts gives
// {"token":"t","snapshot":{"revision":1,"state":"paired"}} and a newline. Fails when a string is
// not valid UTF-8.
Result<std::string> encode_gui_relay_state_line(std::string_view token,
                                                const GuiRelayStateSnapshot& snapshot) {
  Ordered snap = Ordered::object();
  snap["revision"] = snapshot.revision;
  snap["state"] = relay_state_name(snapshot.state);
  if (snapshot.code) snap["code"] = *snapshot.code;
  if (snapshot.retryable) snap["retryable"] = *snapshot.retryable;
  if (snapshot.message) snap["message"] = *snapshot.message;
  Ordered line = Ordered::object();
  line["token"] = token;
  line["snapshot"] = std::move(snap);
  return dump_line(line);
}

// Checks the form of the line only. The token is returned as read, and comparing it is left to the
// caller.
Result<GuiRelayStateEnvelope> decode_gui_relay_state_line(std::string_view line) {
  return decode_line<GuiRelayStateEnvelope>(line, read_relay_envelope);
}

// The variant held by the message decides the direction, which is written ahead of the payload so
// that a reader can decode the payload as soon as it arrives.
Result<std::string> encode_gui_workspace_terminal_line(std::string_view token,
                                                       const GuiWorkspaceTerminalMessage& message) {
  Ordered msg = Ordered::object();
  if (auto* c = std::get_if<GuiWorkspaceTerminalCommand>(&message.value)) {
    msg["direction"] = "command";
    msg["payload"] = command_payload(*c);
  } else {
    msg["direction"] = "event";
    msg["payload"] = event_payload(std::get<GuiWorkspaceTerminalEvent>(message.value));
  }
  Ordered line = Ordered::object();
  line["token"] = token;
  line["message"] = std::move(msg);
  return dump_line(line);
}

Result<GuiWorkspaceTerminalEnvelope> decode_gui_workspace_terminal_line(std::string_view line) {
  return decode_line<GuiWorkspaceTerminalEnvelope>(line, read_shell_envelope);
}

// ---------------------------------------------------------------------------
// Shared-shell handshake.

namespace {

// Lower case only, matching the digits that handshake_proof writes.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The one string member `name` of a one-line JSON object, or nothing.
std::optional<std::string> sole_string_member(std::string_view line, const char* name) {
  // The newline is required, so a line that was cut short is refused even if its JSON looks
  // complete.
  if (!line.ends_with('\n')) return std::nullopt;
  line.remove_suffix(1);
  // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object test.
  const auto j = nlohmann::json::parse(line, nullptr, false);
  // contains must come before j[name], because reading a missing key of a const object is
  // undefined. Extra members are refused by the size test.
  if (!j.is_object() || j.size() != 1 || !j.contains(name) || !j[name].is_string()) return std::nullopt;
  return j[name].get<std::string>();
}

// HMAC-SHA256 over a fixed first line followed by the challenge, as 64 lower-case hex digits. Both
// ends must use the same first line byte for byte, or no proof will match.
std::string handshake_proof(std::string_view key, std::string_view challenge) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string message = "nimbolux shared shell desktop proof\n";
  message += challenge;
  const auto mac = crypto::hmac_sha256(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : mac) {
    // High half first: byte 0xA7 becomes `a7`.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

// The challenge is pasted in without JSON escaping, so it must not contain quotes, backslashes or
// control characters. decode_shared_shell_challenge accepts only 64 lower-case hex digits, which
// meets this.
std::string encode_shared_shell_challenge(std::string_view challenge) {
  return "{\"challenge\":\"" + std::string(challenge) + "\"}\n";
}

// A malformed line and a challenge of the wrong shape both give nothing, with no reason attached.
std::optional<std::string> decode_shared_shell_challenge(std::string_view line) {
  auto challenge = sole_string_member(line, "challenge");
  if (!challenge || !is_hex64(*challenge)) return std::nullopt;
  return challenge;
}

// Answers a challenge. The proof is plain hex, so it needs no escaping either.
std::string shared_shell_proof_line(std::string_view key, std::string_view challenge) {
  return "{\"proof\":\"" + handshake_proof(key, challenge) + "\"}\n";
}

// Recomputes the proof from the caller's own key and challenge and compares it with the one in the
// line. The challenge must be the one that was sent out, since the line does not repeat it.
bool shared_shell_proof_valid(std::string_view line, std::string_view key, std::string_view challenge) {
  const auto proof = sole_string_member(line, "proof");
  // An empty key is refused outright, before any proof is computed with it.
  return proof && !key.empty() && link_tokens_equal(*proof, handshake_proof(key, challenge));
}

}  // namespace nimbolux::cli::gui_bridge
