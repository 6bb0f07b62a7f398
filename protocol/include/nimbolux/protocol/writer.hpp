// The MessagePack writer: one template over its sink, so that a record's
// encoded size is its writer run over the counting sink and can never drift
// from the bytes.
//
//   BufferWriter w;                        // growing byte buffer
//   w.map_header(2);
//   serialize_str_field(w, "reason", "no shared version");
//   serialize_u16_list_field(w, "supported_versions", versions);
//   std::vector<std::uint8_t> bytes = w.sink.take();
//
//   CountingWriter c;                      // same calls, only adds lengths
//   ... the same calls on c ...
//   c.sink.total == bytes.size();
//
// Every writer always picks the shortest form. Writing never fails.
// A record's size function is written once as a template over the writer:
//
//   template <class W> void write_reject(W& w, const ProtocolRejectV2& v) {...}
//   void protocol_reject_v2_encoded_len(CountingWriter& c, const ProtocolRejectV2& v) {
//     write_reject(c, v);
//   }
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/protocol/decode_error.hpp"

namespace nimbolux::protocol {

// Both are on for everything the system writes and counts; off exists for
// the array-form records and byte-arrays-as-integers that readers accept.
struct WriterSettings {
  bool struct_map = true;    // records as maps keyed by field name
  bool bytes_as_bin = true;  // non-empty byte strings as bin
};

// Growing byte buffer, written through a cursor into room made ahead: a byte
// costs a store and a compare, never a call.
class VecSink {
 public:
  void put(std::uint8_t b) {
    if (used_ == buf_.size()) grow(1);
    buf_[used_++] = b;
  }
  void put(const std::uint8_t* p, std::size_t n) {
    if (buf_.size() - used_ < n) grow(n);
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
  }
  // Room for n bytes at the cursor, to be filled and then taken with advance().
  std::uint8_t* room(std::size_t n) {
    if (buf_.size() - used_ < n) grow(n);
    return buf_.data() + used_;
  }
  void advance(std::size_t n) { used_ += n; }
  // What was written so far.
  std::span<const std::uint8_t> bytes() const { return {buf_.data(), used_}; }
  // Empties the sink and keeps its room for the next message.
  void clear() { used_ = 0; }
  void reserve(std::size_t n) {
    if (buf_.size() < n) buf_.resize(n);
  }
  // The bytes written, moved out; the sink is empty afterwards.
  std::vector<std::uint8_t> take() {
    buf_.resize(used_);
    used_ = 0;
    return std::move(buf_);
  }

 private:
  void grow(std::size_t n) { buf_.resize(std::max(used_ + n, std::max<std::size_t>(2 * buf_.size(), 256))); }

  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
};

// Stores nothing; keeps the running total of bytes written.
struct CountingSink {
  std::uint64_t total = 0;
  void put(std::uint8_t) { ++total; }
  void put(const std::uint8_t*, std::size_t n) { total += n; }
};

template <class Sink>
class Writer {
 public:
  Sink sink;
  WriterSettings settings;

  Writer() = default;
  explicit Writer(WriterSettings s) : settings(s) {}

  void nil() { sink.put(0xc0); }
  void boolean(bool v) { sink.put(v ? 0xc3 : 0xc2); }

  // Smallest unsigned form.
  void uint(std::uint64_t v) {
    if (v < 128) sink.put(static_cast<std::uint8_t>(v));
    else if (v < 256) { sink.put(0xcc); be(v, 1); }
    else if (v < 65536) { sink.put(0xcd); be(v, 2); }
    else if (v < (1ULL << 32)) { sink.put(0xce); be(v, 4); }
    else { sink.put(0xcf); be(v, 8); }
  }

  // Non-negative values as uint(); negative ones in the smallest signed form.
  void sint(std::int64_t v) {
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    const auto u = static_cast<std::uint64_t>(v);
    if (v >= -32) sink.put(static_cast<std::uint8_t>(u));
    else if (v >= -128) { sink.put(0xd0); be(u, 1); }
    else if (v >= -32768) { sink.put(0xd1); be(u, 2); }
    else if (v >= INT32_MIN) { sink.put(0xd2); be(u, 4); }
    else { sink.put(0xd3); be(u, 8); }
  }

  void f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    sink.put(0xca);
    be(bits, 4);
  }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    sink.put(0xcb);
    be(bits, 8);
  }

  void str_header(std::size_t n) {
    if (n < 32) sink.put(static_cast<std::uint8_t>(0xa0 | n));
    else if (n < 256) { sink.put(0xd9); be(n, 1); }
    else if (n < 65536) { sink.put(0xda); be(n, 2); }
    else { sink.put(0xdb); be(n, 4); }
  }
  void str(std::string_view s) {
    str_header(s.size());
    raw(as_bytes(s));
  }

  // The header of a bin of n bytes, for a caller that writes the n bytes itself.
  void bin_header(std::size_t n) {
    if (n < 256) { sink.put(0xc4); be(n, 1); }
    else if (n < 65536) { sink.put(0xc5); be(n, 2); }
    else { sink.put(0xc6); be(n, 4); }
  }
  // A bin of any length (0 included); records use serialize_bytes instead.
  void bin(Bytes b) {
    bin_header(b.size());
    raw(b);
  }

  void array_header(std::size_t n) {
    if (n < 16) sink.put(static_cast<std::uint8_t>(0x90 | n));
    else if (n < 65536) { sink.put(0xdc); be(n, 2); }
    else { sink.put(0xdd); be(n, 4); }
  }
  void map_header(std::size_t n) {
    if (n < 16) sink.put(static_cast<std::uint8_t>(0x80 | n));
    else if (n < 65536) { sink.put(0xde); be(n, 2); }
    else { sink.put(0xdf); be(n, 4); }
  }

  // A record key: written only in map form.
  void key(std::string_view name) {
    if (settings.struct_map) str(name);
  }
  // A record header: a map of n entries in map form, an array otherwise.
  void record_header(std::size_t n) {
    if (settings.struct_map) map_header(n);
    else array_header(n);
  }

  void raw(Bytes b) {
    if (!b.empty()) sink.put(b.data(), b.size());
  }

 private:
  void be(std::uint64_t v, int n) {
    std::uint8_t buf[8];
    for (int i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    sink.put(buf, static_cast<std::size_t>(n));
  }
};

using BufferWriter = Writer<VecSink>;
using CountingWriter = Writer<CountingSink>;

// Runs fn(CountingWriter&) and returns the bytes it would have written.
template <class F>
std::uint64_t encoded_len(F&& fn, WriterSettings settings = {}) {
  CountingWriter c(settings);
  fn(c);
  return c.sink.total;
}
// Runs fn(BufferWriter&) and returns the bytes.
template <class F>
std::vector<std::uint8_t> encode(F&& fn, WriterSettings settings = {}) {
  BufferWriter w(settings);
  fn(w);
  return w.sink.take();
}

// ---- Shared field writers and counters ----------------------------------------------

// A byte string: bin 8/16/32 when non-empty; the empty one as the empty
// array 90 (and every one as an array of integers with bytes_as_bin off).
template <class Sink>
void serialize_bytes(Writer<Sink>& w, Bytes b) {
  if (w.settings.bytes_as_bin && !b.empty()) return w.bin(b);
  w.array_header(b.size());
  for (std::uint8_t x : b) w.uint(x);
}
template <class Sink>
void write_byte_string(Writer<Sink>& w, Bytes b) { serialize_bytes(w, b); }
inline void bytes_encoded_len(CountingWriter& c, Bytes b) { serialize_bytes(c, b); }

template <class Sink>
void serialize_str_field(Writer<Sink>& w, std::string_view key, std::string_view text) {
  w.key(key);
  w.str(text);
}
template <class Sink>
void serialize_bool_field(Writer<Sink>& w, std::string_view key, bool v) {
  w.key(key);
  w.boolean(v);
}
// Any unsigned field of up to 64 bits, in its smallest form; never narrowed.
template <class Sink>
void serialize_uint_field(Writer<Sink>& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.uint(v);
}
template <class Sink>
void serialize_u16_field(Writer<Sink>& w, std::string_view key, std::uint64_t v) {
  serialize_uint_field(w, key, v);
}
template <class Sink>
void serialize_u16_list_field(Writer<Sink>& w, std::string_view key, std::span<const std::uint16_t> list) {
  w.key(key);
  w.array_header(list.size());
  for (std::uint16_t v : list) w.uint(v);
}
template <class Sink>
void serialize_string_list_field(Writer<Sink>& w, std::string_view key, std::span<const std::string> list) {
  w.key(key);
  w.array_header(list.size());
  for (const auto& s : list) w.str(s);
}
// Adds 1 + key_len (map form), the array header, and each text's header and bytes.
inline void string_list_field_encoded_len(CountingWriter& c, std::size_t key_len,
                                          std::span<const std::string> list) {
  if (c.settings.struct_map) c.sink.total += 1 + key_len;
  c.array_header(list.size());
  for (const auto& s : list) c.str(s);
}

// Enumerations: a variant without data is its bare name; a variant with data
// is the one-entry map {name: body}, whatever the map-form setting.
template <class Sink>
void serialize_unit_variant(Writer<Sink>& w, std::string_view name) { w.str(name); }
template <class Sink>
void begin_newtype_variant(Writer<Sink>& w, std::string_view name) {
  w.map_header(1);
  w.str(name);
}

}  // namespace nimbolux::protocol
