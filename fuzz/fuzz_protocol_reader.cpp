// Arbitrary bytes into the MessagePack reader: skip_value, held values and
// the table-driven readers on both paths must never crash, never read out of
// bounds, never allocate from an untrusted length beyond the caps, and agree
// with each other.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nimbolux/protocol/codec.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace nimbolux::protocol;

// Mixes required, optional and omitted-optional fields over text, integers and raw bytes, so one
// record drives several field kinds. The defaulted equality is what round_trip compares with.
struct Item {
  std::string name;
  std::uint16_t cols = 0;
  std::optional<std::int32_t> code;
  std::optional<std::uint64_t> when;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Item&) const = default;
};
inline constexpr FieldOps kItemFields[] = {
    field<&Item::name, Text>("name"),
    field<&Item::cols, U16>("cols"),
    optional_field<&Item::code, I32>("code"),
    field<&Item::bytes, ByteString>("bytes"),
    omitted_optional_field<&Item::when, U64>("when"),
};
inline constexpr RecordDesc<Item> kItem{"struct Item", kItemFields};

// Nests a list of Item records beside two scalar lists, so declared list lengths come from the
// input at two levels.
struct Page {
  std::vector<Item> items;
  std::vector<std::string> tags;
  std::vector<std::uint16_t> versions;
  bool operator==(const Page&) const = default;
};
inline constexpr FieldOps kPageFields[] = {
    field<&Page::items, List<Record<kItem>>>("items"),
    field<&Page::tags, List<Text>>("tags"),
    field<&Page::versions, U16List>("versions"),
};
inline constexpr RecordDesc<Page> kPage{"struct Page", kPageFields};

struct Unit {};
using Union = std::variant<Unit, std::uint16_t, Item>;
// One variant table serves all three union descriptors below, so they differ only in how the tag
// is laid out.
inline constexpr VariantOps kUnionVariants[] = {
    unit_variant<Union, Unit>("unit", "Unit"),
    newtype_variant<Union, U16>("number", "Number"),
    struct_variant<Union, kItem>("item", "Item"),
};
inline constexpr UnionDesc<Union> kExternal{"U", "enum U", kUnionVariants};
inline constexpr UnionDesc<Union> kAdjacent{"U", "adjacently tagged enum U", kUnionVariants, "op", "args"};
inline constexpr UnionDesc<Union> kInternal{"U", "internally tagged enum U", kUnionVariants, "kind"};

using nimbolux::fuzz::check;

// Rejected input ends here, since arbitrary bytes may fail to decode. A decoded value must be
// counted at exactly the length written, then decode to an equal value.
template <class T>
void round_trip(const Decoded<T>& v, const RecordDesc<T>& d) {
  if (!v.ok()) return;
  auto bytes = encode([&](BufferWriter& w) { write_record(w, d, *v); });
  check(encoded_len([&](CountingWriter& c) { write_record(c, d, *v); }) == bytes.size());
  auto again = decode_record(bytes, d);
  check(again.ok() && *again == *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);

  // skip_value and read_held_value accept and reject the same inputs and
  // consume the same bytes.
  Reader skip(input);
  auto skipped = skip_value(skip);
  Reader hold(input);
  // Lives at function scope because the held value is read again near the end, after the streaming
  // readers have run.
  HeldArena arena;
  auto held = read_held_value(hold, arena);
  check(skipped.ok() == held.ok());
  if (held.ok()) {
    check(skip.position() == hold.position());
    // Every nesting level entered must have been given back, or later reads on the same Reader
    // would have less depth left.
    check(hold.depth_left() == kDepthBudget);
    // Nodes are bounded by input bytes, not declared lengths: a 5-byte array32 header claiming
    // 4294967295 elements may leave at most 5 nodes.
    check(arena.nodes() <= size);
  } else {
    // The check above makes both sides failures here, so both errors exist to compare.
    check(skipped.error() == held.error());
  }

  {
    // Each block starts a fresh Reader, so every decoder sees the input from byte 0.
    Reader r(input);
    round_trip(read_record(r, kPage), kPage);
  }
  {
    Reader r(input);
    round_trip(read_record(r, kItem), kItem);
  }
  {
    // The result is dropped from here on: only a crash or a sanitizer report can fail these calls.
    Reader r(input);
    (void)read_externally_tagged(r, kExternal);
  }
  {
    Reader r(input);
    (void)read_adjacently_tagged(r, kAdjacent);
  }
  {
    Reader r(input);
    (void)read_internally_tagged(r, kInternal);
  }
  {
    Reader r(input);
    (void)read_byte_string(r);
  }
  if (held.ok()) {
    // The first dereference unwraps the result, the second reaches the held node.
    const Held& h = **held;
    (void)read_record(h, kPage);
    (void)read_record(h, kItem);
    (void)read_externally_tagged(h, kExternal);
    (void)read_internally_tagged(h, kInternal);
    (void)read_held_text(h);
    (void)read_held_byte_string(h);
  }
  // Texts of whatever a string holds.
  if (size > 0 && size < 64) {
    (void)utf8_lossy(input);
    // The UTF-8 test comes first, so as_text is only given valid text.
    if (is_utf8(input)) (void)quoted_literal(as_text(input));
  }
  return 0;
}
