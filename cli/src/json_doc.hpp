// A JSON document read with positions and with repeated keys kept, so that the
// configuration readers can refuse duplicate fields and report where an error
// is; plus the typed field readers and the atomic file replacement they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One value surrounded by optional white space; nesting deeper than 128 is refused.
Result<Value, ReadError> parse(std::string_view text);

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

// Files this program keeps are never larger; anything bigger is refused
// before it is read.
inline constexpr std::uint64_t kStateFileLimit = std::uint64_t{16} << 20;

// Reads a whole file; nullopt when it does not exist. The file is opened
// without following a link and without blocking, and must be a regular file
// owned by this user of at most kStateFileLimit bytes: another user's file, a
// link, a pipe or a device is an error, never waited on or trusted. Errors
// are OS texts, or "stream did not contain valid UTF-8".
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Writes through a temporary file in the same folder and renames it over the
// target, so readers see the old or the new contents, never a mix. The new
// file keeps the old one's mode without group or world write (0600 when new).
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents);

// Creates `dir` and any missing parents as 0700 folders, whatever the umask;
// folders that exist are left as they are.
Result<void> make_private_dirs(const std::filesystem::path& dir);

}  // namespace nimbolux::cli::json
