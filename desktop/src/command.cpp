/*
 * Decodes the payload of a command call into typed arguments and words the errors for values that
 * are missing, of the wrong kind or out of range. A payload is either a JSON value or raw bytes.
 * The typed getters find their key through lookup, check the JSON type without coercing it, and
 * return a converted copy. Failures pass through invalid, which adds the key and the command name,
 * and NIMBOLUX_TRY hands a failed step straight back to the caller.
 */
#include "nimbolux/desktop/command.hpp"

#include <charconv>
#include <cstdio>
#include <limits>

namespace nimbolux::desktop {
namespace {

// A string as the JSON reader quotes it in its messages: double quotes,
// backslash escapes, other control characters as \u{..}.
std::string rust_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Shortest round-trip digits, never an exponent, always a decimal point.
std::string float_text(double v) {
  // Fixed notation of a double needs well over 300 characters at the extremes, so 400 leaves room
  // and to_string is a mere fallback.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, end) : std::to_string(v);
  // to_chars writes 3.0 as "3"; the suffix keeps it distinct from an integer in the message.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Reads an integer that must fit T and tells two failures apart: for a u8, 300 or -1 is an invalid
// value, while 1.0 or "1" is an invalid type. The parser stores non-negative and negative integers
// under different types, hence the two branches.
template <class T>
CommandResult<T> unsigned_in_range(const CommandArgs& args, std::string_view key, const nlohmann::json& v,
                                   std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fail(args.invalid(key, invalid_value_text(v, expected)));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast: for a 64-bit T, -1 would wrap to the maximum and pass
    // the range test.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return fail(args.invalid(key, invalid_value_text(v, expected)));
    return static_cast<T>(n);
  }
  return fail(args.invalid(key, invalid_type_text(v, expected)));
}

}  // namespace

// Text that does not parse is not an error here: it becomes a bytes payload, and a getter that
// later looks for a key reports that.
CommandPayload CommandPayload::from_json_text(std::string_view text) {
  std::optional<RepeatedKey> repeated;
  auto v = parse_noting_repeats<nlohmann::json>(text, repeated);
  if (v.is_discarded()) return bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
  CommandPayload p = json(std::move(v));
  // A parsed object holds one value per key, so the repeat has to travel beside it for record to
  // find.
  p.repeated = std::move(repeated);
  return p;
}

std::string duplicate_field_text(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + rust_quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Covers the remaining nlohmann types, such as binary.
    default: return "byte array";
  }
}

// For a value of the wrong kind, as in "invalid type: integer `5`, expected a string";
// invalid_value_text is for the right kind outside its range.
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value_text(const nlohmann::json& value, std::string_view expected) {
  return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view detail) const {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command_;
  out += "`: ";
  out += detail;
  return out;
}

// Has three outcomes: an error for a bytes payload, a pointer to the value, or a null pointer when
// the key is absent or the payload is not an object. A JSON null that is present gives a real
// pointer, so callers can tell it from a missing key. The pointer leads into payload_ and must not
// outlive it.
CommandResult<const nlohmann::json*> CommandArgs::lookup(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_.value)) {
    return fail(invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  }
  const auto& obj = std::get<nlohmann::json>(payload_.value);
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
  }
  return static_cast<const nlohmann::json*>(nullptr);
}

CommandResult<nlohmann::json> CommandArgs::value(std::string_view key) const {
  const nlohmann::json* v = NIMBOLUX_TRY(lookup(key));
  if (!v) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  return *v;
}

CommandResult<nlohmann::json> CommandArgs::record(std::string_view key) const {
  auto v = NIMBOLUX_TRY(value(key));
  // Refuses a repeat noted inside this record, or of the record's own key at the top level, where
  // under is empty. Repeats elsewhere in the payload do not concern this key. The message names
  // the repeated key, which may be a field of the record.
  if (const auto& r = payload_.repeated; r && (r->under == key || (r->under.empty() && r->key == key)))
    return fail(invalid(key, duplicate_field_text(r->key)));
  return v;
}

CommandResult<std::string> CommandArgs::string(std::string_view key) const {
  const nlohmann::json* v = NIMBOLUX_TRY(lookup(key));
  if (!v) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  // A null value is refused as an invalid type here, whereas optional_string accepts it as no
  // value.
  if (!v->is_string()) return fail(invalid(key, invalid_type_text(*v, "a string")));
  return v->get<std::string>();
}

CommandResult<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  const nlohmann::json* v = NIMBOLUX_TRY(lookup(key));
  // Absent and null both mean no value; an empty string is still a value.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(invalid(key, invalid_type_text(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

CommandResult<bool> CommandArgs::boolean(std::string_view key) const {
  const nlohmann::json* v = NIMBOLUX_TRY(lookup(key));
  if (!v) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  if (!v->is_boolean()) return fail(invalid(key, invalid_type_text(*v, "a boolean")));
  return v->get<bool>();
}

CommandResult<std::uint16_t> CommandArgs::u16(std::string_view key) const {
  const nlohmann::json* v = NIMBOLUX_TRY(lookup(key));
  if (!v) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  // 65535 is accepted and 65536 is refused, never cut down to 0.
  return unsigned_in_range<std::uint16_t>(*this, key, *v, "u16");
}

CommandResult<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  const nlohmann::json* v = NIMBOLUX_TRY(lookup(key));
  if (!v) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  return unsigned_in_range<std::uint32_t>(*this, key, *v, "u32");
}

CommandResult<std::uint64_t> CommandArgs::u64(std::string_view key) const {
  const nlohmann::json* v = NIMBOLUX_TRY(lookup(key));
  if (!v) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  return unsigned_in_range<std::uint64_t>(*this, key, *v, "u64");
}

CommandResult<std::vector<std::string>> CommandArgs::string_list(std::string_view key) const {
  const nlohmann::json* v = NIMBOLUX_TRY(lookup(key));
  if (!v) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  if (!v->is_array()) return fail(invalid(key, invalid_type_text(*v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // The first item that is not a string fails the whole list, so no partial list is returned; an
    // empty array gives an empty list.
    if (!item.is_string()) return fail(invalid(key, invalid_type_text(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

CommandResult<std::vector<std::uint8_t>> CommandArgs::byte_array(std::string_view key) const {
  const nlohmann::json* v = NIMBOLUX_TRY(lookup(key));
  if (!v) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  if (!v->is_array()) return fail(invalid(key, invalid_type_text(*v, "a sequence")));
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  // Items must be integers from 0 to 255; a 256 fails the call with "invalid value: integer `256`,
  // expected u8".
  for (const auto& item : *v) out.push_back(NIMBOLUX_TRY(unsigned_in_range<std::uint8_t>(*this, key, item, "u8")));
  return out;
}

std::string CommandAnswer::text() const {
  // Compact output without line breaks. The replace handler swaps invalid UTF-8 for U+FFFD, where
  // the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nimbolux::desktop
