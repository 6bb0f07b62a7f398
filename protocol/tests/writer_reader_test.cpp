// Writer forms at every boundary, the counting sink against the buffer, the
// nesting budget, skip_value and the held tree.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace nimbolux::protocol::toy {
namespace {

// Checks a MessagePack encoder and decoder against byte strings spelled out in hex. On the writing
// side, a callback goes through written(), which runs it once into a buffer and once into a byte
// counter, so a callback must give the same output on both runs and make its own settings changes
// inside itself. On the reading side, hex text becomes bytes under a Reader, which is then
// skipped, held as a tree or decoded as a record. Failures are compared by their exact error text,
// so rewording a message in the decoder breaks these tests.
template <class F>
std::string written(F&& fn) {
  auto bytes = encode(fn);
  EXPECT_EQ(encoded_len(fn), bytes.size());  // the counting sink agrees with the buffer
  return to_hex(bytes);
}

TEST(Writer, IntegerForms) {
  // The values come in pairs on both sides of a change of form: 127 still fits the single byte 7f,
  // while 128 needs the marker cc and a byte. Such a pair catches a comparison that is off by one.
  const std::vector<std::pair<std::uint64_t, std::string>> unsigned_cases = {
      {0, "00"},         {127, "7f"},          {128, "cc80"},         {255, "ccff"},
      {256, "cd0100"},   {65535, "cdffff"},    {65536, "ce00010000"}, {0xffffffffULL, "ceffffffff"},
      {1ULL << 32, "cf0000000100000000"},      {~0ULL, "cfffffffffffffffff"},
  };
  for (const auto& [v, expect] : unsigned_cases)
    EXPECT_EQ(written([&](auto& w) { w.uint(v); }), expect) << v;
  // Zero and above take the unsigned forms, so 5 is 05. Negatives down to -32 fit in one byte; -33
  // needs d0 and its two's complement byte, 256 - 33 = 223 = df.
  const std::vector<std::pair<std::int64_t, std::string>> signed_cases = {
      {5, "05"},           {-1, "ff"},           {-32, "e0"},                {-33, "d0df"},
      {-128, "d080"},      {-129, "d1ff7f"},     {-32768, "d18000"},         {-32769, "d2ffff7fff"},
      {INT32_MIN, "d280000000"},                 {INT64_MIN, "d38000000000000000"},
  };
  for (const auto& [v, expect] : signed_cases) EXPECT_EQ(written([&](auto& w) { w.sint(v); }), expect) << v;
  EXPECT_EQ(written([](auto& w) { w.nil(); w.boolean(false); w.boolean(true); }), "c0c2c3");
}

TEST(Writer, LengthForms) {
  // Six hex digits are three bytes, enough for the marker and the first length bytes. The callers
  // cut further where the header is shorter, or the x bytes of the text would show up in the
  // comparison.
  auto str_head = [](std::size_t n) {
    std::string s(n, 'x');
    return written([&](auto& w) { w.str(s); }).substr(0, 6);
  };
  EXPECT_EQ(written([](auto& w) { w.str("abc"); }), "a3616263");
  EXPECT_EQ(str_head(31).substr(0, 2), "bf");
  EXPECT_EQ(str_head(32).substr(0, 4), "d920");
  EXPECT_EQ(str_head(255).substr(0, 4), "d9ff");
  EXPECT_EQ(str_head(256), "da0100");
  EXPECT_EQ(str_head(65535), "daffff");
  // The full header is db00010000, so the six digits kept end in the middle of the four-byte
  // length.
  EXPECT_EQ(str_head(65536), "db0001");

  auto bin_head = [](std::size_t n) {
    std::vector<std::uint8_t> b(n, 7);
    return written([&](auto& w) { serialize_bytes(w, b); }).substr(0, 6);
  };
  // An empty byte string is written as the empty array 90, while bin_header(0) below gives c400;
  // the two are not interchangeable.
  EXPECT_EQ(written([](auto& w) { serialize_bytes(w, {}); }), "90");
  EXPECT_EQ(bin_head(1), "c40107");
  EXPECT_EQ(bin_head(255).substr(0, 4), "c4ff");
  EXPECT_EQ(bin_head(256), "c50100");
  EXPECT_EQ(bin_head(65535), "c5ffff");
  EXPECT_EQ(bin_head(65536), "c60001");
  // The header alone, for bytes the caller writes behind it.
  const std::vector<std::pair<std::size_t, std::string>> bin_headers = {
      {0, "c400"},         {255, "c4ff"},         {256, "c50100"},
      {65535, "c5ffff"},   {65536, "c600010000"}, {0xffffffffULL, "c6ffffffff"}};
  // No payload follows, which lets the largest 32-bit length be tested without allocating it.
  for (const auto& [n, expect] : bin_headers) EXPECT_EQ(written([&](auto& w) { w.bin_header(n); }), expect) << n;
  const std::uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(written([&](auto& w) { serialize_bytes(w, three); }), "c403010203");
  // With bytes_as_bin off, the bytes become an array of integers, and each takes its own integer
  // form: 1 is 01, but 200 is above 127 and becomes ccc8.
  EXPECT_EQ(written([&](auto& w) {
              w.settings.bytes_as_bin = false;
              const std::uint8_t b[] = {1, 200};
              serialize_bytes(w, b);
            }),
            "9201ccc8");

  const std::vector<std::pair<std::size_t, std::string>> headers = {
      {0, "90"}, {15, "9f"}, {16, "dc0010"}, {65535, "dcffff"}, {65536, "dd00010000"}, {0xffffffffULL, "ddffffffff"}};
  for (const auto& [n, expect] : headers) EXPECT_EQ(written([&](auto& w) { w.array_header(n); }), expect);
  EXPECT_EQ(written([](auto& w) { w.map_header(15); }), "8f");
  EXPECT_EQ(written([](auto& w) { w.map_header(16); }), "de0010");
  EXPECT_EQ(written([](auto& w) { w.map_header(65536); }), "df00010000");
}

TEST(Writer, FieldWritersAndCounters) {
  const std::vector<std::string> list = {"a", std::string(40, 'b')};
  const std::uint16_t versions[] = {2, 300};
  // The expected text passes through hex and back through to_hex, which drops the spaces that
  // group it by field. In the last field, d928 is the header for 40 characters, since 0x28 is 40.
  EXPECT_EQ(written([&](auto& w) {
              w.map_header(5);
              serialize_str_field(w, "s", "x");
              serialize_bool_field(w, "b", true);
              serialize_uint_field(w, "u", 65536);
              serialize_u16_list_field(w, "v", versions);
              serialize_string_list_field(w, "l", list);
            }),
            to_hex(hex("85 a173a178 a162c3 a175ce00010000 a1769202cd012c a16c92a161d928" + repeat("62", 40))));
  // Without field names only the values are written.
  EXPECT_EQ(written([&](auto& w) {
              w.settings.struct_map = false;
              serialize_str_field(w, "s", "x");
              serialize_bool_field(w, "b", false);
            }),
            "a178c2");
  // string_list_field_encoded_len takes the key's length, as the written key.
  for (bool map_form : {true, false}) {
    WriterSettings s{map_form, true};
    CountingWriter c(s);
    // 11 is the length of "decorations". The list itself takes 1 + 2 + 42 = 45 bytes; the map form
    // adds 1 + 11 for the key and gives 57. If the key is renamed, this number must change with
    // it.
    string_list_field_encoded_len(c, 11, list);
    EXPECT_EQ(c.sink.total, encoded_len([&](auto& w) { serialize_string_list_field(w, "decorations", list); }, s));
  }
  std::vector<std::uint8_t> big(70000, 1);
  // 0 and 1 straddle the switch from the empty array to a bin header; the other pairs straddle the
  // growth of the length from one to two and from two to four bytes.
  for (std::size_t n : {0u, 1u, 255u, 256u, 65535u, 65536u}) {
    CountingWriter c;
    bytes_encoded_len(c, std::span(big).first(n));
    EXPECT_EQ(c.sink.total, encode([&](auto& w) { serialize_bytes(w, std::span(big).first(n)); }).size());
  }
}

TEST(Writer, RecordSizesMatchTheBytes) {
  // Text lengths and numbers sit at the edges of their encoded forms, and the last member is
  // absent in one row and negative or positive in the others, so a wrong size for any of these
  // forms shows up as a count that differs from the buffer.
  std::vector<Shell> shells = {{"", 0, false, std::nullopt},
                               {std::string(31, 'a'), 127, true, -1},
                               {std::string(32, 'a'), 128, false, -32769},
                               {std::string(255, 'a'), 65535, true, INT32_MIN},
                               {std::string(256, 'a'), 256, true, 65536}};
  for (const auto& s : shells) {
    for (bool map_form : {true, false}) {
      WriterSettings st{map_form, true};
      auto bytes = encode([&](auto& w) { write_record(w, kShell, s); }, st);
      EXPECT_EQ(encoded_len([&](auto& w) { write_record(w, kShell, s); }, st), bytes.size());
      // The decoder is not told which form was used, so it must accept both the map with field
      // names and the bare values.
      auto back = decode_record(bytes, kShell);
      ASSERT_TRUE(back.ok()) << back.error().text;
      EXPECT_EQ(*back, s);
    }
  }
  // Covers an empty member, an absent optional and a number that needs the 64-bit form within
  // nested records.
  Page p{{}, {{"a", std::nullopt}, {"b", 1ULL << 32}}, {1, 2}};
  auto bytes = encode([&](auto& w) { write_record(w, kPage, p); });
  EXPECT_EQ(encoded_len([&](auto& w) { write_record(w, kPage, p); }), bytes.size());
  EXPECT_EQ(*decode_record(bytes, kPage), p);
}

// ---- Nesting budget --------------------------------------------------------------------

std::string nested_arrays(std::size_t containers) { return repeat("91", containers - 1) + "90"; }

DecodedVoid skip_hex(const std::string& hx) {
  auto b = hex(hx);
  Reader r(b);
  return skip_value(r);
}
// Only text leaves this function, because the held tree lives in the local arena and ends with it.
std::string held_hex(const std::string& hx) {
  auto b = hex(hx);
  Reader r(b);
  HeldArena a;
  auto h = read_held_value(r, a);
  return h.ok() ? "ok" : h.error().text;
}

TEST(Nesting, AtAndOverTheLimit) {
  // A budget of n lets n - 1 containers nest, so 1023 is the deepest input accepted by default.
  // The empty innermost array counts as a level as well.
  EXPECT_TRUE(skip_hex(nested_arrays(1023)).ok());
  EXPECT_EQ(skip_hex(nested_arrays(1024)).error().text, "depth limit exceeded");
  EXPECT_EQ(held_hex(nested_arrays(1023)), "ok");
  EXPECT_EQ(held_hex(nested_arrays(1024)), "depth limit exceeded");
  // Maps and ext values count too.
  EXPECT_TRUE(skip_hex(repeat("81c0", 1022) + "d40100").ok());
  // 1023 maps and the ext value make 1024 levels, one more than the passing case above.
  EXPECT_EQ(skip_hex(repeat("81c0", 1023) + "d40100").error().text, "depth limit exceeded");
  EXPECT_EQ(skip_hex(repeat("81c0", 1023) + "80").error().text, "depth limit exceeded");
  // Inside a record: the record's map takes one level.
  const std::string id = S("shell_id") + S("a") + S("cols") + "01" + S("exited") + "c2";
  // Both maps have four entries, for different reasons: the input has the unknown key zzz, which
  // is skipped, and the output has exit_code, which was missing and is written as nil. The depth
  // is 1 + 1022 = 1023.
  EXPECT_EQ(record_outcome(kShell, "84" + S("zzz") + nested_arrays(1022) + id),
            "ok 84" + id + S("exit_code") + "c0");
  EXPECT_EQ(record_outcome(kShell, "84" + S("zzz") + nested_arrays(1023) + id), "err depth limit exceeded");
  // A refused container is entered first, so at the limit the limit is reported.
  auto at_limit = hex(repeat("91", 1023) + "91 90");
  Reader deep(at_limit);
  // Enters 1023 arrays by hand without leaving them, so the reader stands before one more array
  // with no level to spare.
  for (int i = 0; i < 1023; ++i) {
    Head h = *read_head(deep);
    ASSERT_TRUE(deep.enter().ok());
    (void)h;
  }
  // An array is also the wrong kind for text; the depth error has to win over the type error.
  EXPECT_EQ(read_text(deep).error().text, "depth limit exceeded");
  // The budget is a parameter of the reader.
  auto b = hex(nested_arrays(3));
  Reader small(b, 3);
  EXPECT_EQ(skip_value(small).error().text, "depth limit exceeded");
  Reader enough(b, 4);
  EXPECT_TRUE(skip_value(enough).ok());
}

TEST(Skip, EveryKindAndEveryCut) {
  // The header dc0017 announces 0x17 = 23 elements. Adding or removing one means changing that
  // count, or the skip ends early or runs out of input. The last element is a map holding an array
  // of ext values, so some cuts below fall inside nested containers.
  const std::string all =
      "dc0017 c0 c2 c3 7f e0 cc01 cd0102 ce01020304 cf0102030405060708 d0ff d1ffff d2ffffffff d3ffffffffffffffff "
      "ca3f800000 cb3ff0000000000000 a3616263 d90161 da000161 db0000000161 c40101 c5000101 c600000001 01 "
      "81 a1 61 92 c7010501 d60100000000";
  auto b = hex(all);
  Reader r(b);
  ASSERT_TRUE(skip_value(r).ok());
  // Success alone would not show that the skip stopped in the right place; nothing left over does.
  EXPECT_EQ(r.remaining(), 0u);
  // Every proper prefix fails with one of the end-of-input texts.
  for (std::size_t n = 0; n < b.size(); ++n) {
    Reader cut(Bytes(b).first(n));
    auto res = skip_value(cut);
    ASSERT_FALSE(res.ok()) << n;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(res.error().text.rfind("IO error while reading ", 0), 0u) << res.error().text;
  }
  EXPECT_EQ(skip_hex("92 c0 c1").error().text, "wrong msgpack marker Reserved");
  EXPECT_EQ(skip_hex("a2 ff fe").ok(), true);  // str that is not UTF-8 skips
  // Five data bytes are announced and one is present. In the next case even the type byte is
  // missing, and that gives a different text.
  EXPECT_EQ(skip_hex("c7 05 01 00").error().text, "IO error while reading data: unexpected end of file");
  EXPECT_EQ(skip_hex("c7 05").error().text, "IO error while reading data: failed to fill whole buffer");
}

TEST(Held, KeepsWidthsKindsOrderAndDuplicates) {
  // Six entries. The first key, cd0003, is 3 in a wider form than it needs, and d10003 is a
  // positive 3 in a signed form; both must survive as written rather than be reduced to the
  // shortest form.
  auto b = hex("86 cd0003 05 00 d10003 a161 c40161 a1ff c0 a161 ca3f800000 a161 92c3d40107");
  Reader r(b);
  HeldArena arena;
  auto res = read_held_value(r, arena);
  ASSERT_TRUE(res.ok());
  // The first star opens the result, the second follows the pointer to a node, so the arena must
  // outlive m.
  const Held& m = **res;
  ASSERT_EQ(m.kind, HeldKind::map);
  ASSERT_EQ(m.entry_count(), 6u);
  EXPECT_EQ(m.key(0).kind, HeldKind::uint);
  EXPECT_EQ(m.key(0).width, 16);
  EXPECT_EQ(m.key(0).u, 3u);
  EXPECT_EQ(m.value(0).width, 8);
  EXPECT_EQ(m.key(1).width, 8);
  EXPECT_EQ(m.value(1).kind, HeldKind::sint);
  EXPECT_EQ(m.value(1).width, 16);
  EXPECT_EQ(m.value(1).i, 3);
  EXPECT_EQ(m.key(2).kind, HeldKind::text);
  EXPECT_EQ(m.value(2).kind, HeldKind::bytes);
  EXPECT_EQ(m.key(3).kind, HeldKind::bytes);  // a str that is not UTF-8 is held as bytes
  EXPECT_EQ(m.value(3).kind, HeldKind::unit);
  EXPECT_EQ(m.key(4).text(), "a");  // a repeated key stays a further entry
  EXPECT_EQ(m.value(4).kind, HeldKind::float32);
  EXPECT_EQ(m.key(5).text(), "a");
  ASSERT_EQ(m.value(5).kind, HeldKind::seq);
  EXPECT_EQ(m.value(5).elements()[1].kind, HeldKind::ext);
  EXPECT_EQ(m.value(5).elements()[1].ext_type, 1);
  EXPECT_EQ(m.value(5).elements()[1].bytes()[0], 7);
  // 1 map + 12 keys and values + 2 array elements = 15.
  EXPECT_EQ(arena.nodes(), 15u);  // one node per item
  EXPECT_EQ(r.remaining(), 0u);
  // Each level entered while reading must be given back, or later values on the same reader would
  // hit the limit too soon.
  EXPECT_EQ(r.depth_left(), kDepthBudget);
}

TEST(Reader, PushbackAndReserveHint) {
  auto b = hex("c0 05");
  Reader r(b);
  EXPECT_TRUE(*take_nil(r));
  // The 05 is not nil, so it is put back: one byte still remains, and the next read gets it.
  EXPECT_FALSE(*take_nil(r));
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(*read_uint(r, 10, "u8"), 5u);
  std::vector<std::uint8_t> big(100);
  Reader rb(big);
  // The claimed count is cut to what the remaining 100 bytes could hold at one byte per item, so a
  // huge count in a header does not alone decide how much is reserved.
  EXPECT_EQ(reserve_hint(0xffffffffu, 1, rb), 100u);
  std::vector<std::uint8_t> huge(3 << 20);
  Reader rh(huge);
  EXPECT_EQ(reserve_hint(0xffffffffu, 1, rh), kMaxReserveBytes);
  // The cap is in bytes, so items of size 2 get half as many places. A count below both limits,
  // such as 7, passes unchanged.
  EXPECT_EQ(reserve_hint(0xffffffffu, 2, rh), kMaxReserveBytes / 2);
  EXPECT_EQ(reserve_hint(7, 2, rh), 7u);
}

}  // namespace
}  // namespace nimbolux::protocol::toy
