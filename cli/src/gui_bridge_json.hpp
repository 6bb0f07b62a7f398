// A small JSON reader for the bridge's line formats. Unlike a DOM parser it
// keeps what the record readers need to behave like a streaming
// deserialiser: object members in order with duplicates, each number's exact
// form, and the byte offsets that error messages point at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/result.hpp"

namespace nimbolux::cli::gui_bridge::json {

struct Member;

struct Value {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed: negative, or 0 written as "-0"
  double f = 0;         // Float: a fraction, an exponent or an integer beyond 64 bits
  std::string str;
  std::vector<Value> items;
  std::vector<Member> members;  // in input order, duplicates kept
  std::size_t begin = 0;
  std::size_t end = 0;  // offset just past the value
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset just past the key
  Value value;
};

// A reading failure: the message without position, and the byte offset.
struct ReadError {
  std::string message;
  std::size_t at = 0;
};

inline constexpr int kMaxDepth = 128;

// Exactly one value, JSON white space around it allowed. `text` must be valid
// UTF-8 (checked by the caller).
Result<Value, ReadError> parse(std::string_view text);

// "<message> at line L column C", the column counting bytes from 1.
std::string with_position(std::string_view text, const ReadError& error);

// How a value is named in a type error: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);

ReadError invalid_type(const Value& v, std::string_view expected);

}  // namespace nimbolux::cli::gui_bridge::json
