// Workspace events and their envelope: the written form, both key orders of
// the tag map (direct and held body), the array form and the edge cases.
#include "workspace_records_test_support.hpp"

namespace nimbolux::protocol::workspace_test {
namespace {

// Decodes one event and writes it again, so a table row can state its whole outcome as one string:
// "ok " plus the bytes of the written form, or "err " plus the error text. Different inputs for
// the same value therefore give the same result, for example a body read from a map and from an
// array.
std::string read_event(std::string_view hx) {
  const std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto v = decode_workspace_event(r);
  if (!v.ok()) return "err " + v.error().text;
  return "ok " + to_hex(encode([&](BufferWriter& w) { write_workspace_event(w, *v); }));
}
// Same scheme as read_event, one level up: the envelope is decoded with its event inside, and an
// error from the inner event comes back as the envelope's error.
std::string read_envelope(std::string_view hx) {
  const std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto v = decode_workspace_event_envelope(r);
  if (!v.ok()) return "err " + v.error().text;
  return "ok " + to_hex(encode_workspace_event_envelope(*v));
}
// Builds the expected string from a typed value with the same writer that read_event uses. This
// checks what was decoded; the bytes of the writer itself are pinned in the WrittenForm test.
std::string ok_event(const WorkspaceEvent& e) {
  return "ok " + to_hex(encode([&](BufferWriter& w) { write_workspace_event(w, e); }));
}


// 86 is the header of a map with six entries, so it must change along with the number of kv calls.
// The parameters are raw hex, which lets a row put in values of the wrong type or range. The
// defaults, nil (c0) and true (c3), mirror the defaults of progress() below.
std::string progress_map(const std::string& percent = "c0", const std::string& success = "c3") {
  return "86" + kv("operation_id", S("op")) + kv("phase", S("fetch")) + kv("message", S("m")) +
         kv("percent", percent) + kv("completed", "c3") + kv("success", success);
}
// Typed counterpart of progress_map(): called without arguments, the two describe the same event,
// with completed set to true in both. Change them together.
GitProgressEvent progress(std::optional<std::uint8_t> percent = std::nullopt, std::optional<bool> success = true) {
  return {"op", "fetch", "m", percent, true, success};
}
// bytes is a complete encoded value, so the caller picks its form: c4024142 is a byte string of
// two bytes, 924142 an array of the two integers 0x41 and 0x42, and 90 an empty array.
std::string output_map(const std::string& bytes) {
  return "83" + kv("shell_id", S("s")) + kv("output_seq", "01") + kv("bytes", bytes);
}
// code_entry is a whole key and value pair, not just the value, so that a row can leave the key
// out. The header follows it: 81 for shell_id alone, 82 with the extra entry.
std::string exit_map(const std::string& code_entry = "") {
  return (code_entry.empty() ? "81" : "82") + kv("shell_id", S("s")) + code_entry;
}

// Pins the exact bytes that are written: the fields in the order project_id, event_seq, event, and
// inside the event "kind" before "value". The reading tests lean on this, because their expected
// strings come from the same writer.
TEST(WorkspaceEventWrite, WrittenForm) {
  const WorkspaceEventEnvelope env{"p", 7, WorkspaceEvent{progress()}};
  const std::string expect = "83" + kv("project_id", S("p")) + kv("event_seq", "07") +
                             kv("event", "82" + kKind + S("git_progress") + kValue + progress_map());
  // The expectation goes through hex and back so that spacing in the literals plays no part in the
  // comparison.
  EXPECT_EQ(to_hex(encode_workspace_event_envelope(env)), to_hex(hex(expect)));
  EXPECT_EQ(workspace_event_envelope_encoded_len(env), encode_workspace_event_envelope(env).size());

  // Cases where the written form is a choice. Empty bytes become an empty array (90) while one
  // byte becomes a byte string (c40141). A missing exit code is written as nil and its key stays.
  // The code -200 lies below the int 8 limit of -128, so it takes int 16: 65536 - 200 = 65336 =
  // 0xff38, written d1ff38.
  const std::vector<std::pair<WorkspaceEvent, std::string>> bodies = {
      {GitStatusChangedEvent{"f"}, "82" + kKind + S("git_status_changed") + kValue + "81" + kv("fingerprint", S("f"))},
      {ShellOutputEvent{"s", 1, {}}, "82" + kKind + S("shell_output") + kValue + output_map("90")},
      {ShellOutputEvent{"s", 1, {0x41}}, "82" + kKind + S("shell_output") + kValue + output_map("c40141")},
      {ShellExitEvent{"s", std::nullopt}, "82" + kKind + S("shell_exit") + kValue + exit_map(kv("code", "c0"))},
      {ShellExitEvent{"s", -200}, "82" + kKind + S("shell_exit") + kValue + exit_map(kv("code", "d1ff38"))},
  };
  for (const auto& [event, hx] : bodies)
    EXPECT_EQ(to_hex(encode([&](BufferWriter& w) { write_workspace_event(w, event); })), to_hex(hex(hx)));
}

// The place of "kind" decides the path. When it comes first, the body is read directly into its
// type; when "value" comes first, the body is held until the kind is known and then read from the
// held form. The paths differ in places, so many rows come in pairs. A byte string for the output
// bytes is accepted directly but refused when held, and a uint 16 field key (cd0000) is likewise
// accepted directly and refused when held.
TEST(WorkspaceEventRead, EdgeCases) {
  // This body is read as a struct variant and has to be a map: the rows that give it as an array
  // or a byte string fail. The progress body is a struct of its own and may also be an array, of
  // exactly six elements. Five and seven give different errors, and seven is worded differently
  // again when held.
  const std::string status_body = "81" + kv("fingerprint", S("f"));
  const std::string ok_status = ok_event(GitStatusChangedEvent{"f"});
  // The result for a code that is nil and for one whose key is absent; both read as no value. The
  // same goes for percent and success in a progress event, whereas completed, shell_id and bytes
  // must be present.
  const std::string ok_exit = ok_event(ShellExitEvent{"s", std::nullopt});
  // name appears in the failure message, hex is the input, and expect is the full string from
  // read_event, error wording included.
  struct Row {
    std::string name, hex, expect;
  };
  // Rules for the tag map. A kind may be a name, an index from 0 to 3, or a one-entry map from the
  // name to nil; that last form is refused in the array form of the event. The index 03 works, but
  // the same number as int 8 (d003) does not. Keys 00 and 01 stand for "kind" and "value". Other
  // names and other non-negative integers are skipped with their values, while a negative or nil
  // key is an error. A repeated key fails even if its value is the same.
  const std::vector<Row> rows = {
      {"progress, kind first", "82" + kKind + S("git_progress") + kValue + progress_map(), ok_event(progress())},
      {"progress, value first", "82" + kValue + progress_map() + kKind + S("git_progress"), ok_event(progress())},
      {"output bin, kind first", "82" + kKind + S("shell_output") + kValue + output_map("c4024142"),
       ok_event(ShellOutputEvent{"s", 1, {0x41, 0x42}})},
      {"output bin, value first", "82" + kValue + output_map("c4024142") + kKind + S("shell_output"),
       "err invalid type: byte array, expected a sequence"},
      {"output array, value first", "82" + kValue + output_map("924142") + kKind + S("shell_output"),
       ok_event(ShellOutputEvent{"s", 1, {0x41, 0x42}})},
      {"output array, kind first", "82" + kKind + S("shell_output") + kValue + output_map("924142"),
       ok_event(ShellOutputEvent{"s", 1, {0x41, 0x42}})},
      {"wrapped kind", "82" + kKind + "81" + S("shell_exit") + "c0" + kValue + exit_map(), ok_exit},
      {"wrapped kind with a value", "82" + kKind + "81" + S("shell_exit") + "00" + kValue + exit_map(),
       "err wrong msgpack marker FixPos(0)"},
      {"wrapped kind of two entries", "82" + kKind + "82" + S("shell_exit") + "c0" + S("x") + "c0" + kValue +
       exit_map(), "err array had incorrect length, expected 2"},
      {"array with wrapped kind", "92 81" + S("shell_exit") + "c0" + exit_map(),
       "err invalid type: map, expected variant identifier"},
      {"array by name", "92" + S("shell_exit") + exit_map(), ok_exit},
      {"array by index", "92 03" + exit_map(), ok_exit},
      {"array of one", "91 03", "err invalid length 1, expected adjacently tagged enum WorkspaceEvent"},
      {"empty array", "90", "err invalid length 0, expected adjacently tagged enum WorkspaceEvent"},
      {"array of three", "93 03" + exit_map() + "c0", "err array had incorrect length, expected 2"},
      {"kind 4", "82" + kKind + "04" + kValue + exit_map(),
       "err invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"kind in other case", "82" + kKind + S("Shell_exit") + kValue + exit_map(),
       "err unknown variant `Shell_exit`, expected one of `git_progress`, `git_status_changed`, `shell_output`, "
       "`shell_exit`"},
      {"kind as int 8", "82" + kKind + "d003" + kValue + exit_map(),
       "err invalid type: integer `3`, expected variant identifier"},
      {"kind as bin", "82" + kKind + B("shell_exit") + kValue + exit_map(), ok_exit},
      {"progress without value", "81" + kKind + S("git_progress"), "err missing field `value`"},
      {"value without kind", "81" + kValue + exit_map(), "err missing field `kind`"},
      {"empty map", "80", "err missing field `kind`"},
      {"other keys everywhere", "85" + kv("a", "81a1789100") + kKind + S("git_status_changed") + kv("b", "c3") +
       kValue + status_body + kv("c", "cb3ff0000000000000"), ok_status},
      {"other keys everywhere, value first", "85" + kv("a", "c0") + kValue + status_body + kv("b", "92c0c0") + kKind +
       S("git_status_changed") + "07 c2", ok_status},
      {"second kind after value", "83" + kKind + S("git_status_changed") + kValue + status_body + kKind +
       S("git_status_changed"), "err duplicate field `kind`"},
      {"second value", "83" + kValue + status_body + kValue + status_body + kKind + S("git_status_changed"),
       "err duplicate field `value`"},
      {"negative key", "82 ff c0" + kKind + S("shell_exit"),
       "err invalid type: integer `-1`, expected \"kind\", \"value\", or other ignored fields"},
      {"nil key", "82 c0 c0" + kKind + S("shell_exit"),
       "err invalid type: unit value, expected \"kind\", \"value\", or other ignored fields"},
      {"integer keys", "82 00" + S("git_status_changed") + "01" + status_body, ok_status},
      {"integer key 2 skipped", "83 00" + S("git_status_changed") + "02 c3 01" + status_body, ok_status},
      {"status body as array", "82" + kKind + S("git_status_changed") + kValue + "91" + S("f"),
       "err invalid type: sequence, expected struct variant WorkspaceEvent::GitStatusChanged"},
      {"status body as array, held", "82" + kValue + "91" + S("f") + kKind + S("git_status_changed"),
       "err invalid type: sequence, expected struct variant WorkspaceEvent::GitStatusChanged"},
      {"status body as bin", "82" + kKind + S("git_status_changed") + kValue + "c40161",
       "err invalid type: byte array, expected struct variant WorkspaceEvent::GitStatusChanged"},
      {"progress as array of 6", "82" + kKind + S("git_progress") + kValue + "96" + S("op") + S("fetch") + S("m") +
       "c0 c3 c3", ok_event(progress())},
      {"progress as array of 6, held", "82" + kValue + "96" + S("op") + S("fetch") + S("m") + "c0 c3 c3" + kKind +
       S("git_progress"), ok_event(progress())},
      {"progress as array of 5", "82" + kKind + S("git_progress") + kValue + "95" + S("op") + S("fetch") + S("m") +
       "c0 c3", "err invalid length 5, expected struct GitProgressEvent with 6 elements"},
      {"progress as array of 7", "82" + kKind + S("git_progress") + kValue + "97" + S("op") + S("fetch") + S("m") +
       "c0 c3 c3 c3", "err array had incorrect length, expected 6"},
      {"progress as array of 7, held", "82" + kValue + "97" + S("op") + S("fetch") + S("m") + "c0 c3 c3 c3" + kKind +
       S("git_progress"), "err invalid length 7, expected 6 elements in sequence"},
      {"progress as bin", "82" + kKind + S("git_progress") + kValue + "c40161",
       "err invalid type: integer `97`, expected a string"},
      {"percent 255", "82" + kKind + S("git_progress") + kValue + progress_map("ccff"), ok_event(progress(255))},
      {"percent 256", "82" + kKind + S("git_progress") + kValue + progress_map("cd0100"),
       "err invalid value: integer `256`, expected u8"},
      {"percent -1, held", "82" + kValue + progress_map("ff") + kKind + S("git_progress"),
       "err invalid value: integer `-1`, expected u8"},
      {"percent and success absent", "82" + kKind + S("git_progress") + kValue + "84" + kv("operation_id", S("op")) +
       kv("phase", S("fetch")) + kv("message", S("m")) + kv("completed", "c3"),
       ok_event(progress(std::nullopt, std::nullopt))},
      {"success nil", "82" + kKind + S("git_progress") + kValue + progress_map("c0", "c0"),
       ok_event(progress(std::nullopt, std::nullopt))},
      {"success 1", "82" + kKind + S("git_progress") + kValue + progress_map("c0", "01"),
       "err invalid type: integer `1`, expected a boolean"},
      {"progress without completed", "82" + kKind + S("git_progress") + kValue + "83" +
       kv("operation_id", S("op")) + kv("phase", S("fetch")) + kv("message", S("m")),
       "err missing field `completed`"},
      {"code -1", "82" + kKind + S("shell_exit") + kValue + exit_map(kv("code", "ff")),
       ok_event(ShellExitEvent{"s", -1})},
      {"code 2^31-1", "82" + kKind + S("shell_exit") + kValue + exit_map(kv("code", "ce7fffffff")),
       ok_event(ShellExitEvent{"s", 2147483647})},
      {"code 2^31", "82" + kKind + S("shell_exit") + kValue + exit_map(kv("code", "ce80000000")),
       "err invalid value: integer `2147483648`, expected i32"},
      {"code nil, held", "82" + kValue + exit_map(kv("code", "c0")) + kKind + S("shell_exit"), ok_exit},
      {"code -1, held as int 16", "82" + kValue + exit_map(kv("code", "d1ffff")) + kKind + S("shell_exit"),
       ok_event(ShellExitEvent{"s", -1})},
      {"exit without shell_id", "82" + kKind + S("shell_exit") + kValue + "80", "err missing field `shell_id`"},
      {"output without bytes", "82" + kKind + S("shell_output") + kValue + "82" + kv("shell_id", S("s")) +
       kv("output_seq", "01"), "err missing field `bytes`"},
      {"held uint 16 key", "82" + kValue + "81 cd0000" + S("f") + kKind + S("git_status_changed"),
       "err invalid type: integer `0`, expected field identifier"},
      {"direct uint 16 key", "82" + kKind + S("git_status_changed") + kValue + "81 cd0000" + S("f"), ok_status},
      {"event bin", "c402 0300", "err invalid type: integer `0`, expected struct variant WorkspaceEvent::ShellExit"},
      {"event bin index 4", "c402 0400", "err invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"event empty bin", "c400", "err invalid length 0, expected adjacently tagged enum WorkspaceEvent"},
      {"event nil", "c0", "err invalid type: unit value, expected adjacently tagged enum WorkspaceEvent"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const Row& r : rows) EXPECT_EQ(read_event(r.hex), r.expect) << r.name;
}

// The envelope is an ordinary record: a map in free key order or an array of exactly three
// elements. Its field keys may be names or the indexes 0 to 2, and unknown keys such as 09 are
// skipped.
TEST(WorkspaceEventRead, Envelope) {
  // A valid event without an exit code, which keeps the rows about the envelope itself.
  const std::string event = "82" + kKind + S("shell_exit") + kValue + exit_map();
  // Expected string for project "p" with the given sequence number; the event matches the hex
  // above, with no code.
  auto ok_env = [&](std::uint64_t seq) {
    return "ok " + to_hex(encode_workspace_event_envelope({"p", seq, WorkspaceEvent{ShellExitEvent{"s", {}}}}));
  };
  struct Row {
    std::string name, hex, expect;
  };
  // The sequence number accepts wider integer forms than it needs: d007 (int 8) reads as 7, unlike
  // an int 8 kind in the event. A negative integer fails by value, a float by type, even if it is
  // whole: ca3f800000 is 1.0. In the "cut short" row the header 82 promises two entries and the
  // input ends there, so reading the next marker fails.
  const std::vector<Row> rows = {
      {"map", "83" + kv("project_id", S("p")) + kv("event_seq", "07") + kv("event", event), ok_env(7)},
      {"reordered, index keys and extras", "85 02" + event + kv("x", "c0") + "01 07 00" + S("p") + "09 c3", ok_env(7)},
      {"seq u64 max", "83" + kv("project_id", S("p")) + kv("event_seq", "cfffffffffffffffff") + kv("event", event),
       ok_env(~0ULL)},
      {"seq int 8", "83" + kv("project_id", S("p")) + kv("event_seq", "d007") + kv("event", event), ok_env(7)},
      {"seq -1", "83" + kv("project_id", S("p")) + kv("event_seq", "ff") + kv("event", event),
       "err invalid value: integer `-1`, expected u64"},
      {"seq float", "83" + kv("project_id", S("p")) + kv("event_seq", "ca3f800000") + kv("event", event),
       "err invalid type: floating point `1.0`, expected u64"},
      {"without event", "82" + kv("project_id", S("p")) + kv("event_seq", "07"), "err missing field `event`"},
      {"event twice", "84" + kv("project_id", S("p")) + kv("event_seq", "07") + kv("event", event) +
       kv("event", event), "err duplicate field `event`"},
      {"array of 3", "93" + S("p") + "07" + event, ok_env(7)},
      {"array of 4", "94" + S("p") + "07" + event + "c0", "err array had incorrect length, expected 3"},
      {"array of 2", "92" + S("p") + "07", "err invalid length 2, expected struct WorkspaceEventEnvelope with 3 elements"},
      {"empty array", "90", "err invalid length 0, expected struct WorkspaceEventEnvelope with 3 elements"},
      {"project_id as bin", "93" + B("p") + "07" + event, ok_env(7)},
      {"bin", "c40161", "err invalid type: integer `97`, expected a string"},
      {"empty bin", "c400", "err invalid length 0, expected struct WorkspaceEventEnvelope with 3 elements"},
      {"nil", "c0", "err invalid type: unit value, expected struct WorkspaceEventEnvelope"},
      {"string", "a161", "err invalid type: string \"a\", expected struct WorkspaceEventEnvelope"},
      {"cut short", "83" + kv("project_id", S("p")) + kv("event_seq", "07") + S("event") + "82",
       "err IO error while reading marker: failed to fill whole buffer"},
  };
  for (const Row& r : rows) EXPECT_EQ(read_envelope(r.hex), r.expect) << r.name;
}

// Calls the body and tag readers directly, without the tag map around them. Here the caller
// supplies the variant index, 2 for shell_output.
TEST(WorkspaceEventRead, BodyReadersOfBothPaths) {
  // Bytes as an array, the form that the direct and the held reader both accept; with a byte
  // string the held half would fail.
  const std::vector<std::uint8_t> body = hex(output_map("924142"));
  Reader r(body);
  auto direct = decode_workspace_event_body(2, r);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(std::get<ShellOutputEvent>(*direct).bytes, (std::vector<std::uint8_t>{0x41, 0x42}));
  // A fresh reader over the same bytes, since the first one has already moved past the body.
  Reader r2(body);
  // The arena is passed in to back the held value, so it has to outlive held.
  HeldArena arena;
  const Held* held = *read_held_value(r2, arena);
  auto via_held = decode_workspace_event_body_held(2, *held);
  ASSERT_TRUE(via_held.ok());
  // Comparing the two results shows that the path leaves no trace in the value.
  EXPECT_EQ(*via_held, *direct);
  // 4 is one past the last of the four kinds, 0 to 3.
  EXPECT_EQ(decode_workspace_event_body_held(4, *held).error().text,
            "invalid value: integer `4`, expected variant index 0 <= i < 4");

  // The same tag in two spellings: a one-entry map from the name to nil, and the bare index 3. The
  // tag reader accepts the map, and both give 3.
  const std::vector<std::uint8_t> tag = hex("81" + S("shell_exit") + "c0"), kind = hex("03");
  Reader t(tag), k(kind);
  EXPECT_EQ(*decode_workspace_event_tag(t), 3u);
  EXPECT_EQ(*decode_workspace_event_kind(k), 3u);
  // The kind reader takes no map, which is the difference between the two functions and the reason
  // for the "array with wrapped kind" row above.
  Reader k2(tag);
  EXPECT_EQ(decode_workspace_event_kind(k2).error().text, "invalid type: map, expected variant identifier");
}

}  // namespace
}  // namespace nimbolux::protocol::workspace_test
