// Front-end commands: the page calls a command by name with a JSON object of
// arguments and gets one answer, a JSON result or an error text.
//
//   CommandArgs args("git_stage_paths", CommandPayload::from_json(R"({"project": "/p"})"));
//   auto project = args.string("project");          // CommandResult<std::string>
//   if (!project) return CommandAnswer::reject(project.error().message);
//
// A failing key's error is already the whole rejection text
// ("invalid args `{}` for command `{}`: {}"), so a command returns it as is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbolux/desktop/json.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::desktop {

// Results keep their keys in the order they are written.
using Json = nlohmann::ordered_json;

// A command's outcome. The front end is shown the error's top-level message
// only, never its chain of causes.
template <class T>
using CommandResult = Result<T, Error>;

// The argument payload of one call: a JSON value, or raw bytes.
struct CommandPayload {
  std::variant<nlohmann::json, std::vector<std::uint8_t>> value;
  // A key that the text gave twice in one object (the parsed value keeps the
  // last); only a payload read from text can know.
  std::optional<RepeatedKey> repeated = std::nullopt;

  static CommandPayload json(nlohmann::json v) { return {std::move(v)}; }
  static CommandPayload bytes(std::vector<std::uint8_t> b) { return {std::move(b)}; }
  // Parsed once, noting a repeated key. Text that does not parse is kept as
  // raw bytes: every key then fails.
  static CommandPayload from_json_text(std::string_view text);
};

// Decodes a command's arguments by key. Keys the command does not read are
// ignored; a payload that is JSON but not an object has every key missing.
class CommandArgs {
 public:
  CommandArgs(std::string command, CommandPayload payload)
      : command_(std::move(command)), payload_(std::move(payload)) {}

  const std::string& command() const { return command_; }

  CommandResult<std::string> string(std::string_view key) const;
  // Absent and null both give none.
  CommandResult<std::optional<std::string>> optional_string(std::string_view key) const;
  CommandResult<bool> boolean(std::string_view key) const;
  CommandResult<std::uint16_t> u16(std::string_view key) const;
  CommandResult<std::uint32_t> u32(std::string_view key) const;
  CommandResult<std::uint64_t> u64(std::string_view key) const;
  CommandResult<std::vector<std::string>> string_list(std::string_view key) const;
  CommandResult<std::vector<std::uint8_t>> byte_array(std::string_view key) const;
  // The value under a record key, for the record's own decoder; the key must
  // be present.
  CommandResult<nlohmann::json> value(std::string_view key) const;
  // The same for a record whose rules refuse a key given twice: a key that the
  // call's text repeated inside the record (or the record's key itself) fails
  // with "duplicate field `{}`".
  CommandResult<nlohmann::json> record(std::string_view key) const;

  // "invalid args `{key}` for command `{command}`: {detail}", for record
  // decoders that find their own faults.
  std::string invalid(std::string_view key, std::string_view detail) const;

 private:
  CommandResult<const nlohmann::json*> lookup(std::string_view key) const;

  std::string command_;
  CommandPayload payload_;
};

// How the JSON reader words a value of the wrong type or range:
// "invalid type: {}, expected {}" / "invalid value: {}, expected {}".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);
std::string invalid_value_text(const nlohmann::json& value, std::string_view expected);
// "integer `5`", "string \"a\"", "floating point `1.5`", "sequence", ...
std::string describe_json_value(const nlohmann::json& value);
// "duplicate field `{}`", the JSON reader's word for a key given twice.
std::string duplicate_field_text(std::string_view key);

// The one answer of a call: a resolved JSON value or a rejected error text.
struct CommandAnswer {
  bool ok = true;
  Json value;  // the result, or the error text as a JSON string

  static CommandAnswer resolve(Json v) { return {true, std::move(v)}; }
  static CommandAnswer reject(std::string text) { return {false, Json(std::move(text))}; }
  // An operation's outcome: its value, or its error text.
  template <class T>
  static CommandAnswer from(CommandResult<T> r) {
    if (!r.ok()) return reject(std::move(r).error().message);
    if constexpr (std::is_void_v<T>) {
      return resolve(nullptr);
    } else {
      return resolve(Json(std::move(r).value()));
    }
  }

  // The answer as JSON text; invalid UTF-8 in a string becomes U+FFFD.
  std::string text() const;
};

}  // namespace nimbolux::desktop
