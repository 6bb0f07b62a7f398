// Workspace responses: envelope, Ok/Err result, error codes, the 15 kinds,
// capabilities and file previews; byte examples and edge cases.
#include "workspace_records_test_support.hpp"

namespace nimbolux::protocol::workspace_test {
namespace {

// The values are positional, so their order must follow the members of WorkspaceCapabilities: four
// flags, then 100 for directory_page_size, 1000 for directory_entry_limit, 20 for
// git_history_page_size, the two preview limits and 3 for shell_limit. The write test and the read
// test both take their expected value from here, so changing a number means changing the hex
// bodies in both tests as well.
WorkspaceCapabilities service_capabilities() {
  return {true, true, true, true, 100, 1000, 20, 524288, 1048576, 3};
}

// Also builds the expected side of the read tests. Those compare bytes after re-encoding, so
// different input forms of one value (map, array, keys by index) must all come back as the one
// form the writer produces.
std::string response_hex(const WorkspaceResponse& r) {
  return to_hex(encode([&](BufferWriter& w) { write_workspace_response(w, r); }));
}
std::string result_hex(const WorkspaceResult& r) {
  return to_hex(encode([&](BufferWriter& w) { write_workspace_result(w, r); }));
}
// A single alternative such as BinaryPreview can be passed directly, because it converts to
// FilePreview at the call.
std::string preview_hex(const FilePreview& p) {
  return to_hex(encode([&](BufferWriter& w) { write_file_preview(w, p); }));
}

// Reports acceptance or the exact error text, without looking at the decoded value. It suits
// inputs where the question is whether they are accepted; read_response goes further and compares
// the content too.
template <class F>
std::string outcome_of(std::string_view hx, F read) {
  const std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto v = read(r);
  if (!v.ok()) return "err " + v.error().text;
  return "ok";
}
// Reads a response and re-encodes it.
std::string read_response(std::string_view hx) {
  const std::vector<std::uint8_t> bytes = hex(hx);
  Reader r(bytes);
  auto v = decode_workspace_response(r);
  // The prefixes "err " and "ok " keep the two outcomes apart in one string, so a table row needs
  // a single expected column for both.
  if (!v.ok()) return "err " + v.error().text;
  return "ok " + response_hex(*v);
}
// Builds the string read_response returns on success, so both must keep the same "ok " prefix.
std::string ok_response(const WorkspaceResponse& r) { return "ok " + response_hex(r); }

// Alternatives are chosen by index because ShellSnapshot sits at both 12 and 13, where the type
// alone could not tell them apart. The index is also the number of the kind on the wire: 14 is 0e,
// which the row "ack by index" reads back.
const WorkspaceResponse kAck{std::in_place_index<14>};

TEST(WorkspaceResponseWrite, ByteExamples) {
  // The capabilities the service reports: 192 bytes.
  const std::string caps = "82" + kKind + S("capabilities") + kValue + "8a" + kv("files", "c3") +
                           kv("git_read", "c3") + kv("git_write", "c3") + kv("shell", "c3") +
                           kv("directory_page_size", "64") + kv("directory_entry_limit", "cd03e8") +
                           kv("git_history_page_size", "14") + kv("text_preview_limit", "ce00080000") +
                           kv("image_preview_limit", "ce00100000") + kv("shell_limit", "03");
  // Index 0 is the kind "capabilities". The expected bytes show each number in its shortest form:
  // 100 is the single byte 64, 1000 is cd03e8 and 524288 is ce00080000.
  const WorkspaceResponse caps_response{std::in_place_index<0>, service_capabilities()};
  EXPECT_EQ(response_hex(caps_response), to_hex(hex(caps)));
  // Two hex digits make one byte. The count is 26 bytes up to and including the header 8a (1 + 5 +
  // 13 + 6 + 1), then 166 for the ten fields, which gives 192. This holds as long as the string
  // contains no spaces.
  EXPECT_EQ(caps.size() / 2, 192u);

  // The timed-out request: 66 bytes after the key "result".
  const WorkspaceResult timeout{WorkspaceError{WorkspaceErrorCode::timeout, "workspace request timed out", true}};
  // The map header 81 and the name "Err" take 5 bytes, then 83 opens the error. With its key, code
  // takes 13 bytes, message 36 and retryable 11, so 5 + 1 + 13 + 36 + 11 = 66. The byte bb is the
  // header of a 27-character string.
  const std::string err66 =
      "81a345727283a4636f6465a774696d656f7574a76d657373616765bb776f726b73706163652072657175657374207469"
      "6d6564206f7574a9726574727961626c65c3";
  EXPECT_EQ(result_hex(timeout), err66);
  EXPECT_EQ(err66.size() / 2, 66u);

  // Ok with ack; ack alone is 10 bytes.
  EXPECT_EQ(result_hex(WorkspaceResult{kAck}), "81a24f6b81a46b696e64a361636b");
  // An ack has no "value" entry, so its map header is 81 where the other kinds write 82. The 10
  // bytes are the header, 5 for the key and 4 for the name.
  EXPECT_EQ(response_hex(kAck), "81a46b696e64a361636b");

  // The envelope's beginning, and the "result" key before the 66 bytes.
  const WorkspaceResponseEnvelope env{"r1", "p", timeout};
  // The error result is reused, so the envelope's bytes must end in exactly the 66 bytes checked
  // above. What comes before them is 35 bytes: the header 83, both ids with their keys, and the
  // key "result".
  const std::string env_hex = to_hex(encode_workspace_response_envelope(env));
  EXPECT_EQ(env_hex, "83aa726571756573745f6964a27231aa70726f6a6563745f6964a170a6726573756c74" + err66);
  // The computed length must agree with what the encoder really writes, here 35 + 66 = 101 bytes.
  // A field added to one of the two functions and forgotten in the other shows up here.
  EXPECT_EQ(workspace_response_envelope_encoded_len(env), env_hex.size() / 2);

  // A binary preview: 32 bytes.
  EXPECT_EQ(preview_hex(BinaryPreview{"a.bin", 300}),
            "83a46b696e64a662696e617279a470617468a5612e62696ea473697a65cd012c");

  // Empty lists; shell_snapshot writes like shell_created.
  EXPECT_EQ(response_hex(WorkspaceResponse{std::in_place_index<9>}), "82" + kKind + S("git_refs") + kValue + "90");
  // An empty list still writes its "value" entry, as 90, so the header stays 82. Index 11 is
  // shell_list, index 9 above is git_refs.
  EXPECT_EQ(response_hex(WorkspaceResponse{std::in_place_index<11>}), "82" + kKind + S("shell_list") + kValue + "90");
  // The inner braces are the shell's descriptor with its seven members: id, title, 80 by 24, 0,
  // false and an empty optional. The outer four values complete the snapshot, which is why the
  // array form in the read test is a 95 holding a 97.
  const ShellSnapshot snap{{"shell-1", "Shell 1", 80, 24, 0, false, std::nullopt}, 0, 0, {}, false};
  const std::string snap_hex = hex_of(kShellSnapshot, snap);
  // The payload is the same for 12 and 13, so the index alone decides which kind name is written.
  EXPECT_EQ(response_hex(WorkspaceResponse{std::in_place_index<12>, snap}),
            "82" + kKind + S("shell_created") + kValue + snap_hex);
  EXPECT_EQ(response_hex(WorkspaceResponse{std::in_place_index<13>, snap}),
            "82" + kKind + S("shell_snapshot") + kValue + snap_hex);

  // Image preview bytes: empty as 90, otherwise bin.
  EXPECT_EQ(preview_hex(ImagePreview{"i", "image/png", 1, 1, {}, false}),
            "87" + kKind + S("image") + kv("path", S("i")) + kv("mime", S("image/png")) + kv("width", "01") +
                kv("height", "01") + kv("bytes", "90") + kv("truncated", "c2"));
  // c402ff00 is a bin 8 header, the length 02 and the two bytes. The empty case above uses the
  // empty array 90 instead of c400, so a change to the bytes writer has to keep both forms.
  EXPECT_EQ(preview_hex(ImagePreview{"i", "image/png", 1, 1, {0xff, 0}, false}),
            "87" + kKind + S("image") + kv("path", S("i")) + kv("mime", S("image/png")) + kv("width", "01") +
                kv("height", "01") + kv("bytes", "c402ff00") + kv("truncated", "c2"));
  // Map headers: one entry more than the variant's fields.
  EXPECT_EQ(preview_hex(TextPreview{}).substr(0, 2), "85");
  // Archive has path, format, entries and has_more; with "kind" that makes five entries, so 85. By
  // the same count database has five fields and gives 86, and too_large has three and gives 84.
  EXPECT_EQ(preview_hex(ArchivePreview{}).substr(0, 2), "85");
  EXPECT_EQ(preview_hex(DatabasePreview{}).substr(0, 2), "86");
  EXPECT_EQ(preview_hex(TooLargePreview{}).substr(0, 2), "84");
  // All 13 codes write their names.
  for (std::size_t i = 0; i < std::size(kWorkspaceErrorCodeNames); ++i) {
    // The cast from the loop index relies on the enumerators and the name table having the same
    // order. Inserting a code in one of them alone shifts the names after it and fails here.
    const WorkspaceError e{static_cast<WorkspaceErrorCode>(i), "", false};
    EXPECT_EQ(hex_of(kWorkspaceError, e), "83" + kv("code", S(kWorkspaceErrorCodeNames[i])) + kv("message", "a0") +
                                              kv("retryable", "c2"));
  }
}

// Each row gives one input and the exact text read_response must return. Rows marked "held" put
// "value" before "kind", so the body arrives before its type is known and has to be kept until the
// kind is read. Some inputs get a different outcome on that path, and those rows fix the
// difference.
TEST(WorkspaceResponseRead, KindsAndAck) {
  // The first two digits are the map header. Rows cut them off with substr(2) and put another
  // count in front, so the header must stay one byte and no space may follow it directly.
  const std::string caps_body = "8a" + kv("files", "c3") + kv("git_read", "c3") + kv("git_write", "c3") +
                                kv("shell", "c3") + kv("directory_page_size", "64") +
                                kv("directory_entry_limit", "cd03e8") + kv("git_history_page_size", "14") +
                                kv("text_preview_limit", "ce00080000") + kv("image_preview_limit", "ce00100000") +
                                kv("shell_limit", "03");
  const std::string caps_ok = ok_response(WorkspaceResponse{std::in_place_index<0>, service_capabilities()});
  // The array form carries the values by position, without names. Rows with a wrong length are cut
  // from this string: substr(2, size - 4) drops the header 9a and the final 03, leaving nine
  // elements to go behind 99.
  const std::string caps_array = "9a c3 c3 c3 c3 64 cd03e8 14 ce00080000 ce00100000 03";
  // The kind comes first here, so the body can be read directly as its type.
  auto caps_with = [&](const std::string& value) {
    return "82" + kKind + S("capabilities") + kValue + value;
  };
  // The same body with "value" in front. Comparing a row built here with its twin from caps_with
  // shows where the held path is stricter or words its error differently.
  auto caps_held = [&](const std::string& value) {
    return "82" + kValue + value + kKind + S("capabilities");
  };
  // Fields may be named by position: 00c3 is key 0 with true, and 05cd03e8 is key 5,
  // directory_entry_limit, with 1000.
  const std::string caps_by_index = "8a 00c3 01c3 02c3 03c3 0464 05cd03e8 0614 07ce00080000 08ce00100000 0903";
  // The same ten positions, each key widened to a uint 16 (cd and two bytes). The direct path
  // accepts that width for a key, while the held path refuses it at the first key with "integer
  // `0`, expected field identifier".
  const std::string caps_by_uint16 =
      "8a cd0000c3 cd0001c3 cd0002c3 cd0003c3 cd000464 cd0005cd03e8 cd000614 cd0007ce00080000 cd0008ce00100000 "
      "cd000903";
  // The body with one field's value replaced.
  auto caps_field = [](std::string_view name, const std::string& value) {
    // Lists the fields in the order of caps_body. A name that is not in this table replaces
    // nothing and would silently give the unchanged body, so rows must spell it exactly. For
    // example, caps_field("shell_limit", "cd012c") ends with 300, which does not fit a u8.
    const std::vector<std::pair<std::string_view, std::string>> fields = {
        {"files", "c3"},           {"git_read", "c3"},           {"git_write", "c3"},
        {"shell", "c3"},           {"directory_page_size", "64"}, {"directory_entry_limit", "cd03e8"},
        {"git_history_page_size", "14"}, {"text_preview_limit", "ce00080000"},
        {"image_preview_limit", "ce00100000"}, {"shell_limit", "03"}};
    std::string b = "8a";
    for (const auto& [k, v] : fields) b += kv(k, k == name ? value : v);
    return b;
  };
  // The complete form of an empty directory page, with next_offset as nil. One row below leaves
  // that key out under an 84 header, and both must decode to the same default value.
  const std::string dir_empty = "85" + kv("path", "a0") + kv("entries", "90") + kv("next_offset", "c0") +
                                kv("has_more", "c2") + kv("capped", "c2");
  // The name takes no part in the check and is printed when a row fails, so it should say what is
  // special about the input.
  struct Row {
    std::string name, hex, expect;
  };
  // When a row adds or removes entries, its header must change with them: 8c is the ten fields
  // plus two unknown keys, 89 is the body cut before shell_limit. A bin read directly counts as a
  // sequence of integers, so c4020e00 means kind 14, ack, with the value 0, which ack refuses.
  // Even an ignored entry is bound by the nesting limit, as the 1100 nested arrays show.
  const std::vector<Row> rows = {
      {"ack", "81" + kKind + S("ack"), ok_response(kAck)},
      {"ack with nil", "82" + kKind + S("ack") + kValue + "c0", ok_response(kAck)},
      {"ack, nil first", "82" + kValue + "c0" + kKind + S("ack"), ok_response(kAck)},
      {"ack by index", "81" + kKind + "0e", ok_response(kAck)},
      {"ack wrapped", "81" + kKind + "81" + S("ack") + "c0", ok_response(kAck)},
      {"ack array", "92" + S("ack") + "c0", ok_response(kAck)},
      {"ack array of one", "91" + S("ack"), "err invalid length 1, expected adjacently tagged enum WorkspaceResponse"},
      {"ack with 0", "82" + kKind + S("ack") + kValue + "00",
       "err invalid type: integer `0`, expected unit variant WorkspaceResponse::Ack"},
      {"ack with a map", "82" + kKind + S("ack") + kValue + "80",
       "err invalid type: map, expected unit variant WorkspaceResponse::Ack"},
      {"ack with a map, held", "82" + kValue + "80" + kKind + S("ack"),
       "err invalid type: map, expected unit variant WorkspaceResponse::Ack"},
      {"capabilities without value", "81" + kKind + S("capabilities"), "err missing field `value`"},
      {"capabilities", caps_with(caps_body), caps_ok},
      {"capabilities, value first", caps_held(caps_body), caps_ok},
      {"capabilities with a note around", "83" + kv("note", "c0") + kValue + caps_body + kKind + S("capabilities"),
       caps_ok},
      {"capabilities, note between and after", "84" + kKind + S("capabilities") + kv("note", "91c0") + kValue +
       caps_body + kv("note", "c3"), caps_ok},
      {"capabilities by index", caps_with(caps_by_index), caps_ok},
      {"capabilities by index, held", caps_held(caps_by_index), caps_ok},
      {"capabilities by uint 16", caps_with(caps_by_uint16), caps_ok},
      {"capabilities by uint 16, held", caps_held(caps_by_uint16),
       "err invalid type: integer `0`, expected field identifier"},
      {"capabilities extra key and 10", caps_with("8c" + caps_body.substr(2) + kv("extra", "c0") + "0a c3"), caps_ok},
      {"capabilities key -1", caps_with("8b" + caps_body.substr(2) + "ff c0"),
       "err invalid type: integer `-1`, expected field identifier"},
      {"capabilities without shell_limit", caps_with("89" + caps_body.substr(2, caps_body.find(S("shell_limit")) - 2)),
       "err missing field `shell_limit`"},
      {"capabilities files twice", caps_with("8b" + kv("files", "c3") + caps_body.substr(2)),
       "err duplicate field `files`"},
      {"shell_limit 300", caps_with(caps_field("shell_limit", "cd012c")),
       "err invalid value: integer `300`, expected u8"},
      {"directory_page_size -1", caps_with(caps_field("directory_page_size", "ff")),
       "err invalid value: integer `-1`, expected u16"},
      {"directory_page_size 70000", caps_with(caps_field("directory_page_size", "ce00011170")),
       "err invalid value: integer `70000`, expected u16"},
      {"directory_page_size int 8 100", caps_with(caps_field("directory_page_size", "d064")), caps_ok},
      {"files 1", caps_with(caps_field("files", "01")), "err invalid type: integer `1`, expected a boolean"},
      {"files 1, held", caps_held(caps_field("files", "01")), "err invalid type: integer `1`, expected a boolean"},
      {"files string", caps_with(caps_field("files", "a178")), "err wrong msgpack marker FixStr(1)"},
      {"files string, held", caps_held(caps_field("files", "a178")),
       "err invalid type: string \"x\", expected a boolean"},
      {"capabilities array", caps_with(caps_array), caps_ok},
      {"capabilities array of 9", caps_with("99" + caps_array.substr(2, caps_array.size() - 4)),
       "err invalid length 9, expected struct WorkspaceCapabilities with 10 elements"},
      {"capabilities array of 11", caps_with("9b" + caps_array.substr(2) + "c0"),
       "err array had incorrect length, expected 10"},
      {"capabilities array of 11, held", caps_held("9b" + caps_array.substr(2) + "c0"),
       "err invalid length 11, expected 10 elements in sequence"},
      {"capabilities empty bin", caps_with("c400"),
       "err invalid length 0, expected struct WorkspaceCapabilities with 10 elements"},
      {"capabilities bin 01", caps_with("c40101"), "err invalid type: integer `1`, expected a boolean"},
      {"capabilities bin, held", caps_held("c40101"),
       "err invalid type: byte array, expected struct WorkspaceCapabilities"},
      {"directory without next_offset", "82" + kKind + S("directory") + kValue + "84" + kv("path", "a0") +
       kv("entries", "90") + kv("has_more", "c2") + kv("capped", "c2"),
       ok_response(WorkspaceResponse{std::in_place_index<1>})},
      {"directory nil next_offset", "82" + kKind + S("directory") + kValue + dir_empty,
       ok_response(WorkspaceResponse{std::in_place_index<1>})},
      {"directory missing value", "81" + kKind + S("directory"), "err missing field `value`"},
      {"value only", "81" + kValue + "01", "err missing field `kind`"},
      {"empty map", "80", "err missing field `kind`"},
      {"kind twice", "82" + kKind + S("file") + kKind + S("file"), "err duplicate field `kind`"},
      {"value twice", "83" + kKind + S("git_refs") + kValue + "90" + kValue + "90", "err duplicate field `value`"},
      {"kind Directory", "82" + kKind + S("Directory") + kValue + dir_empty,
       "err unknown variant `Directory`, expected one of `capabilities`, `directory`, `file_search`, `file`, "
       "`git_summary`, `git_status`, `git_diff`, `git_history`, `git_commit_detail`, `git_refs`, `git_mutation`, "
       "`shell_list`, `shell_created`, `shell_snapshot`, `ack`"},
      {"kind 15", "82" + kKind + "0f" + kValue + "c0",
       "err invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"kind 3 as int 8", "82" + kKind + "d003" + kValue + "c0",
       "err invalid type: integer `3`, expected variant identifier"},
      {"kind map to 1", "82" + kKind + "81" + S("file") + "01" + kValue + "c0", "err wrong msgpack marker FixPos(1)"},
      {"kind map of two", "82" + kKind + "82" + S("file") + "c0" + S("ack") + "c0",
       "err array had incorrect length, expected 2"},
      {"key true", "82 c3c0" + kKind + S("ack"),
       "err invalid type: boolean `true`, expected \"kind\", \"value\", or other ignored fields"},
      {"empty array", "90", "err invalid length 0, expected adjacently tagged enum WorkspaceResponse"},
      {"array of three", "93" + S("ack") + "c0 c0", "err array had incorrect length, expected 2"},
      {"array with wrapped kind", "92 81" + S("ack") + "c0 c0", "err invalid type: map, expected variant identifier"},
      {"bin", "c4020e00", "err invalid type: integer `0`, expected unit variant WorkspaceResponse::Ack"},
      {"bin index 15", "c4020f00", "err invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"bin of one byte", "c4010e", "err invalid length 1, expected adjacently tagged enum WorkspaceResponse"},
      {"bin caps", "c4020001", "err invalid type: integer `1`, expected struct WorkspaceCapabilities"},
      {"nil", "c0", "err invalid type: unit value, expected adjacently tagged enum WorkspaceResponse"},
      {"shell_list empty array, held", "82" + kValue + "90" + kKind + S("shell_list"),
       ok_response(WorkspaceResponse{std::in_place_index<11>})},
      {"shell_list empty bin", "82" + kKind + S("shell_list") + kValue + "c400",
       ok_response(WorkspaceResponse{std::in_place_index<11>})},
      {"shell_list empty bin, held", "82" + kValue + "c400" + kKind + S("shell_list"),
       "err invalid type: byte array, expected a sequence"},
      {"shell_list map", "82" + kKind + S("shell_list") + kValue + "80",
       "err invalid type: map, expected a sequence"},
      {"git_refs empty bin, held", "82" + kValue + "c400" + kKind + S("git_refs"),
       "err invalid type: byte array, expected a sequence"},
      {"git_refs bin 07", "82" + kKind + S("git_refs") + kValue + "c40107",
       "err invalid type: integer `7`, expected struct GitRef"},
      {"git_diff bin bytes, held", "82" + kValue + "83" + kv("bytes", "c40161") + kv("next_cursor", "c0") +
       kv("truncated", "c2") + kKind + S("git_diff"), "err invalid type: byte array, expected a sequence"},
      {"shell_snapshot like shell_created", "82" + kKind + S("shell_snapshot") + kValue + "95" +
       "97" + S("s") + S("t") + "50 18 00 c2 c0" + "00 00 90 c2",
       ok_response(WorkspaceResponse{std::in_place_index<13>,
                                     ShellSnapshot{{"s", "t", 80, 24, 0, false, std::nullopt}, 0, 0, {}, false}})},
      {"deep unknown entry", "82" + kKind + S("ack") + kv("x", repeat("91", 1100) + "c0"), "err depth limit exceeded"},
      {"cut short", "82" + kKind + S("git_refs") + kValue + "91", "err IO error while reading marker: failed to fill whole buffer"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure.
  for (const Row& r : rows) EXPECT_EQ(read_response(r.hex), r.expect) << r.name;
}

// In a preview "kind" sits in the same map as the fields, not beside a separate "value". It may
// come first or last, so fields can arrive before it is known which preview they belong to.
TEST(WorkspaceResponseRead, FilePreviews) {
  const ReadFn P = codec_reader<FilePreviewCodec>();
  auto ok_preview = [](const FilePreview& p) { return "ok " + preview_hex(p); };
  const std::string bin_ok = ok_preview(BinaryPreview{"a.bin", 300});
  // Has neither header nor kind, so that each case can put the kind in front or behind and count
  // the entries itself: two fields and one kind make 83. The size cd012c is 300.
  const std::string fields = kv("path", S("a.bin")) + kv("size", "cd012c");
  // The fourth column tells which reading path a row is for; where the paths differ, the same
  // input has one row for each. In the array form the kind is taken off first and the rest is
  // counted, so an array of two reports length 1 and an array of four length 3. Numeric keys also
  // leave the kind out: 0 is path, 1 is size, and 7 is skipped as unknown.
  run_cases({
      {"binary, kind first", P, "83" + kKind + S("binary") + fields, kBoth, bin_ok},
      {"binary, kind last", P, "83" + fields + kKind + S("binary"), kBoth, bin_ok},
      {"kind as bin key", P, "83" + B("kind") + S("binary") + fields, kBoth, bin_ok},
      {"kind index 4", P, "83" + kKind + "04" + fields, kBoth, bin_ok},
      {"kind index 4 as uint 16", P, "83" + kKind + "cd0004" + fields, kDirect, bin_ok},
      {"kind index 4 as uint 16, held", P, "83" + kKind + "cd0004" + fields, kHeld,
       "err invalid type: integer `4`, expected variant identifier"},
      {"kind index 6", P, "83" + kKind + "06" + fields, kBoth,
       "err invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"kind Text", P, "83" + kKind + S("Text") + fields, kBoth,
       "err unknown variant `Text`, expected one of `text`, `image`, `archive`, `database`, `binary`, `too_large`"},
      {"kind as int 8", P, "83" + kKind + "d004" + fields, kBoth,
       "err invalid type: integer `4`, expected variant identifier"},
      {"kind twice", P, "84" + kKind + S("binary") + kKind + S("binary") + fields, kBoth,
       "err duplicate field `kind`"},
      {"extra key mode", P, "84" + kKind + S("binary") + fields + kv("mode", "01"), kBoth, bin_ok},
      {"only kind", P, "81" + kKind + S("binary"), kBoth, "err missing field `path`"},
      {"kind and path", P, "82" + kKind + S("binary") + kv("path", S("a.bin")), kBoth, "err missing field `size`"},
      {"no kind", P, "82" + fields, kBoth, "err missing field `kind`"},
      {"array form", P, "93" + S("binary") + S("a.bin") + "cd012c", kBoth, bin_ok},
      {"array of two", P, "92" + S("binary") + S("a.bin"), kBoth,
       "err invalid length 1, expected struct variant FilePreview::Binary with 2 elements"},
      {"array of four", P, "94" + S("binary") + S("a.bin") + "cd012c 00", kBoth,
       "err invalid length 3, expected 2 elements in sequence"},
      {"empty array", P, "90", kBoth, "err missing field `kind`"},
      {"nil", P, "c0", kBoth, "err invalid type: unit value, expected internally tagged enum FilePreview"},
      {"bin", P, "c40104", kDirect, "err invalid type: byte array, expected internally tagged enum FilePreview"},
      {"bin, held", P, "c40104", kHeld, "err invalid type: byte array, expected internally tagged enum FilePreview"},
      {"key 1 sets size, 7 skipped", P, "84" + kKind + S("binary") + "00" + S("a.bin") + "01cd012c 07c3", kBoth,
       bin_ok},
      {"key 1 as uint 16", P, "83" + kKind + S("binary") + "00" + S("a.bin") + "cd0001cd012c", kBoth,
       "err invalid type: integer `1`, expected field identifier"},
      {"path as bin", P, "83" + kKind + S("binary") + kv("path", B("a.bin")) + kv("size", "cd012c"), kBoth, bin_ok},
      {"size -1", P, "83" + kKind + S("binary") + kv("path", S("a")) + kv("size", "ff"), kBoth,
       "err invalid value: integer `-1`, expected u64"},
      {"width 2^32", P, "87" + kKind + S("image") + kv("path", S("i")) + kv("mime", S("m")) +
       kv("width", "cf0000000100000000") + kv("height", "01") + kv("bytes", "90") + kv("truncated", "c2"), kBoth,
       "err invalid value: integer `4294967296`, expected u32"},
      {"truncated 1", P, "85" + kKind + S("text") + kv("path", S("p")) + kv("language", S("plain_text")) +
       kv("content", S("")) + kv("truncated", "01"), kBoth, "err invalid type: integer `1`, expected a boolean"},
      {"image bytes bin", P, "87" + kKind + S("image") + kv("path", S("i")) + kv("mime", S("m")) + kv("width", "01") +
       kv("height", "01") + kv("bytes", "c402ff00") + kv("truncated", "c2"), kBoth,
       ok_preview(ImagePreview{"i", "m", 1, 1, {0xff, 0x00}, false})},
      {"image bytes array", P, "87" + kKind + S("image") + kv("path", S("i")) + kv("mime", S("m")) +
       kv("width", "01") + kv("height", "01") + kv("bytes", "92ccff00") + kv("truncated", "c2"), kBoth,
       ok_preview(ImagePreview{"i", "m", 1, 1, {0xff, 0x00}, false})},
      {"image bytes 256", P, "87" + kKind + S("image") + kv("path", S("i")) + kv("mime", S("m")) +
       kv("width", "01") + kv("height", "01") + kv("bytes", "91cd0100") + kv("truncated", "c2"), kBoth,
       "err invalid value: integer `256`, expected u8"},
      {"archive entries empty bin", P, "85" + kKind + S("archive") + kv("path", S("a")) + kv("format", S("zip")) +
       kv("entries", "c400") + kv("has_more", "c2"), kBoth, "err invalid type: byte array, expected a sequence"},
      {"archive with an entry", P, "85" + kKind + S("archive") + kv("path", S("a")) + kv("format", S("zip")) +
       kv("entries", "91 93" + S("x") + "c2 05") + kv("has_more", "c2"), kBoth,
       ok_preview(ArchivePreview{"a", "zip", {{"x", false, 5, std::nullopt}}, false})},
      {"database with an object", P, "86" + kKind + S("database") + kv("path", S("d")) + kv("format", S("sqlite")) +
       kv("size", "00") + kv("objects", "91 94" + S("t") + S("table") + "c0 90") + kv("has_more", "c2"), kBoth,
       ok_preview(DatabasePreview{"d", "sqlite", 0, {{"t", "table", std::nullopt, {}}}, false})},
      {"database object as text", P, "86" + kKind + S("database") + kv("path", S("d")) + kv("format", S("sqlite")) +
       kv("size", "00") + kv("objects", "91a178") + kv("has_more", "c2"), kBoth,
       "err invalid type: string \"x\", expected struct DatabaseObject"},
      {"too_large", P, "84" + kKind + S("too_large") + kv("path", S("p")) + kv("size", "cd0100") + kv("limit", "64"),
       kBoth, ok_preview(TooLargePreview{"p", 256, 100})},
  });
  // A "file" response whose preview fields use uint 16 keys fails on the direct path too.
  EXPECT_EQ(read_response("82" + kKind + S("file") + kValue + "83" + kKind + S("binary") + "cd0000" + S("a") +
                          "cd000103"),
            "err invalid type: integer `0`, expected field identifier");
  // Differs from the case above just in the width of the keys: 00 and 01 are accepted where cd0000
  // and cd0001 are not. The kind comes first in both.
  EXPECT_EQ(read_response("82" + kKind + S("file") + kValue + "83" + kKind + S("binary") + "00" + S("a") + "0103"),
            ok_response(WorkspaceResponse{std::in_place_index<3>, FilePreview{BinaryPreview{"a", 3}}}));
  // Both levels are in the hard order here. The inner map names "binary" after path and size, and
  // the outer "file" comes after the whole value, so held content must itself be readable as a
  // preview that holds its fields.
  EXPECT_EQ(read_response("82" + kValue + "83" + S("path") + S("a") + S("size") + "03" + kKind + S("binary") +
                          kKind + S("file")),
            ok_response(WorkspaceResponse{std::in_place_index<3>, FilePreview{BinaryPreview{"a", 3}}}));
}

// Goes from the outside in: first the envelope, then the Ok/Err result, then the fields of the
// error, and last the error code on its own.
TEST(WorkspaceResponseRead, EnvelopeResultAndCodes) {
  auto env = [](const std::string& h) { return outcome_of(h, decode_workspace_response_envelope); };
  // Returns the re-encoded result, so a case can check that an input by index or in array form
  // comes back with names and maps.
  auto result = [](const std::string& h) {
    const std::vector<std::uint8_t> bytes = hex(h);
    Reader r(bytes);
    auto v = decode_workspace_result(r);
    if (!v.ok()) return "err " + v.error().text;
    return "ok " + result_hex(*v);
  };
  // Reads a bare code with no error around it. The decoded value is used as an index into the name
  // table, so this depends on the same order as the write test.
  auto code = [](const std::string& h) {
    const std::vector<std::uint8_t> bytes = hex(h);
    Reader r(bytes);
    auto v = Enum<kWorkspaceErrorCode>::read(r);
    if (!v.ok()) return "err " + v.error().text;
    return std::string("ok ") + std::string(kWorkspaceErrorCodeNames[static_cast<std::size_t>(*v)]);
  };
  // Serves as input and as expected output. It is already in the writer's form: a one-entry map
  // from "Ok" to the ack.
  const std::string ack_ok = "81" + S("Ok") + "81" + kKind + S("ack");
  // The error in array form: code, message, retryable. The writer produces a map, so a result read
  // from this does not come back byte for byte.
  const std::string busy = "93" + S("busy") + S("workspace is busy") + "c3";
  const std::string ids = kv("request_id", S("r1")) + kv("project_id", S("p"));

  EXPECT_EQ(env("83" + ids + kv("result", ack_ok)), "ok");
  EXPECT_EQ(env("84" + ids + kv("result", ack_ok) + kv("extra", "c0")), "ok");
  // An integer key past the last field is skipped like an unknown name.
  EXPECT_EQ(env("84" + ids + kv("result", ack_ok) + "07 c3"), "ok");
  EXPECT_EQ(env("83" + kv("result", ack_ok) + kv("project_id", S("p")) + kv("request_id", S("r1"))), "ok");
  // "result" is missing as well, but the error names request_id: the first absent field in
  // declaration order is the one reported.
  EXPECT_EQ(env("81" + kv("project_id", S("p"))), "err missing field `request_id`");
  EXPECT_EQ(env("82" + ids), "err missing field `result`");
  // A repeated key is an error even when both values are equal; neither the first nor the last one
  // wins.
  EXPECT_EQ(env("84" + ids + kv("request_id", S("r1")) + kv("result", ack_ok)), "err duplicate field `request_id`");
  EXPECT_EQ(env("93" + S("r1") + S("p") + "81" + S("Err") + busy), "ok");
  // Too few and too many elements give different errors. A short array reports the length it has,
  // 2, while a long one reports the length wanted, 3.
  EXPECT_EQ(env("92" + S("r1") + S("p")), "err invalid length 2, expected struct WorkspaceResponseEnvelope with 3 elements");
  EXPECT_EQ(env("94" + S("r1") + S("p") + ack_ok + "c0"), "err array had incorrect length, expected 3");
  EXPECT_EQ(env("c400"), "err invalid length 0, expected struct WorkspaceResponseEnvelope with 3 elements");
  // A bin stands for a sequence of integers here as well: its one byte 41 arrives as 65 where
  // request_id needs a string. The empty bin above is therefore a sequence of length 0.
  EXPECT_EQ(env("c40141"), "err invalid type: integer `65`, expected a string");
  EXPECT_EQ(env("c3"), "err invalid type: boolean `true`, expected struct WorkspaceResponseEnvelope");
  // The two-byte string starts with ff, which cannot begin a UTF-8 character. That is reported
  // before the more general complaint that a string is not an envelope.
  EXPECT_EQ(env("a2ff61"), "err string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  // d000 is zero written as a signed int 8. It is refused as a key although its value would be a
  // valid position; the unsigned 07 above passes as a key.
  EXPECT_EQ(env("83 d000" + S("r1") + kv("project_id", S("p")) + kv("result", ack_ok)),
            "err invalid type: integer `0`, expected field identifier");

  {
    const std::vector<std::uint8_t> bytes = hex("93" + S("r1") + S("p") + "81" + S("Err") + busy);
    Reader r(bytes);
    auto v = decode_workspace_response_envelope(r);
    // Must stop the test on failure, because the next line reads through v. std::get then throws
    // if the result holds the Ok side instead.
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(std::get<WorkspaceError>(v->result),
              (WorkspaceError{WorkspaceErrorCode::busy, "workspace is busy", true}));
  }

  // Variant names are case-sensitive, so "ok" is unknown.
  EXPECT_EQ(result("81" + S("ok") + "c0"), "err unknown variant `ok`, expected `Ok` or `Err`");
  // Index 1 stands for Err and 0, in the next case, for Ok. The array form of the error goes in
  // and the map form comes out.
  EXPECT_EQ(result("81 01" + busy), "ok 81a3457272" + hex_of(kWorkspaceError, {WorkspaceErrorCode::busy,
                                                                                "workspace is busy", true}));
  EXPECT_EQ(result("81 00 81" + kKind + S("ack")), "ok " + to_hex(hex(ack_ok)));
  EXPECT_EQ(result("81" + B("Ok") + "81" + kKind + S("ack")), "ok " + to_hex(hex(ack_ok)));
  EXPECT_EQ(result("81 02 c0"), "err invalid value: integer `2`, expected `Ok` or `Err`");
  // ff00 is not valid UTF-8, so it cannot be a name and is reported as a byte array. The next case
  // sends the same two bytes as a string and must get the same text.
  EXPECT_EQ(result("81 c402ff00 c0"), "err invalid value: byte array, expected `Ok` or `Err`");
  EXPECT_EQ(result("81 a2ff00 c0"), "err invalid value: byte array, expected `Ok` or `Err`");
  EXPECT_EQ(result("81 c0 c0"), "err invalid type: unit value, expected `Ok` or `Err`");
  EXPECT_EQ(result("81 d001 c0"), "err invalid type: integer `1`, expected `Ok` or `Err`");
  // A name without a map around it has no payload, and both Ok and Err need one. The bare index 01
  // fails the same way, but an unknown name is reported first, as "Nope" shows.
  EXPECT_EQ(result(S("Err")), "err invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(result("01"), "err invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(result(S("Nope")), "err unknown variant `Nope`, expected `Ok` or `Err`");
  // The result must be a map of exactly one entry. The number in this error is the count found, 2
  // here and 0 for the empty map, unlike the array errors above, where it is the count wanted.
  EXPECT_EQ(result("82" + S("Ok") + "c0" + S("Err") + "c0"), "err array had incorrect length, expected 2");
  EXPECT_EQ(result("80"), "err array had incorrect length, expected 0");
  // de0001 is the map 16 header with the count 1. A longer header than needed is accepted, and the
  // output returns to the short 81.
  EXPECT_EQ(result("de0001" + ack_ok.substr(2)), "ok " + to_hex(hex(ack_ok)));

  const std::string err_prefix = "81" + S("Err");
  EXPECT_EQ(result(err_prefix + "82" + kv("code", S("busy")) + kv("message", S("m"))),
            "err missing field `retryable`");
  EXPECT_EQ(result(err_prefix + "83" + kv("code", S("busy")) + kv("message", S("m")) + kv("retryable", "01")),
            "err invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(result(err_prefix + "92" + S("busy") + S("m")),
            "err invalid length 2, expected struct WorkspaceError with 3 elements");
  EXPECT_EQ(result(err_prefix + "94" + S("busy") + S("m") + "c3 c3"), "err array had incorrect length, expected 3");
  EXPECT_EQ(result(err_prefix + "c400"), "err invalid length 0, expected struct WorkspaceError with 3 elements");
  // 9 on its own is a valid index, timeout, but a byte taken out of a bin is a plain integer and
  // is not accepted as an enum.
  EXPECT_EQ(result(err_prefix + "c40109"), "err invalid type: integer `9`, expected enum WorkspaceErrorCode");
  EXPECT_EQ(result(err_prefix + "c0"), "err invalid type: unit value, expected struct WorkspaceError");

  // One code in five accepted forms: name, index, index as uint 16, one-entry map with nil, and
  // the name as bin.
  EXPECT_EQ(code(S("timeout")), "ok timeout");
  EXPECT_EQ(code("09"), "ok timeout");
  EXPECT_EQ(code("cd0009"), "ok timeout");
  EXPECT_EQ(code("81" + S("timeout") + "c0"), "ok timeout");
  EXPECT_EQ(code(B("timeout")), "ok timeout");
  // In the map form the entry must be nil, since a code carries no data. The next case ends after
  // the name, so the missing entry shows as a read error and not as a missing field.
  EXPECT_EQ(code("81" + S("timeout") + "00"), "err wrong msgpack marker FixPos(0)");
  EXPECT_EQ(code("81" + S("timeout")), "err IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(code(S("Timeout")),
            "err unknown variant `Timeout`, expected one of `unsupported`, `invalid_request`, `permission_denied`, "
            "`path_outside_project`, `not_found`, `too_large`, `binary`, `not_git_repository`, `conflict`, "
            "`timeout`, `busy`, `cancelled`, `internal`");
  // Thirteen codes have the indexes 0 to 12, so 0d is the first one out of range. A negative
  // number, ff, is refused by its type before any range check.
  EXPECT_EQ(code("0d"), "err invalid value: integer `13`, expected variant index 0 <= i < 13");
  EXPECT_EQ(code("ff"), "err invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(code("82" + S("busy") + "c0" + S("internal") + "c0"), "err array had incorrect length, expected 2");
  // "too_large" and "binary" are also names of preview kinds; here they must be read as error
  // codes.
  for (std::string_view name : {"too_large", "binary", "cancelled"}) EXPECT_EQ(code(S(name)), "ok " + std::string(name));
}

}  // namespace
}  // namespace nimbolux::protocol::workspace_test
