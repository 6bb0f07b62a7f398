// Field value readers on both reading paths.
//
// Direct path (from the Reader): numbers and flags accept every integer form
// whose value fits; nil, flags and floats give the invalid-type form; any
// other marker (str, bin, array, map, ext) gives "wrong msgpack marker {}".
// Text takes str or bin holding valid UTF-8. Byte strings take bin or an
// array of integers 0..255. Lists take an array, or a bin whose bytes are
// the elements.
//
// Held path (from a Held): every non-integer gives the invalid-type form;
// byte strings and lists take only a held sequence (the bin of the writers'
// own form is refused there, unless a reader says otherwise).
//
// The codecs of codecs.hpp wrap these for the record tables.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nimbolux/protocol/held.hpp"
#include "nimbolux/protocol/reader.hpp"

namespace nimbolux::protocol {

// ---- Direct path ------------------------------------------------------------------

// An unsigned integer 0..max; expecting is the type name ("u16").
Decoded<std::uint64_t> read_uint(Reader& r, std::uint64_t max, std::string_view expecting);
// A signed integer min..max; expecting is the type name ("i32").
Decoded<std::int64_t> read_int(Reader& r, std::int64_t min, std::int64_t max, std::string_view expecting);
// c2 or c3 ("a boolean").
Decoded<bool> read_bool(Reader& r);
// A float of either width (or any integer form, converted).
Decoded<double> read_float(Reader& r, std::string_view expecting);
// Text: str with valid UTF-8, or bin with valid UTF-8 ("a string").
Decoded<std::string> read_text(Reader& r);
// Byte string: bin of any length, or an array of integers 0..255 ("a sequence").
Decoded<std::vector<std::uint8_t>> read_byte_string(Reader& r);
inline Decoded<std::vector<std::uint8_t>> deserialize_byte_string(Reader& r) { return read_byte_string(r); }
// A list of unsigned 16-bit integers: an array, or a bin whose bytes are the elements.
Decoded<std::vector<std::uint16_t>> deserialize_u16_list(Reader& r);

// Consumes a nil and returns true; otherwise leaves the marker for the next
// reader and returns false. Optional values start with it.
Decoded<bool> take_nil(Reader& r);
// The value of a variant without data in its one-entry map form: nil, else
// "wrong msgpack marker {}".
DecodedVoid expect_nil(Reader& r);

// ---- Held path --------------------------------------------------------------------

Decoded<std::uint64_t> read_held_uint(const Held& h, std::uint64_t max, std::string_view expecting);
Decoded<std::int64_t> read_held_int(const Held& h, std::int64_t min, std::int64_t max, std::string_view expecting);
Decoded<bool> read_held_bool(const Held& h);
Decoded<double> read_held_float(const Held& h, std::string_view expecting);
// Held text, or held bytes that are valid UTF-8 (else invalid value, "byte array").
Decoded<std::string> read_held_text(const Held& h);
// Only a held sequence of integers 0..255 (held bytes are refused: "a sequence").
Decoded<std::vector<std::uint8_t>> read_held_byte_string(const Held& h);
// Held bytes, or a held sequence of integers 0..255.
Decoded<std::vector<std::uint8_t>> read_held_byte_string_or_bin(const Held& h);
Decoded<std::vector<std::uint16_t>> read_held_u16_list(const Held& h);

// ---- Bytes of a bin read where a record or list was expected -------------------
// Each byte stands for an unsigned integer: an integer field takes it, any
// other position refuses it with "invalid type: integer `{b}`, expected {what}".
inline DecodeError refuse_bin_byte(std::uint8_t b, std::string_view expecting) {
  return DecodeError::invalid_type(Found::unsigned_int(b), expecting);
}

}  // namespace nimbolux::protocol
