// A JSON document read with positions and with repeated keys kept, so that the
// configuration readers can refuse duplicate fields and report where an error
// is; plus the typed field readers and the atomic file replacement they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/cli/state_files.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::cli::json {

struct Value {
  enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t uinteger = 0;
  std::string text;                  // a string, or the source text of a float
  std::vector<Value> items;          // array elements, or object member values
  std::vector<std::string> keys;     // object member keys, repeated ones included
  std::vector<std::size_t> key_end;  // offset just after each key
  std::size_t end = 0;               // offset just after the value
};

// A reader error and the input offset where it was found.
struct ReadError {
  std::string message;
  std::size_t offset = 0;
};

// One value surrounded by optional white space; nesting deeper than 128 is
// refused. With `known_keys`, an object member under any other key is checked
// but left out of the tree (a file of one huge unknown member costs no memory).
Result<Value, ReadError> parse(std::string_view text, std::span<const std::string_view> known_keys = {});

// "{message} at line {} column {}".
std::string with_position(std::string_view text, const ReadError& error);

using Check = std::optional<ReadError>;

Check invalid_type(const Value& v, std::string_view expected);

Check read_string(const Value& v, std::string& out);
Check read_optional_string(const Value& v, std::optional<std::string>& out);
Check read_bool(const Value& v, bool& out);
Check read_u64(const Value& v, std::uint64_t& out);
Check read_u8(const Value& v, std::uint8_t& out);
Check read_strings(const Value& v, std::vector<std::string>& out);
Check read_optional_strings(const Value& v, std::optional<std::vector<std::string>>& out);
Check read_path(const Value& v, std::filesystem::path& out);

// One field of a record: its key, whether the map and the array forms need it,
// and how its value is read.
struct Field {
  std::string_view name;
  bool required_in_map;
  bool required_in_array;
  std::function<Check(const Value&)> read;
  bool seen = false;
};

// Reads a record from an object (any key order, unknown keys skipped,
// duplicates refused) or from an array of its values in declaration order.
Check read_record(const Value& v, std::string_view record_name, std::vector<Field>& fields);

}  // namespace nimbolux::cli::json
