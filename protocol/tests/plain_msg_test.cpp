/*
 * Checks the decoding, encoding and size calculation of PlainMsg against exact hex and exact error
 * texts. The decode table feeds accepted and refused spellings through plain_decoded, which
 * encodes an accepted message again so that the result can be compared in its canonical form. The
 * encode and size tests pin the bytes and require plain_msg_encoded_len to agree with them. A
 * seeded generator then builds messages of each kind and sends them through encode, size and
 * decode, and the last check there fails if some kind was never generated.
 */
#include "nimbolux/protocol/plain_msg.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "frame_test_support.hpp"

namespace nimbolux::protocol {
namespace {

using namespace frame_test;

// Returns the error text, or the hex of the message encoded again. Input such as 11 and the bare
// name heartbeat therefore give the same string, and a row shows both what was accepted and how it
// is written back.
std::string plain_decoded(std::string_view hx) {
  const auto bytes = unhex(hx);
  auto m = decode_plain_msg(bytes);
  if (!m.ok()) return "err " + m.error().text;
  return "ok " + to_hex(encode_plain_msg(*m));
}

std::string hex_of(const PlainMsg& m) { return to_hex(encode_plain_msg(m)); }

const std::string kHeartbeat = S("heartbeat");
// A process exit without a code keeps its key with nil as the value; the field is not left out.
// Inputs with an absent code, an unknown key or an explicit nil all come back in this form.
const std::string kExitNoCode = "81" + S("process_exit") + "81" + S("code") + "c0";

// A message is a map with one entry, from the kind to its body, where the kind may be a str, a bin
// or an unsigned index. Heartbeat has no body and may also stand bare, by name or index; other
// kinds may not, as the bare hello_v2 and process_exit rows show.
TEST(PlainMsgDecode, Table) {
  struct Case {
    const char* name;
    std::string hex;
    std::string want;
  };
  // Indexes count from zero in the order of the name list: 0x10 is terminal_stream_v2, 0x11 is
  // heartbeat, and 0x17, or 23, is the first one out of range. The format of an index matters as
  // well as its value, since d005, an int8 holding 5, is refused. The "expected 0" and "expected
  // 2" in the length errors are the entry counts the input itself announced. Bytes after a
  // complete message are ignored, even c1, which is an error inside one.
  const std::vector<Case> cases = {
      {"bare heartbeat", kHeartbeat, ok(kHeartbeat)},
      {"index 17", "11", ok(kHeartbeat)},
      {"heartbeat: nil", "81" + kHeartbeat + "c0", ok(kHeartbeat)},
      {"17: nil", "8111c0", ok(kHeartbeat)},
      {"heartbeat: 0", "81" + kHeartbeat + "00", "err wrong msgpack marker FixPos(0)"},
      {"empty map", "80", "err array had incorrect length, expected 0"},
      {"two entries", "82" + kHeartbeat + "c0" + kHeartbeat + "c0", "err array had incorrect length, expected 2"},
      {"bare hello_v2", S("hello_v2"), "err invalid type: unit variant, expected newtype variant"},
      {"bare process_exit", S("process_exit"), "err invalid type: unit variant, expected struct variant"},
      {"letter case", "81" + S("Heartbeat") + "c0",
       "err unknown variant `Heartbeat`, expected one of `hello_v2`, `hello_ack_v2`, `protocol_reject_v2`, "
       "`resume_v2`, `resume_accepted_v2`, `process_exit`, `terminal_snapshot_v2`, `terminal_patch_v2`, "
       "`render_ack_v2`, `request_snapshot_v2`, `request_transcript_v2`, `transcript_chunk_v2`, `input_event_v2`, "
       "`input_ack_v2`, `resize_event_v2`, `resize_ack_v2`, `terminal_stream_v2`, `heartbeat`, `cli_status`, "
       "`cli_metadata`, `workspace_request`, `workspace_response`, `workspace_event`"},
      {"key 23", "8117c0", "err invalid value: integer `23`, expected variant index 0 <= i < 23"},
      {"key int8 5", "81d005c0", "err invalid type: integer `5`, expected variant identifier"},
      {"key nil", "81c0c0", "err invalid type: unit value, expected variant identifier"},
      {"key true", "81c3c0", "err invalid type: boolean `true`, expected variant identifier"},
      {"key float", "81ca3f800000c0", "err invalid type: floating point `1.0`, expected variant identifier"},
      {"key array", "8190c0", "err invalid type: sequence, expected variant identifier"},
      {"key ext", "81d40100c0", "err invalid type: newtype struct, expected variant identifier"},
      {"key reserved", "81c1", "err wrong msgpack marker Reserved"},
      {"key not utf-8", "81a2c328c0",
       "err string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bin key", "81" + B("heartbeat") + "c0", ok(kHeartbeat)},
      {"key 16 is terminal_stream_v2", "8110" + std::string("82") + S("stream_id") + S("s") + S("message") + "81" +
                                           S("resize_ack") + "81" + S("resize_seq") + "01",
       ok("81" + S("terminal_stream_v2") + "82" + S("stream_id") + S("s") + S("message") + "81" + S("resize_ack") +
          "81" + S("resize_seq") + "01")},
      {"empty input", "", "err IO error while reading marker: failed to fill whole buffer"},
      {"trailing bytes", kHeartbeat + "c1c1", ok(kHeartbeat)},
      {"process_exit {}", "81" + S("process_exit") + "80", ok(kExitNoCode)},
      {"process_exit other key", "81" + S("process_exit") + "81" + S("status") + "05", ok(kExitNoCode)},
      {"process_exit index key", "81" + S("process_exit") + "8100ff",
       ok("81" + S("process_exit") + "81" + S("code") + "ff")},
      {"process_exit bin key", "81" + S("process_exit") + "81" + B("code") + "05",
       ok("81" + S("process_exit") + "81" + S("code") + "05")},
      {"process_exit [5, 6]", "81" + S("process_exit") + "920506", "err array had incorrect length, expected 1"},
      {"process_exit [5]", "81" + S("process_exit") + "9105", ok("81" + S("process_exit") + "81" + S("code") + "05")},
      {"process_exit []", "81" + S("process_exit") + "90",
       "err invalid length 0, expected struct variant PlainMsg::ProcessExit with 1 element"},
      {"process_exit empty bin", "81" + S("process_exit") + "c400",
       "err invalid length 0, expected struct variant PlainMsg::ProcessExit with 1 element"},
      {"process_exit bin", "81" + S("process_exit") + "c40107", "err invalid type: integer `7`, expected option"},
      {"process_exit string", "81" + S("process_exit") + S("x"),
       "err invalid type: string \"x\", expected struct variant PlainMsg::ProcessExit"},
      {"process_exit integer", "81" + S("process_exit") + "07",
       "err invalid type: integer `7`, expected struct variant PlainMsg::ProcessExit"},
      {"process_exit key true", "81" + S("process_exit") + "81c305",
       "err invalid type: boolean `true`, expected field identifier"},
      {"process_exit code twice", "81" + S("process_exit") + "82" + S("code") + "c0" + S("code") + "01",
       "err duplicate field `code`"},
      {"process_exit code too wide", "81" + S("process_exit") + "81" + S("code") + "ce80000000",
       "err invalid value: integer `2147483648`, expected i32"},
      {"input without stream id", "81" + S("input_event_v2") + "82" + S("input_seq") + "01" + S("bytes") + "90",
       ok("81" + S("input_event_v2") + "83" + S("input_stream_id") + S("legacy") + S("input_seq") + "01" +
          S("bytes") + "90")},
      {"body error unchanged", "81" + S("cli_metadata") + "80", "err missing field `project_path`"},
  };
  // The comparison covers the whole error text, so a change of wording in the decoder fails here
  // too.
  for (const auto& c : cases) EXPECT_EQ(plain_decoded(c.hex), c.want) << c.name;
}

TEST(PlainMsgDecode, WrapperTakesNoNestingLevel) {
  // The arrays sit under an unknown key x, so skipped values count against the nesting limit just
  // as known ones do.
  auto with = [](std::size_t arrays) {
    return "81" + S("process_exit") + "82" + S("code") + "c0" + S("x") + nested_arrays(arrays);
  };
  // The body map and 1022 arrays make 1023 containers inside the wrapper and still decode; one
  // array more is refused. If the wrapper used up a level, this first line would fail.
  EXPECT_EQ(plain_decoded(with(1022)), ok(kExitNoCode));
  EXPECT_EQ(plain_decoded(with(1023)), "err depth limit exceeded");
}

TEST(PlainMsgEncode, ExactBytes) {
  // Index 0 selects the operation that is written as capabilities. It has no argument, so its map
  // holds op alone.
  WorkspaceRequestEnvelope req{"r", "p", 5, std::nullopt, WorkspaceRequest{std::in_place_index<0>}};
  WorkspaceEventEnvelope ev{"p", 1, GitProgressEvent{"o", "ph", "m", std::nullopt, false, std::nullopt}};
  struct Case {
    const char* name;
    PlainMsg msg;
    std::string hex;
  };
  // An absent optional is written as nil under its key, so map headers do not depend on what is
  // set: the request stays at 85 without its idempotency key. Input bytes change form with their
  // length: none gives the empty array 90, while one byte gives the bin c40141. The heartbeat row
  // is spelled out in full: a9 is the header of a 9-byte str.
  const std::vector<Case> cases = {
      {"heartbeat", PlainMsgHeartbeat{}, "a9686561727462656174"},
      {"process_exit absent", PlainMsgProcessExit{}, kExitNoCode},
      {"process_exit -1", PlainMsgProcessExit{-1}, "81" + S("process_exit") + "81" + S("code") + "ff"},
      {"input no bytes", InputEventV2{"s", 1, {}},
       "81" + S("input_event_v2") + "83" + S("input_stream_id") + S("s") + S("input_seq") + "01" + S("bytes") + "90"},
      {"input one byte", InputEventV2{"s", 1, {0x41}},
       "81" + S("input_event_v2") + "83" + S("input_stream_id") + S("s") + S("input_seq") + "01" + S("bytes") +
           "c40141"},
      {"request without idempotency key", req,
       "81" + S("workspace_request") + "85" + S("request_id") + S("r") + S("project_id") + S("p") +
           S("deadline_unix_ms") + "05" + S("idempotency_key") + "c0" + S("operation") + "81" + S("op") +
           S("capabilities")},
      {"metadata without project id", CliMetadata{"/p", std::nullopt},
       "81" + S("cli_metadata") + "82" + S("project_path") + S("/p") + S("project_id") + "c0"},
      {"git_progress without percent and success", ev,
       "81" + S("workspace_event") + "83" + S("project_id") + S("p") + S("event_seq") + "01" + S("event") + "82" +
           S("kind") + S("git_progress") + S("value") + "86" + S("operation_id") + S("o") + S("phase") + S("ph") +
           S("message") + S("m") + S("percent") + "c0" + S("completed") + "c2" + S("success") + "c0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(c.msg), to_hex(unhex(c.hex))) << c.name;
    // The length is computed by a separate function, so each row checks it against the expected
    // bytes as well.
    EXPECT_EQ(plain_msg_encoded_len(c.msg), unhex(c.hex).size()) << c.name;
  }
}

TEST(PlainMsgEncode, StreamVariantsCarryTheKindBodies) {
  // Every stream variant but input and exit: the kind's body under the short name.
  const std::vector<std::pair<TerminalStreamMessageV2, PlainMsg>> pairs = {
      {TerminalSnapshotV2{}, TerminalSnapshotV2{}},
      {TerminalPatchV2{"run", 1, 2, 3, {}, 4, {}}, TerminalPatchV2{"run", 1, 2, 3, {}, 4, {}}},
      {RenderAckV2{"run", 1, 2}, RenderAckV2{"run", 1, 2}},
      {RequestSnapshotV2{}, RequestSnapshotV2{}},
      {ResumeV2{"run", 1, 2, "s", 3}, ResumeV2{"run", 1, 2, "s", 3}},
      {ResumeAcceptedV2{ResumeAcceptMode::sending_snapshot, 9}, ResumeAcceptedV2{ResumeAcceptMode::sending_snapshot, 9}},
      {InputAckV2{"s", 4}, InputAckV2{"s", 4}},
      {ResizeEventV2{1, 80, 24, "s", 2}, ResizeEventV2{1, 80, 24, "s", 2}},
      {ResizeAckV2{7}, ResizeAckV2{7}},
  };
  // Both variants are built from equal values, so any difference after the name comes from the
  // serializers.
  for (const auto& [stream, msg] : pairs) {
    const auto s = encode([&](BufferWriter& w) { TerminalStreamMessageV2::serialize(w, stream); });
    const auto m = encode_plain_msg(msg);
    // The name is looked up by variant index, so the name table must list its entries in the order
    // of the alternatives.
    const std::string short_name = S(kTerminalStreamMessageV2Names[stream.value.index()]);
    const std::string long_name = S(msg.wire_name());
    // Cuts off the one-byte map header, two hex digits, and the name, then compares the bodies.
    // For resize_ack the name takes 11 bytes with its header, so 24 digits go; for resize_ack_v2
    // it takes 14 bytes and 30 digits go.
    EXPECT_EQ(to_hex(s).substr(2 + short_name.size()), to_hex(m).substr(2 + long_name.size())) << long_name;
  }
}

TEST(PlainMsgSize, ProcessExitAndHeartbeat) {
  EXPECT_EQ(plain_msg_encoded_len(PlainMsgHeartbeat{}), 10u);
  // The fixed part is 20 bytes: 1 for the outer map, 13 for process_exit, 1 for the inner map and
  // 5 for code. The value adds 1 byte for nil or -32, 2 for -33 or 200, 3 for -129 or -200, and 5
  // for 70000. The neighbours -32 and -33 sit on either side of the smallest one-byte negative
  // number.
  const std::vector<std::pair<std::optional<std::int32_t>, std::uint64_t>> cases = {
      {std::nullopt, 21}, {0, 21},    {-1, 21},   {-32, 21},   {-33, 22},
      {200, 22},          {-200, 23}, {-129, 23}, {70000, 25},
  };
  for (const auto& [code, want] : cases) {
    const PlainMsg m = PlainMsgProcessExit{code};
    EXPECT_EQ(plain_msg_encoded_len(m), want) << code.value_or(999);
    EXPECT_EQ(encode_plain_msg(m).size(), want);
  }
}

// ---- Property: every kind, every operation, response kind and event kind --------------------

using Rng = std::mt19937_64;
// The pieces reach different str headers: up to 31 bytes fit the one-byte header, 40 need str 8
// and 300 need str 16. The non-ASCII pieces have more bytes than characters, which would expose a
// size counted in characters.
std::string text(Rng& g) {
  static const std::string kPieces[] = {"", "a", "legacy", "é", "日本", std::string(40, 'x'), std::string(300, 'y')};
  return kPieces[g() % std::size(kPieces)];
}
// The random shift spreads values over all bit lengths. Without it nearly every number would need
// the full 64-bit form and the shorter integer forms would hardly be tried.
std::uint64_t num(Rng& g) { return g() >> (g() % 64); }
// At least a third of the results are empty, because an empty byte string has its own encoding.
// The others run up to 299 bytes, past the 255 that a bin 8 header can announce.
std::vector<std::uint8_t> bytes(Rng& g) {
  std::vector<std::uint8_t> b(g() % 3 == 0 ? 0 : g() % 300);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}
// The cast keeps the low 32 bits, so short shifts can give negative codes and long shifts small
// positive ones.
std::optional<std::int32_t> code(Rng& g) {
  if (g() % 3 == 0) return std::nullopt;
  return static_cast<std::int32_t>(g() >> (g() % 64));
}
std::vector<Capability> caps(Rng& g) {
  std::vector<Capability> c;
  for (std::uint64_t k = g() % 5; k > 0; --k) c.push_back(Capability(g() % 10));
  return c;
}
TerminalRow row(Rng& g) { return TerminalRow{num(g), g() % 2 == 0, {}}; }

// Builds one default-constructed V for each index in the sequence. The caller supplies the number
// of alternatives, so a longer variant is covered without a change here.
template <class V, std::size_t... I>
std::vector<V> every_alternative(std::index_sequence<I...>) {
  return {V(std::in_place_index<I>)...};
}

// The draws stand in braced lists, which are evaluated from left to right, so a seed gives the
// same messages each time. In a parenthesized call the order of the arguments would be
// unspecified. A draw added in the middle changes all values after it.
std::vector<PlainMsg> generated(Rng& g) {
  std::vector<PlainMsg> out;
  out.push_back(HelloV2{{2, static_cast<std::uint16_t>(g())}, caps(g)});
  out.push_back(HelloAckV2{static_cast<std::uint16_t>(g()), caps(g)});
  out.push_back(ProtocolRejectV2{text(g), {1, 2, 300}});
  out.push_back(ResumeV2{g() % 2 ? std::optional<std::string>(text(g)) : std::nullopt, num(g),
                         g() % 2 ? std::optional<std::uint64_t>(num(g)) : std::nullopt, text(g), num(g)});
  out.push_back(ResumeAcceptedV2{ResumeAcceptMode(g() % 3), num(g)});
  out.push_back(PlainMsgProcessExit{code(g)});
  TerminalSnapshotV2 snap;
  snap.terminal_run_id = text(g);
  snap.state_seq = num(g);
  snap.title = text(g);
  snap.screen_rows = {row(g), row(g)};
  snap.attrs = {CellAttr{}};
  out.push_back(snap);
  out.push_back(TerminalPatchV2{text(g), num(g), num(g), num(g), {CellAttr{}},
                                g() % 2 ? std::optional<std::uint32_t>(7) : std::nullopt, {}});
  out.push_back(RenderAckV2{text(g), num(g), num(g)});
  out.push_back(RequestSnapshotV2{});
  out.push_back(RequestTranscriptV2{text(g), g() % 2 ? std::optional<std::uint64_t>(num(g)) : std::nullopt,
                                    static_cast<std::uint32_t>(g())});
  TranscriptChunkV2 chunk{text(g), num(g), {}, {CellAttr{}}, g() % 2 == 0};
  chunk.entries.push_back(TerminalTranscriptEntryV2{num(g), text(g), num(g), TerminalTranscriptEntryKind(g() % 3),
                                                    80, {row(g)}, num(g), std::nullopt});
  out.push_back(chunk);
  out.push_back(InputEventV2{text(g), num(g), bytes(g)});
  out.push_back(InputAckV2{text(g), num(g)});
  out.push_back(ResizeEventV2{num(g), 80, 24, text(g), num(g)});
  out.push_back(ResizeAckV2{num(g)});
  out.push_back(TerminalStreamV2{text(g), TerminalStreamMessageV2::Input{text(g), num(g), bytes(g)}});
  out.push_back(TerminalStreamV2{text(g), TerminalStreamMessageV2::Exit{code(g)}});
  out.push_back(TerminalStreamV2{text(g), InputAckV2{text(g), num(g)}});
  out.push_back(PlainMsgHeartbeat{});
  out.push_back(CliStatus{static_cast<std::uint16_t>(g()), num(g), num(g), num(g), text(g), num(g)});
  out.push_back(CliMetadata{text(g), g() % 2 ? std::optional<std::string>(text(g)) : std::nullopt});
  auto opt_text = [&]() { return g() % 2 ? std::optional<std::string>(text(g)) : std::nullopt; };
  for (auto& op : every_alternative<WorkspaceRequest>(std::make_index_sequence<kWorkspaceOperationCount>()))
    out.push_back(WorkspaceRequestEnvelope{text(g), text(g), num(g), opt_text(), std::move(op)});
  for (auto& resp : every_alternative<WorkspaceResponse>(
           std::make_index_sequence<std::variant_size_v<WorkspaceResponse>>()))
    out.push_back(WorkspaceResponseEnvelope{text(g), text(g), WorkspaceResult{std::move(resp)}});
  // The loop above wraps only successful responses, so the error side of WorkspaceResult needs a
  // message of its own.
  out.push_back(WorkspaceResponseEnvelope{
      text(g), text(g), WorkspaceResult{WorkspaceError{WorkspaceErrorCode(g() % 13), text(g), g() % 2 == 0}}});
  out.push_back(WorkspaceEventEnvelope{
      text(g), num(g),
      GitProgressEvent{text(g), text(g), text(g), g() % 2 ? std::optional<std::uint8_t>(g()) : std::nullopt,
                       g() % 2 == 0, g() % 2 ? std::optional<bool>(g() % 2 == 0) : std::nullopt}});
  out.push_back(WorkspaceEventEnvelope{text(g), num(g), GitStatusChangedEvent{text(g)}});
  out.push_back(WorkspaceEventEnvelope{text(g), num(g), ShellOutputEvent{text(g), num(g), bytes(g)}});
  out.push_back(WorkspaceEventEnvelope{text(g), num(g), ShellExitEvent{text(g), code(g)}});
  return out;
}

TEST(PlainMsgProperty, SizeEqualsBytesAndDecodeRoundTrips) {
  Rng g(11);
  // One flag for each kind name; the variant index of a message picks the flag, so names and
  // alternatives must line up.
  std::vector<bool> kinds_seen(std::size(kPlainMsgNames));
  for (int round = 0; round < 40; ++round) {
    for (const PlainMsg& m : generated(g)) {
      kinds_seen[m.value.index()] = true;
      const auto bytes = encode_plain_msg(m);
      // Size and bytes are compared before decoding, so a wrong length is reported by itself and
      // stops the test at the first such message.
      ASSERT_EQ(plain_msg_encoded_len(m), bytes.size()) << m.wire_name();
      auto back = decode_plain_msg(bytes);
      ASSERT_TRUE(back.ok()) << m.wire_name() << ": " << back.error().text;
      EXPECT_TRUE(*back == m) << m.wire_name();
      // 0x81 opens the one-entry map, and 0xa9 is the 9-byte str header of a bare heartbeat.
      ASSERT_TRUE(bytes[0] == 0x81 || bytes[0] == 0xa9);
    }
  }
  // A kind added to the name table but not to generated() fails here, with its name in the
  // message.
  for (std::size_t k = 0; k < kinds_seen.size(); ++k) EXPECT_TRUE(kinds_seen[k]) << kPlainMsgNames[k];
}

}  // namespace
}  // namespace nimbolux::protocol
