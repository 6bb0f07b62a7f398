// Generated values at the encoding boundaries: every record reads back to
// itself, and its counter equals the written length, in the map form the
// system writes and in the array form readers also take.
#include <gtest/gtest.h>

#include <random>

#include "terminal_test_support.hpp"

namespace nimbolux::protocol::terminal_test {
namespace {

// Builds random records mainly out of edge values, with each larger record calling the generators
// of its parts, from colours up to whole stream messages. One engine feeds them all, so a draw
// that is added, removed or moved shifts the values that follow it for the same seed. Brace
// initialisers are evaluated left to right, so there the draws follow the order of the fields. The
// tests below hand the results to check_round_trip.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // The remainder of one draw is the position: a draw of 7 over five values gives 7 % 5 = 2, the
  // third value. The list must not be empty, or the remainder would divide by zero.
  std::uint64_t pick(std::initializer_list<std::uint64_t> xs) {
    auto it = xs.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng_() % xs.size()));
    return *it;
  }
  bool coin() { return (rng_() & 1) != 0; }

  // MessagePack stores values up to 127 in a single byte; 128 and 255 need a marker and a value
  // byte.
  std::uint8_t u8() { return static_cast<std::uint8_t>(pick({0, 1, 127, 128, 255})); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(pick({0, 127, 128, 255, 256, 65535})); }
  // The neighbours straddle each change of width: 255 takes two bytes and 256 three, 65535 takes
  // three and 65536 five.
  std::uint32_t u32() { return static_cast<std::uint32_t>(pick({0, 127, 128, 255, 256, 65535, 65536, 4294967295ULL})); }
  std::uint64_t u64() {
    // 4294967296 is the first value that needs the nine-byte form, and ~0ULL is the largest one.
    return pick({0, 127, 128, 255, 256, 65535, 65536, 4294967295ULL, 4294967296ULL, ~0ULL});
  }
  std::int16_t i16() {
    // Negative constants would be a narrowing error in the unsigned list of pick, so signed values
    // have their own table. -32 is the last negative that fits one byte, -33 needs two and -129
    // needs three.
    static constexpr std::int16_t kValues[] = {0, 127, 128, 255, 256, 32767, -1, -32, -33, -128, -129, -32768};
    return kValues[rng_() % std::size(kValues)];
  }
  std::int32_t i32() {
    // The smallest value is written as a subtraction because 2147483648 does not fit an int, so
    // negating that literal would not give an int constant.
    static constexpr std::int32_t kValues[] = {0, 65536, 2147483647, -1, -32769, -2147483647 - 1};
    return kValues[rng_() % std::size(kValues)];
  }
  std::string text() {
    // A string header takes one byte up to length 31, two up to 255 and three from 256.
    const std::size_t n = pick({0, 1, 31, 32, 255, 256});
    std::string s;
    // Mixed one- and two-byte characters, exactly n bytes.
    while (s.size() < n) s += (n - s.size() >= 2 && coin()) ? "\xc3\xa9" : "x";
    return s;
  }
  std::vector<std::uint8_t> bytes() {
    std::vector<std::uint8_t> b(pick({0, 1, 31, 32, 255, 256}));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  // List lengths around the one-byte header limit; the long ones rarely,
  // so that nested lists stay small.
  std::size_t len() { return (rng_() % 6 == 0) ? pick({15, 16}) : pick({0, 1, 2}); }

  TerminalColor color() {
    switch (rng_() % 3) {
      case 0: return TerminalColor::default_color();
      case 1: return TerminalColor::indexed(u16());
      default: return TerminalColor::rgb(u8(), u8(), u8());
    }
  }
  CellAttr attr() { return {color(), color(), coin(), coin(), coin(), coin(), coin(), coin()}; }
  // The width is drawn apart from the text, so it need not match the columns the text would take.
  TerminalCell cell() { return {coin() ? text() : std::string("a"), u8()}; }
  CellRun run() {
    CellRun r{u32(), {}};
    r.cells.resize(len());
    for (auto& c : r.cells) c = cell();
    return r;
  }
  TerminalRow row() {
    TerminalRow r{u64(), coin(), {}};
    // 16 is in the list so that rows often pass the 15 elements that a one-byte array header can
    // count.
    r.cells.resize(pick({0, 1, 2, 16}));
    for (auto& x : r.cells) x = run();
    return r;
  }
  std::vector<TerminalRow> rows() {
    std::vector<TerminalRow> v(len());
    for (auto& r : v) r = row();
    return v;
  }
  std::vector<CellAttr> attrs() {
    std::vector<CellAttr> v(len());
    for (auto& a : v) a = attr();
    return v;
  }
  // The remainder must stay equal to the number of styles: readers accept indexes 0 to 2, so a
  // cast from 3 would have no name to write.
  CursorState cursor() { return {u16(), u16(), coin(), static_cast<CursorStyle>(rng_() % 3)}; }
  TerminalModes modes() { return {coin(), coin(), coin()}; }
  PaletteState palette() {
    PaletteState p{color(), color(), color(), {}};
    p.ansi.resize(len());
    for (auto& c : p.ansi) c = color();
    return p;
  }
  std::optional<std::uint64_t> opt_u64() { return coin() ? std::optional(u64()) : std::nullopt; }
  std::optional<std::string> opt_text() { return coin() ? std::optional(text()) : std::nullopt; }

  TerminalSnapshotV2 snapshot() {
    return {text(), u64(), u64(), u16(), u16(), text(), cursor(), modes(), palette(), attrs(), coin(), rows(), rows()};
  }
  PatchOp op() {
    // Cases 0 to 9 and the default share the eleven outcomes. A new kind of operation needs both a
    // case and a larger divisor, or it is not drawn.
    switch (rng_() % 11) {
      case 0: {
        PatchOp::PutCells p{u16(), u16(), {}};
        p.cells.resize(len());
        for (auto& r : p.cells) r = run();
        return p;
      }
      case 1: return PatchOp::ClearRange{u16(), u16(), u16(), u32()};
      case 2: return PatchOp::ReplaceRow{u16(), row()};
      case 3: return PatchOp::ScrollRegion{u16(), u16(), i16()};
      case 4: return PatchOp::SetCursor{cursor()};
      case 5: return PatchOp::SetTitle{text()};
      case 6: return PatchOp::SetPalette{palette()};
      case 7: return PatchOp::SetMode{coin() ? TerminalMode::bracketed_paste : TerminalMode::application_cursor, coin()};
      case 8: return PatchOp::SwitchAltScreen{coin()};
      case 9: return PatchOp::Bell{};
      default: return PatchOp::AppendScrollback{rows()};
    }
  }
  TerminalPatchV2 patch() {
    TerminalPatchV2 p{text(), u64(), u64(), u64(), attrs(), std::nullopt, {}};
    // About half of the patches keep the field absent, and check_round_trip tests those in the map
    // form only.
    if (coin()) p.attrs_base_len = u32();
    p.ops.resize(len());
    for (auto& o : p.ops) o = op();
    return p;
  }
  Capability capability() { return static_cast<Capability>(rng_() % 10); }
  std::vector<Capability> capabilities() {
    std::vector<Capability> v(len());
    for (auto& c : v) c = capability();
    return v;
  }
  std::vector<std::uint16_t> versions() {
    std::vector<std::uint16_t> v(len());
    for (auto& x : v) x = u16();
    return v;
  }
  TerminalTranscriptEntryV2 entry() {
    TerminalTranscriptEntryV2 e{u64(), text(), u64(), static_cast<TerminalTranscriptEntryKind>(rng_() % 3),
                                u16(), rows(), u64(), std::nullopt};
    if (coin()) {
      // Raising a drawn 0 to 1 keeps count - 1 from wrapping round to 4294967295. The second field
      // is then capped at count - 1, so a count of 1 forces it to 0.
      const std::uint32_t count = std::max<std::uint32_t>(1, u32());
      e.frame_fragment = TerminalTranscriptFrameFragmentV2{u64(), std::min(u32(), count - 1), count};
    }
    return e;
  }
  TranscriptChunkV2 chunk() {
    TranscriptChunkV2 c{text(), opt_u64(), {}, attrs(), coin()};
    c.entries.resize(pick({0, 1, 2}));
    for (auto& e : c.entries) e = entry();
    return c;
  }
  ResumeV2 resume() { return {opt_text(), u64(), opt_u64(), text(), u64()}; }
  ResumeAcceptedV2 accepted() { return {static_cast<ResumeAcceptMode>(rng_() % 3), u64()}; }
  RenderAckV2 render_ack() { return {text(), u64(), u64()}; }
  RequestSnapshotV2 request_snapshot() {
    return {opt_text(), static_cast<SnapshotRequestReason>(rng_() % 5), u16(), u16()};
  }
  InputAckV2 input_ack() { return {text(), u64()}; }
  ResizeEventV2 resize() { return {u64(), u16(), u16(), text(), u64()}; }
  TerminalStreamV2 stream() {
    TerminalStreamV2 s{text(), {}};
    // Each message kind has one outcome out of eleven, with Exit as the default. The patch among
    // them may lack attrs_base_len, which is why array_form_ambiguous has an overload for streams.
    switch (rng_() % 11) {
      case 0: s.message = snapshot(); break;
      case 1: s.message = patch(); break;
      case 2: s.message = render_ack(); break;
      case 3: s.message = request_snapshot(); break;
      case 4: s.message = resume(); break;
      case 5: s.message = accepted(); break;
      case 6: s.message = TerminalStreamMessageV2::Input{text(), u64(), bytes()}; break;
      case 7: s.message = input_ack(); break;
      case 8: s.message = resize(); break;
      case 9: s.message = ResizeAckV2{u64()}; break;
      default: s.message = TerminalStreamMessageV2::Exit{coin() ? std::optional(i32()) : std::nullopt}; break;
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// The array form leaves an absent attrs_base_len out in the middle of the
// record, where a reader takes the next element for it; the system never
// writes that form, so such values are checked in the map form only.
bool array_form_ambiguous(const TerminalPatchV2& p) { return !p.attrs_base_len; }
// The check looks through the wrapper, since a patch inside a stream has the same gap. get_if
// gives null for the other message kinds, which are therefore tested in both forms.
bool array_form_ambiguous(const TerminalStreamV2& s) {
  const auto* p = std::get_if<TerminalPatchV2>(&s.message.value);
  return p && array_form_ambiguous(*p);
}
// Takes the remaining record types. For a patch or a stream the non-template overloads above match
// equally well and are preferred.
template <class T>
bool array_form_ambiguous(const T&) {
  return false;
}

// Writes the value, counts it with a separate counting writer, reads the bytes back and compares,
// once for each record form. The ASSERT macros return from this function only, so after a failure
// the calling test goes on with its next record. A failed read or comparison prints the bytes in
// hex, so the case can be replayed alone.
template <class T>
void check_round_trip(const T& v, const char* what) {
  for (const WriterSettings settings : {WriterSettings{}, WriterSettings{false, false}}) {
    if (!settings.struct_map && array_form_ambiguous(v)) continue;
    const auto bytes = encode([&](BufferWriter& w) { write_value(w, v); }, settings);
    const auto count = encoded_len([&](CountingWriter& c) { write_value(c, v); }, settings);
    ASSERT_EQ(count, bytes.size()) << what << (settings.struct_map ? " map form" : " array form");
    Reader r(bytes);
    auto back = T::deserialize(r);
    ASSERT_TRUE(back.ok()) << what << ": " << back.error().text << "\n" << to_hex(bytes);
    ASSERT_EQ(*back, v) << what << (settings.struct_map ? " map form\n" : " array form\n") << to_hex(bytes);
    // Equality alone would not notice a reader that stops before the end of the record, for
    // instance one that leaves a trailing element unread.
    ASSERT_EQ(r.remaining(), 0u) << what;
  }
}

constexpr int kRounds = 300;

// The fixed seed makes a failure repeat on the next run, and the generator is local, so the other
// test does not affect its values. Modes are not checked alone here; they are drawn as part of
// snapshots.
TEST(TerminalRoundTrip, ScreenRecords) {
  Gen g(1);
  for (int i = 0; i < kRounds; ++i) {
    check_round_trip(g.color(), "TerminalColor");
    check_round_trip(g.attr(), "CellAttr");
    check_round_trip(g.cell(), "TerminalCell");
    check_round_trip(g.run(), "CellRun");
    // The row is kept because the length check below needs the same value; a second g.row() would
    // draw another one.
    const TerminalRow row = g.row();
    check_round_trip(row, "TerminalRow");
    EXPECT_EQ(terminal_row_v2_encoded_len(row), bytes_of(row).size());
    check_round_trip(g.cursor(), "CursorState");
    check_round_trip(g.palette(), "PaletteState");
  }
}

TEST(TerminalRoundTrip, MessageBodies) {
  Gen g(2);
  for (int i = 0; i < kRounds; ++i) {
    const TerminalSnapshotV2 snap = g.snapshot();
    check_round_trip(snap, "TerminalSnapshotV2");
    CountingWriter cs;
    terminal_snapshot_v2_body_encoded_len(cs, snap);
    // The 22 bytes around the body are a one-byte map header, a one-byte string header and the 20
    // characters of the message name. Renaming the message changes this number.
    EXPECT_EQ(22 + cs.sink.total, message_of("terminal_snapshot_v2", snap).size());

    const TerminalPatchV2 patch = g.patch();
    check_round_trip(patch, "TerminalPatchV2");
    CountingWriter cp;
    terminal_patch_v2_body_encoded_len(cp, patch);
    // The same sum as for the snapshot, with a name of 17 characters: 1 + 1 + 17 = 19.
    EXPECT_EQ(19 + cp.sink.total, message_of("terminal_patch_v2", patch).size());
    // Checked alone, each operation also goes through the array form, even when its patch has no
    // attrs_base_len and skips that form as a whole.
    for (const PatchOp& op : patch.ops) check_round_trip(op, "PatchOp");

    check_round_trip(HelloV2{g.versions(), g.capabilities()}, "HelloV2");
    check_round_trip(HelloAckV2{g.u16(), g.capabilities()}, "HelloAckV2");
    check_round_trip(ProtocolRejectV2{g.text(), g.versions()}, "ProtocolRejectV2");
    check_round_trip(InputEventV2{g.text(), g.u64(), g.bytes()}, "InputEventV2");
    check_round_trip(g.input_ack(), "InputAckV2");
    check_round_trip(g.resize(), "ResizeEventV2");
    check_round_trip(ResizeAckV2{g.u64()}, "ResizeAckV2");
    check_round_trip(g.entry(), "TerminalTranscriptEntryV2");
    check_round_trip(RequestTranscriptV2{g.text(), g.opt_u64(), g.u32()}, "RequestTranscriptV2");
    check_round_trip(g.chunk(), "TranscriptChunkV2");
    check_round_trip(g.resume(), "ResumeV2");
    check_round_trip(g.accepted(), "ResumeAcceptedV2");
    check_round_trip(g.render_ack(), "RenderAckV2");
    check_round_trip(g.request_snapshot(), "RequestSnapshotV2");
    check_round_trip(g.stream(), "TerminalStreamV2");
    check_round_trip(CliStatus{g.u16(), g.u64(), g.u64(), g.u64(), g.text(), g.u64()}, "CliStatus");
    check_round_trip(CliMetadata{g.text(), g.opt_text()}, "CliMetadata");
  }
}

}  // namespace
}  // namespace nimbolux::protocol::terminal_test
