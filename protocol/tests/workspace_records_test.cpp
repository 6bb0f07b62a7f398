// The workspace records: exact writer bytes from the byte examples, and the
// reading edge cases on both paths.
#include "workspace_records_test_support.hpp"

namespace nimbolux::protocol::workspace_test {
namespace {

// ---- Writers: byte examples ----------------------------------------------------------

struct Golden {
  // Printed with a failed check, so the label has to tell one row from another.
  std::string name;
  // Filled by encoding the record while the table is being built, so all the writers have run
  // before the first comparison is made.
  std::string actual;  // hex written
  // Mostly put together from key and value helpers, with a few rows spelled out as raw digits, so
  // that a mistake in a helper cannot hide in both sides of a row.
  std::string expect;  // hex expected
  // A second check on rows whose length is known by itself. It is compared with the bytes written,
  // not with `expect`.
  std::size_t size;    // expected length in bytes (0: not stated)
};

// Builds a DirectoryEntry for both writer and reader tests. An empty `mtime` matters on the wire:
// the key is then left out altogether and the map header drops from 85 to 84, instead of a nil
// being written.
DirectoryEntry entry(std::string name, std::string path, bool dir, std::uint64_t size,
                     std::optional<std::uint64_t> mtime) {
  // The record is filled by position, so this list has to follow the member order of
  // DirectoryEntry. `name` and `path` are both strings, and swapping them would still compile.
  return {std::move(name), std::move(path), dir, size, mtime};
}

// A shell as it stands right after creation: 80 columns (0x50), 24 rows (0x18), no output yet,
// still running, no exit code. The 80-byte and 22-byte sizes checked below hold for exactly these
// values. A longer title or a column count above 127 would change them.
ShellDescriptor new_shell() { return {"shell-1", "Shell 1", 80, 24, 0, false, std::nullopt}; }

// Not nullable, and the primary key. The writer examples expect it as c2 then c3, and the
// held-path reader test decodes the same column from its positional form, so a change here has to
// be made in both tests.
const DatabaseColumn kIdColumn{"id", "INTEGER", false, true};

// Each row pairs the output of a record writer with bytes worked out by hand. The expected strings
// fix the key order as well as the values, so reordering the fields in a writer fails here even
// though a map reader would accept the result.
TEST(WorkspaceRecordsWrite, ByteExamples) {
  // Seven entries, hence 87. The length adds up as 1 for the header, 17 for shell_id, 14 for
  // title, 6 each for cols and rows, 17 for last_output_seq, 8 for exited and 11 for exit_code,
  // which makes 80. The string is used again as the nested descriptor of the creation snapshot, so
  // that row also shows that a nested record is written just like a separate one.
  const std::string shell80 = "87" + kv("shell_id", S("shell-1")) + kv("title", S("Shell 1")) + kv("cols", "50") +
                              kv("rows", "18") + kv("last_output_seq", "00") + kv("exited", "c2") +
                              kv("exit_code", "c0");
  // Header 1, name 5+3, declared_type 14+8, nullable 9+1, primary_key 12+1: 54 bytes. The table
  // row embeds the same string after 91, a list of one element.
  const std::string column54 =
      "84" + kv("name", S("id")) + kv("declared_type", S("INTEGER")) + kv("nullable", "c2") + kv("primary_key", "c3");
  // A clean tree with an empty branch name. The fingerprint is computed, not typed in, and its 64
  // characters are too many for the short string header, which ends at 31. The row therefore
  // expects d940, an 8-bit length of 0x40.
  GitSummary clean{"", std::nullopt, 0, 0, 0, 0, 0, git_status_fingerprint("", {})};
  // Absent optionals come in two kinds. The modification time and `table_name` vanish together
  // with their key, so the map header shrinks: a table is 83, an index with its table name 84. The
  // fields `next_offset`, `next_cursor`, `old_path`, `upstream` and `exit_code` keep their key and
  // carry c0. Byte fields also have two forms: empty content is the empty array 90, while "abc" is
  // the binary c403616263. Integers take their shortest form, so size 200 is ccc8 and 1024 is
  // cd0400.
  const std::vector<Golden> g = {
      {"file entry with mtime", hex_of(kDirectoryEntry, entry("a.txt", "src/a.txt", false, 12, 1700000000)),
       "85" + kv("name", S("a.txt")) + kv("path", S("src/a.txt")) + kv("is_directory", "c2") + kv("size", "0c") +
           kv("modified_unix_seconds", "ce6553f100"),
       74},
      {"directory entry at root", hex_of(kDirectoryEntry, entry("src", "src", true, 0, std::nullopt)),
       "84" + kv("name", S("src")) + kv("path", S("src")) + kv("is_directory", "c3") + kv("size", "00"), 39},
      {"entry of 200 bytes",
       hex_of(kDirectoryEntry, entry("a.txt", "src/a.txt", false, 200, std::nullopt)),
       "84a46e616d65a5612e747874a470617468a97372632f612e747874ac69735f6469726563746f7279c2a473697a65ccc8", 48},
      {"directory entry mtime 65536", hex_of(kDirectoryEntry, entry("src", "src", true, 0, 65536)),
       "85" + kv("name", S("src")) + kv("path", S("src")) + kv("is_directory", "c3") + kv("size", "00") +
           kv("modified_unix_seconds", "ce00010000"),
       0},
      {"empty root page", hex_of(kDirectoryPage, DirectoryPage{"", {}, std::nullopt, false, false}),
       "85" + kv("path", "a0") + kv("entries", "90") + kv("next_offset", "c0") + kv("has_more", "c2") +
           kv("capped", "c2"),
       47},
      {"empty content page", hex_of(kContentPage, ContentPage{{}, std::nullopt, false}),
       "83" + kv("bytes", "90") + kv("next_cursor", "c0") + kv("truncated", "c2"), 32},
      {"content page abc", hex_of(kContentPage, ContentPage{{0x61, 0x62, 0x63}, "3", true}),
       "83" + kv("bytes", "c403616263") + kv("next_cursor", "a133") + kv("truncated", "c3"), 0},
      {"archive member", hex_of(kArchiveEntry, ArchiveEntry{"docs/readme.md", false, 1024, std::nullopt}),
       "83" + kv("path", S("docs/readme.md")) + kv("is_directory", "c2") + kv("size", "cd0400"), 43},
      {"column", hex_of(kDatabaseColumn, kIdColumn), column54, 54},
      {"table", hex_of(kDatabaseObject, DatabaseObject{"users", "table", std::nullopt, {kIdColumn}}),
       "83" + kv("name", S("users")) + kv("kind", S("table")) + kv("columns", "91" + column54), 86},
      {"index", hex_of(kDatabaseObject, DatabaseObject{"idx_users", "index", "users", {}}),
       "84" + kv("name", S("idx_users")) + kv("kind", S("index")) + kv("table_name", S("users")) +
           kv("columns", "90"),
       53},
      {"added change", hex_of(kGitChange, GitChange{"a.txt", std::nullopt, "added", true}),
       "84" + kv("path", S("a.txt")) + kv("old_path", "c0") + kv("status", S("added")) + kv("staged", "c3"), 43},
      {"modified change", hex_of(kGitChange, GitChange{"a", std::nullopt, "modified", false}),
       "84a470617468a161a86f6c645f70617468c0a6737461747573a86d6f646966696564a6737461676564c2", 42},
      {"clean summary", hex_of(kGitSummary, clean),
       "88" + kv("branch", "a0") + kv("upstream", "c0") + kv("ahead", "00") + kv("behind", "00") +
           kv("staged_count", "00") + kv("unstaged_count", "00") + kv("untracked_count", "00") +
           kv("fingerprint", "d940" + to_hex(as_bytes(clean.fingerprint))),
       0},
      {"new shell", hex_of(kShellDescriptor, new_shell()), shell80, 80},
      {"new shell, spelled out", hex_of(kShellDescriptor, new_shell()),
       "87a87368656c6c5f6964a77368656c6c2d31a57469746c65a75368656c6c2031a4636f6c7350a4726f777318af6c6173745f6f75747"
       "0757"
       "45f73657100a6657869746564c2a96578"
       "69745f636f6465c0",
       80},
      {"creation snapshot", hex_of(kShellSnapshot, ShellSnapshot{new_shell(), 0, 0, {}, false}),
       "85" + kv("descriptor", shell80) + kv("first_output_seq", "00") + kv("last_output_seq", "00") +
           kv("bytes", "90") + kv("complete_screen", "c2"),
       0},
      {"history item, empty lists",
       hex_of(kGitHistoryItem, GitHistoryItem{"o", "s", "t", "a", 5, {}, {}}),
       "87" + kv("oid", S("o")) + kv("short_oid", S("s")) + kv("subject", S("t")) + kv("author", S("a")) +
           kv("authored_at_unix_ms", "05") + kv("decorations", "90") + kv("parent_oids", "90"),
       0},
      {"empty ref list", to_hex(encode([](BufferWriter& w) { GitRefList::write(w, {}); })), "90", 1},
      {"empty shell list", to_hex(encode([](BufferWriter& w) { ShellDescriptorList::write(w, {}); })), "90", 1},
  };
  // All rows run even after a mismatch, because the checks are EXPECT and not ASSERT. One run thus
  // shows the full set of broken records.
  for (const Golden& c : g) {
    // The expected text is decoded and encoded again before the comparison, so it is the bytes
    // that count and not how the literal was typed or split.
    EXPECT_EQ(c.actual, to_hex(hex(c.expect))) << c.name;
    // Zero marks a row without a stated length, so it must not be compared as a length.
    if (c.size) {
      // Two hex digits stand for one byte, hence the halving.
      EXPECT_EQ(c.actual.size() / 2, c.size) << c.name;
    }
  }
}

// Checks the values on both sides of each point where MessagePack needs a longer header. A writer
// that picked a wider form would still produce readable data, but its bytes would no longer match
// the examples or the computed lengths.
TEST(WorkspaceRecordsWrite, ShortestForms) {
  // Returns just the encoded exit code. The text of the key is nine bytes, so 18 hex digits are
  // skipped from where it starts, and what follows runs to the end of the record. This relies on
  // exit_code being the last field written. A field added after it would show up in each result.
  auto tail = [](std::optional<std::int32_t> code) {
    ShellDescriptor d = new_shell();
    d.exit_code = code;
    std::string h = hex_of(kShellDescriptor, d);
    return h.substr(h.find(to_hex(as_bytes("exit_code"))) + 18);
  };
  // Negative numbers use the signed forms and positive ones the unsigned forms, although the field
  // itself is signed. So 128 becomes cc80, not a 16-bit signed value. One byte holds -1 as ff, but
  // -33 is below the one-byte range and needs d0df, where 0xdf is 256-33. Likewise -200 is d1ff38,
  // since 65536-200 is 0xff38, and -32769 is the first to need the four-byte d2.
  const std::vector<std::pair<std::optional<std::int32_t>, std::string>> codes = {
      {std::nullopt, "c0"}, {-1, "ff"},     {-33, "d0df"}, {-129, "d1ff7f"}, {127, "7f"},
      {128, "cc80"},        {256, "cd0100"}, {200, "ccc8"}, {-200, "d1ff38"}, {2, "02"},
      {255, "ccff"},        {-32768, "d18000"}, {-32769, "d2ffff7fff"}, {70000, "ce00011170"}};
  // An absent code is labelled 0 in a failure message. No row has a real exit code of 0, so the
  // label stays unambiguous.
  for (const auto& [code, hx] : codes) EXPECT_EQ(tail(code), hx) << (code ? *code : 0);

  // One descriptor is reused for the column widths. Only `cols` changes between the rounds, so
  // nothing else in the record can cause a difference.
  ShellDescriptor wide = new_shell();
  // An unsigned 16-bit field steps from one byte to two at 128 and to three at 256. 300 is 0x012c,
  // which also shows that the high byte comes first.
  for (auto [cols, hx] : std::vector<std::pair<std::uint16_t, std::string>>{
           {127, "7f"}, {128, "cc80"}, {256, "cd0100"}, {300, "cd012c"}}) {
    wide.cols = cols;
    // Since cols sits in the middle of the record, the check looks for the key text directly
    // followed by the value. The key has to be part of the search, as a short value such as 7f
    // could turn up elsewhere.
    EXPECT_NE(hex_of(kShellDescriptor, wide).find(to_hex(as_bytes("cols")) + hx), std::string::npos) << cols;
  }

  // Titles of 31 and 32 bytes; lists of 15 and 16 entries.
  ShellDescriptor t = new_shell();
  // The longest title that fits the one-byte string header: a0 with 31 added gives bf. The a5 in
  // front of the key text is the header of the five-letter key itself.
  t.title = std::string(31, 'x');
  EXPECT_NE(hex_of(kShellDescriptor, t).find("a5" + to_hex(as_bytes("title")) + "bf"), std::string::npos);
  // One character more and the header becomes d9 followed by the length 0x20, so the record grows
  // by two bytes for one added character.
  t.title = std::string(32, 'x');
  EXPECT_NE(hex_of(kShellDescriptor, t).find("a5" + to_hex(as_bytes("title")) + "d920"), std::string::npos);
  FileSearchPage page;
  // Fifteen is the largest count the one-byte array header can hold, 90 plus 15 being 9f.
  page.entries.assign(15, entry("a", "a", false, 0, std::nullopt));
  // Twenty digits are ten bytes: the map header 82, the key header a7, the seven letters of
  // "entries" and the array header. The elements are cut off.
  EXPECT_EQ(hex_of(kFileSearchPage, page).substr(0, 20), "82a7656e7472696573" "9f");
  // The sixteenth entry is default-made, which does no harm because the comparison stops before
  // the first element.
  page.entries.resize(16);
  // Twelve bytes this time, as the array header is now dc with a 16-bit count, 0010.
  EXPECT_EQ(hex_of(kFileSearchPage, page).substr(0, 24), "82a7656e7472696573" "dc0010");

  // Author times of 127, 128, 65535, 65536 and 2^32 take 1, 2, 3, 5 and 9 bytes.
  GitHistoryItem item{"o", "s", "t", "a", 0, {}, {}};
  // The length of the whole item with a time of 0, less the one byte that this 0 takes.
  // Subtracting it from a later length leaves the size of the time value alone, whatever the other
  // fields add up to.
  const std::uint64_t base = encoded_len([&](CountingWriter& c) { git_history_item_encoded_len(c, item); }) - 1;
  for (auto [ms, len] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {127, 1}, {128, 2}, {65535, 3}, {65536, 5}, {1ULL << 32, 9}}) {
    // Just the time changes, so the difference from `base` follows its width: 128 gives 2 for
    // cc80, and 1<<32 gives 9 for a marker and eight bytes.
    item.authored_at_unix_ms = ms;
    EXPECT_EQ(encoded_len([&](CountingWriter& c) { git_history_item_encoded_len(c, item); }) - base, len) << ms;
  }
}

// Ties the length counters to worked totals. A counter has to agree with its writer to the byte,
// since a length taken from one would otherwise not fit the output of the other.
TEST(WorkspaceRecordsWrite, SizesOfTheWorkedExamples) {
  ShellDescriptor d = new_shell();
  // Captures `d` by reference, so each call measures the descriptor as it stands at that moment.
  // The checks below change the exit code between calls and depend on this.
  auto shell_len = [&] { return encoded_len([&](CountingWriter& c) { shell_descriptor_encoded_len(c, d); }); };
  EXPECT_EQ(shell_len(), 80u);
  // An exit code of -1 fits in one byte (ff), the same as the nil it replaces, so the total stays
  // at 80.
  d.exit_code = -1;
  EXPECT_EQ(shell_len(), 80u);
  // 255 needs the marker cc and one byte. That is one byte more than nil, hence 81.
  d.exit_code = 255;
  EXPECT_EQ(shell_len(), 81u);

  // The sum is header 1, oid 4+42, short_oid 10+8, subject 8+13, author 7+6, time 20+9,
  // decorations 12+1 and parent_oids 12+1+42, in all 196. The 40-character ids cost 42 because
  // strings above 31 bytes have a two-byte header, and 1<<33 needs the full nine bytes. The keys
  // alone make up 73 bytes, which is why the positional form below comes to 123.
  GitHistoryItem item{std::string(40, 'a'), "abcdef1", "twelve bytes", "alice", 1ULL << 33, {},
                      {std::string(40, 'b')}};
  EXPECT_EQ(encoded_len([&](CountingWriter& c) { git_history_item_encoded_len(c, item); }), 196u);
  // The same total again, this time from bytes really written, so that counter and writer cannot
  // drift apart unnoticed.
  EXPECT_EQ(hex_of(kGitHistoryItem, item).size() / 2, 196u);
  // Positional form: no keys.
  EXPECT_EQ(encoded_len([&](CountingWriter& c) { git_history_item_encoded_len(c, item); }, {false, true}), 123u);
  // Without keys the new shell is a header, two strings of eight bytes each and five one-byte
  // values: 1+16+5 = 22.
  EXPECT_EQ(encoded_len([&](CountingWriter& c) { shell_descriptor_encoded_len(c, new_shell()); }, {false, true}),
            22u);
  // The positional form starts with an array header, 90 plus 7 fields, where the keyed form has
  // 87. The count is the same in both, because a missing exit code is still written as nil.
  EXPECT_EQ(hex_of(kShellDescriptor, new_shell(), {false, true}).substr(0, 2), "97");
}

// The single-field writers must give the same bytes as the matching part of a whole record.
// Otherwise a record put together field by field would differ from one written in a single call.
TEST(WorkspaceRecordsWrite, FieldWritersMatchTheRecordWriter) {
  // Even with no value the key is written, followed by nil. Leaving the field out would make the
  // entry count in the map header wrong.
  EXPECT_EQ(to_hex(encode([](BufferWriter& w) { write_exit_code_field(w, std::nullopt); })), "a9" +
            to_hex(as_bytes("exit_code")) + "c0");
  // A value outside the one-byte range goes through the field writer in the same shortest form
  // that the record writer gives: d1ff38.
  EXPECT_EQ(to_hex(encode([](BufferWriter& w) { write_exit_code_field(w, -200); })),
            "a9" + to_hex(as_bytes("exit_code")) + "d1ff38");
  // An empty and a filled buffer, because the byte field changes its wire type between the two.
  const std::vector<std::uint8_t> none, two = {0x41, 0x42};
  // No bytes are written as the empty array 90 and not as an empty binary c400. The array is also
  // the form that both reading paths accept, whereas the held path refuses a binary value where it
  // expects a sequence.
  EXPECT_EQ(to_hex(encode([&](BufferWriter& w) { write_bytes_field(w, none); })), S("bytes") + "90");
  // With content the field becomes a binary value: c4, the length 02, then the raw bytes.
  EXPECT_EQ(to_hex(encode([&](BufferWriter& w) { write_bytes_field(w, two); })), S("bytes") + "c4024142");
  // The field writer follows the encoding options too. In positional form it drops the key and
  // leaves just the value, as the record writer does.
  EXPECT_EQ(to_hex(encode([&](BufferWriter& w) { write_bytes_field(w, two); }, {false, true})), "c4024142");
}

// ---- Fingerprint ------------------------------------------------------------------------

TEST(GitStatusFingerprint, DigestOfTheConcatenatedPieces) {
  // The empty input: a clean tree on a detached HEAD.
  EXPECT_EQ(git_status_fingerprint("", {}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // SHA-256("abc"): the branch alone.
  EXPECT_EQ(git_status_fingerprint("abc", {}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Pieces are concatenated without separators: "ma" + "in" ... equals "main" + ...
  const std::vector<GitChange> one = {{"a", std::nullopt, "modified", false}};
  const std::vector<GitChange> split = {{"", std::nullopt, "", false}};
  // The digest is 32 bytes given as 64 hex characters, a length the clean summary example relies
  // on for its d940 header.
  EXPECT_EQ(git_status_fingerprint("main", one).size(), 64u);
  // One changed file must alter the digest even though the branch is the same.
  EXPECT_NE(git_status_fingerprint("main", one), git_status_fingerprint("main", {}));
  // The staged byte and the old path count.
  std::vector<GitChange> staged = one;
  // A copy that differs in a single flag. The staged state goes in as one byte, 00 or 01, so
  // staging a file without editing it also changes the fingerprint.
  staged[0].staged = true;
  EXPECT_NE(git_status_fingerprint("main", one), git_status_fingerprint("main", staged));
  // The old path is added after the staged byte. These two lists are chosen so that they feed in
  // the same letters in the same order, and only the place of the 01 byte tells them apart: before
  // the final "b" in the first, after it in the second.
  std::vector<GitChange> renamed = {{"a", "b", "renamed", true}};
  std::vector<GitChange> renamed_no_old = {{"a", std::nullopt, "renamedb", true}};
  // "a" "renamed" 01 "b" differs from "a" "renamedb" 01.
  EXPECT_NE(git_status_fingerprint("m", renamed), git_status_fingerprint("m", renamed_no_old));
  // Same bytes in the same order give the same digest: "m" + "a" + "x" + 00 == "ma" + "" + "x" + 00.
  EXPECT_EQ(git_status_fingerprint("m", std::vector<GitChange>{{"a", std::nullopt, "x", false}}),
            git_status_fingerprint("ma", std::vector<GitChange>{{"", std::nullopt, "x", false}}));
  (void)split;
}

// ---- Readers: edge cases ------------------------------------------------------------------

const std::string kEntry4 = "94" + S("a") + S("a") + "c2" + "00";  // DirectoryEntry, no mtime
// The expected result for several inputs that must mean the same: the map without a time, the map
// with a nil time, and the four-element array above.
const DirectoryEntry kA = entry("a", "a", false, 0, std::nullopt);

// Builds a descriptor map around the part under test. `exit_code_entry` is a complete key and
// value in hex, or empty, and the header follows it: 86 for six entries, 87 for seven. `cols` is
// the raw encoded value, so a case can pass a wrong type or width, such as ce00010000 for 65536.
std::string shell_map(const std::string& exit_code_entry, const std::string& cols = "50") {
  return (exit_code_entry.empty() ? "86" : "87") + kv("shell_id", S("s")) + kv("title", S("t")) + kv("cols", cols) +
         kv("rows", "18") + kv("last_output_seq", "00") + kv("exited", "c2") + exit_code_entry;
}
// The record that `shell_map` decodes to. The fixed parts, "s", "t", 24 rows, sequence 0 and not
// exited, have to match that map, or valid inputs would appear to fail.
ShellDescriptor shell(std::optional<std::int32_t> code, std::uint16_t cols = 80) {
  return {"s", "t", cols, 24, 0, false, code};
}
// The argument is the encoded value of `bytes`, header included, so one map can carry an array, a
// binary value or an element that is out of range.
std::string snapshot_map(const std::string& bytes_value) {
  return "85" + kv("descriptor", shell_map(kv("exit_code", "c0"))) + kv("first_output_seq", "00") +
         kv("last_output_seq", "00") + kv("bytes", bytes_value) + kv("complete_screen", "c2");
}
// Counterpart of `snapshot_map`, with the same nil exit code and both sequence numbers at 0. The
// bytes are given decoded here, so the array 924142 and the binary c4024142 can be checked against
// one record.
ShellSnapshot snapshot(std::vector<std::uint8_t> bytes) { return {shell(std::nullopt), 0, 0, std::move(bytes), false}; }

// An unstaged-to-staged sample in keyed form, with the old path present but nil. It decodes to the
// change `p` of the status test and also serves as a nested list element there.
std::string change_map(const std::string& extra = "") {
  return "84" + kv("path", S("p")) + kv("old_path", "c0") + kv("status", S("m")) + kv("staged", "c3") + extra;
}
// `count` is placed in `ahead`, and the other four counters stay 0. The range checks for a 32-bit
// count therefore run on that one field.
std::string summary_map(const std::string& count) {
  return "88" + kv("branch", S("b")) + kv("upstream", "c0") + kv("ahead", count) + kv("behind", "00") +
         kv("staged_count", "00") + kv("unstaged_count", "00") + kv("untracked_count", "00") +
         kv("fingerprint", S("f"));
}
// The expected record for `summary_map`, and for the positional and index-keyed summaries as well,
// which all use branch "b" and fingerprint "f".
GitSummary summary(std::uint32_t ahead) { return {"b", std::nullopt, ahead, 0, 0, 0, 0, "f"}; }
// A history item in positional form. On the wire the time comes before the decorations, although
// the parameters are in the other order. Both arguments are raw hex, and the closing 90 is an
// empty parent list.
std::string item_array(const std::string& decorations = "90", const std::string& time = "05") {
  return "97" + S("o") + S("s") + S("t") + S("a") + time + decorations + "90";
}
// Its defaults match those of `item_array`: no decorations and a time of 5. If one default
// changes, the other has to change with it.
GitHistoryItem item(std::vector<std::string> decorations = {}, std::uint64_t time = 5) {
  return {"o", "s", "t", "a", time, std::move(decorations), {}};
}

// Each case gives a label, a reader, the input in hex, the path or paths to run, and the result as
// text. Failures are compared by their full message, so wording and field order in the errors are
// part of what is tested. Where the two paths differ, the same input appears twice, once for each.
TEST(WorkspaceRecordsRead, DirectoryAndSearch) {
  // One reader for each record type. The type decides the names and counts in the error texts,
  // such as "struct DirectoryEntry with 5 elements".
  const ReadFn E = record_reader(kDirectoryEntry), P = record_reader(kDirectoryPage),
               F = record_reader(kFileSearchPage);
  // The start of a five-element page: path "d" and no entries. A case adds the next offset,
  // has_more and capped, so the offset can be varied alone.
  const std::string page5 = "95" + S("d") + "90";
  // A missing time is fine even in a four-element array, because it is the last field. The page
  // offset sits in the middle: leaving it out of an array moves has_more into its place and gives
  // "boolean `false`, expected u16". Number keys stand for field positions, so key 0 together with
  // `name` is a duplicate, and key 5 is past the last field and skipped. The direct path reads a
  // binary value as a sequence of small integers, so c40161 fails on 97 where a string belongs.
  // The held path rejects the binary value as a whole.
  run_cases({
      {"entry map without mtime", E, "84" + kv("name", S("a")) + kv("path", S("a")) + kv("is_directory", "c2") +
       kv("size", "00"), kBoth, ok_record(kDirectoryEntry, kA)},
      {"entry mtime nil", E, "85" + kv("name", S("a")) + kv("path", S("a")) + kv("is_directory", "c2") +
       kv("size", "00") + kv("modified_unix_seconds", "c0"), kBoth, ok_record(kDirectoryEntry, kA)},
      {"entry array of 4", E, kEntry4, kBoth, ok_record(kDirectoryEntry, kA)},
      {"entry array of 5 with time", E, "95" + S("a") + S("a") + "c2 00 ce6553f100", kBoth,
       ok_record(kDirectoryEntry, entry("a", "a", false, 0, 1700000000))},
      {"entry array of 3", E, "93" + S("a") + S("a") + "c2", kBoth,
       "err invalid length 3, expected struct DirectoryEntry with 5 elements"},
      {"entry array of 6", E, "96" + S("a") + S("a") + "c2 00 c0 c0", kDirect,
       "err array had incorrect length, expected 5"},
      {"entry array of 6 held", E, "96" + S("a") + S("a") + "c2 00 c0 c0", kHeld,
       "err invalid length 6, expected 5 elements in sequence"},
      {"size 2^64-1", E, "94" + S("a") + S("a") + "c2 cfffffffffffffffff", kBoth,
       ok_record(kDirectoryEntry, entry("a", "a", false, ~0ULL, std::nullopt))},
      {"size -1", E, "94" + S("a") + S("a") + "c2 ff", kBoth, "err invalid value: integer `-1`, expected u64"},
      {"size as int 8", E, "94" + S("a") + S("a") + "c2 d005", kBoth,
       ok_record(kDirectoryEntry, entry("a", "a", false, 5, std::nullopt))},
      {"is_directory as 1", E, "94" + S("a") + S("a") + "01 00", kBoth,
       "err invalid type: integer `1`, expected a boolean"},
      {"key 4 is the mtime, key 5 skipped", E, "86 00a161 01a161 02c2 0300 0407 05c0", kBoth,
       ok_record(kDirectoryEntry, entry("a", "a", false, 0, 7))},
      {"key 0 and name duplicate", E, "85 00a161" + kv("name", S("a")) + "01a161 02c2 0300", kBoth,
       "err duplicate field `name`"},
      {"entry bin", E, "c403616263", kDirect, "err invalid type: integer `97`, expected a string"},
      {"entry empty bin", E, "c400", kDirect, "err invalid length 0, expected struct DirectoryEntry with 5 elements"},
      {"entry bin held", E, "c400", kHeld, "err invalid type: byte array, expected struct DirectoryEntry"},
      {"page without next_offset", P, "84" + kv("path", S("d")) + kv("entries", "90") + kv("has_more", "c3") +
       kv("capped", "c2"), kBoth, ok_record(kDirectoryPage, DirectoryPage{"d", {}, std::nullopt, true, false})},
      {"page array of 4", P, "94" + S("d") + "90 c0 c2", kBoth,
       "err invalid length 4, expected struct DirectoryPage with 5 elements"},
      {"page array of 4 without next_offset", P, "94" + S("d") + "90 c2 c2", kBoth,
       "err invalid type: boolean `false`, expected u16"},
      {"page array of 5, nil offset", P, page5 + "c0 c2 c2", kBoth,
       ok_record(kDirectoryPage, DirectoryPage{"d", {}, std::nullopt, false, false})},
      {"next_offset 65535", P, page5 + "cdffff c3 c2", kBoth,
       ok_record(kDirectoryPage, DirectoryPage{"d", {}, 65535, true, false})},
      {"next_offset 65536", P, page5 + "ce00010000 c3 c2", kBoth,
       "err invalid value: integer `65536`, expected u16"},
      {"next_offset -1", P, page5 + "ff c3 c2", kBoth, "err invalid value: integer `-1`, expected u16"},
      {"next_offset int 8 20", P, page5 + "d014 c3 c2", kBoth,
       ok_record(kDirectoryPage, DirectoryPage{"d", {}, 20, true, false})},
      {"next_offset string", P, page5 + "a131 c3 c2", kDirect, "err wrong msgpack marker FixStr(1)"},
      {"page with an entry in array form", P, "95" + S("d") + "91" + kEntry4 + "c0 c2 c3", kBoth,
       ok_record(kDirectoryPage, DirectoryPage{"d", {kA}, std::nullopt, false, true})},
      {"page bin", P, "c40161", kDirect, "err invalid type: integer `97`, expected a string"},
      {"search empty entries", F, "82" + kv("entries", "90") + kv("capped", "c2"), kBoth,
       ok_record(kFileSearchPage, FileSearchPage{{}, false})},
      {"search entries nil", F, "82" + kv("entries", "c0") + kv("capped", "c2"), kBoth,
       "err invalid type: unit value, expected a sequence"},
      {"search entries empty bin", F, "82" + kv("entries", "c400") + kv("capped", "c2"), kDirect,
       ok_record(kFileSearchPage, FileSearchPage{{}, false})},
      {"search entries empty bin held", F, "82" + kv("entries", "c400") + kv("capped", "c2"), kHeld,
       "err invalid type: byte array, expected a sequence"},
      {"search entries bin of one byte", F, "82" + kv("entries", "c40107") + kv("capped", "c2"), kDirect,
       "err invalid type: integer `7`, expected struct DirectoryEntry"},
      {"search entries bin of one byte held", F, "82" + kv("entries", "c40107") + kv("capped", "c2"), kHeld,
       "err invalid type: byte array, expected a sequence"},
      {"search empty bin", F, "c400", kDirect, "err invalid length 0, expected struct FileSearchPage with 2 elements"},
      {"search bin", F, "c40101", kDirect, "err invalid type: integer `1`, expected a sequence"},
  });
}

// These cases run on the held path alone, and the expected texts are that path's own wording: an
// array that is too long is reported with its real length, as in "invalid length 5, expected 4
// elements in sequence".
TEST(WorkspaceRecordsRead, ArchiveAndDatabaseOnTheHeldPath) {
  // The first three read single records. `L` reads a list, which reports its success as the bytes
  // written back, so an empty list shows as "ok 90".
  const ReadFn A = record_reader(kArchiveEntry), O = record_reader(kDatabaseObject),
               C = record_reader(kDatabaseColumn), L = codec_reader<ArchiveEntryList>();
  // Positional form of the shared id column: name, declared type, nullable false, primary key
  // true. It is read by itself and also as an element of an object's column list.
  const std::string col = "94" + S("id") + S("INTEGER") + "c2 c3";
  // The table name is third of four, so an array of three is never taken as "name, kind, columns".
  // A list in third place fails as "sequence, expected a string", while nil or text is accepted as
  // the table name and the missing columns then give "invalid length 3". In a map the same field
  // may simply be absent. A key written as a 16-bit integer is refused here even when its value is
  // 0, though the one-byte key 0 names the first field.
  run_cases({
      {"archive map without mtime", A, "83" + kv("path", S("p")) + kv("is_directory", "c2") + kv("size", "00"),
       kHeld, ok_record(kArchiveEntry, ArchiveEntry{"p", false, 0, std::nullopt})},
      {"archive mtime nil", A, "84" + kv("path", S("p")) + kv("is_directory", "c2") + kv("size", "00") +
       kv("modified_unix_seconds", "c0"), kHeld, ok_record(kArchiveEntry, ArchiveEntry{"p", false, 0, std::nullopt})},
      {"archive array of 3", A, "93" + S("p") + "c2 00", kHeld,
       ok_record(kArchiveEntry, ArchiveEntry{"p", false, 0, std::nullopt})},
      {"archive array of 4", A, "94" + S("p") + "c2 00 cd0100", kHeld,
       ok_record(kArchiveEntry, ArchiveEntry{"p", false, 0, 256})},
      {"archive array of 2", A, "92" + S("p") + "c2", kHeld,
       "err invalid length 2, expected struct ArchiveEntry with 4 elements"},
      {"archive array of 5", A, "95" + S("p") + "c2 00 00 00", kHeld,
       "err invalid length 5, expected 4 elements in sequence"},
      {"size u64 max held", A, "93" + S("p") + "c2 cfffffffffffffffff", kHeld,
       ok_record(kArchiveEntry, ArchiveEntry{"p", false, ~0ULL, std::nullopt})},
      {"size -1 held", A, "93" + S("p") + "c2 ff", kHeld, "err invalid value: integer `-1`, expected u64"},
      {"size int 8 5 held", A, "93" + S("p") + "c2 d005", kHeld,
       ok_record(kArchiveEntry, ArchiveEntry{"p", false, 5, std::nullopt})},
      {"object map without table_name", O, "83" + kv("name", S("t")) + kv("kind", S("table")) + kv("columns", "90"),
       kHeld, ok_record(kDatabaseObject, DatabaseObject{"t", "table", std::nullopt, {}})},
      {"object array of 4, nil table", O, "94" + S("t") + S("view") + "c0 90", kHeld,
       ok_record(kDatabaseObject, DatabaseObject{"t", "view", std::nullopt, {}})},
      {"object array of 3, list third", O, "93" + S("t") + S("index") + "90", kHeld,
       "err invalid type: sequence, expected a string"},
      {"object array of 3, nil third", O, "93" + S("t") + S("index") + "c0", kHeld,
       "err invalid length 3, expected struct DatabaseObject with 4 elements"},
      {"object array of 3, text third", O, "93" + S("t") + S("index") + S("t"), kHeld,
       "err invalid length 3, expected struct DatabaseObject with 4 elements"},
      {"object array of 2", O, "92" + S("t") + S("index"), kHeld,
       "err invalid length 2, expected struct DatabaseObject with 4 elements"},
      {"object array of 5", O, "95" + S("t") + S("index") + "c0 90 c0", kHeld,
       "err invalid length 5, expected 4 elements in sequence"},
      {"object columns nil", O, "83" + kv("name", S("t")) + kv("kind", S("x")) + kv("columns", "c0"), kHeld,
       "err invalid type: unit value, expected a sequence"},
      {"object columns empty bin", O, "83" + kv("name", S("t")) + kv("kind", S("x")) + kv("columns", "c400"), kHeld,
       "err invalid type: byte array, expected a sequence"},
      {"object columns bin", O, "83" + kv("name", S("t")) + kv("kind", S("x")) + kv("columns", "c40101"), kHeld,
       "err invalid type: byte array, expected a sequence"},
      {"object with a column", O, "94" + S("users") + S("table") + "c0 91" + col, kHeld,
       ok_record(kDatabaseObject, DatabaseObject{"users", "table", std::nullopt, {kIdColumn}})},
      {"column without primary_key", C, "83" + kv("name", S("id")) + kv("declared_type", S("")) +
       kv("nullable", "c3"), kHeld, "err missing field `primary_key`"},
      {"column array of 3", C, "93" + S("id") + S("") + "c2", kHeld,
       "err invalid length 3, expected struct DatabaseColumn with 4 elements"},
      {"column array of 5", C, "95" + S("id") + S("") + "c2 c2 c2", kHeld,
       "err invalid length 5, expected 4 elements in sequence"},
      {"nullable 0", C, "94" + S("id") + S("") + "00 c2", kHeld, "err invalid type: integer `0`, expected a boolean"},
      {"nullable false", C, col, kHeld, ok_record(kDatabaseColumn, kIdColumn)},
      {"key 3 is primary_key, 4 skipped", C, "85 00a26964 01a7494e5445474552 02c2 03c3 04c0", kHeld,
       ok_record(kDatabaseColumn, kIdColumn)},
      {"key 0 and name", C, "85 00a26964" + kv("name", S("id")) + "01a0 02c2 03c3", kHeld,
       "err duplicate field `name`"},
      {"uint 16 key", C, "84 cd0000a26964 01a0 02c2 03c3", kHeld,
       "err invalid type: integer `0`, expected field identifier"},
      {"archive list empty array", L, "90", kHeld, "ok 90"},
      {"archive list empty bin", L, "c400", kHeld, "err invalid type: byte array, expected a sequence"},
      {"archive list element text", L, "91a161", kHeld, "err invalid type: string \"a\", expected struct ArchiveEntry"},
  });
}

// Covers optional fields in the middle of a record, the limits of the 32-bit counters, and keys
// given by index. The status text is not checked against a list of known words: "whatever" is read
// back unchanged.
TEST(WorkspaceRecordsRead, GitStatusChangeAndSummary) {
  const ReadFn Ch = record_reader(kGitChange), St = record_reader(kGitStatus), Su = record_reader(kGitSummary);
  // What `change_map` decodes to, also expected for the forms where the old path is missing or
  // where the change is an array.
  const GitChange p{"p", std::nullopt, "m", true};
  // In the three-element change, "m" is taken as the old path, and `true` then lands where the
  // status belongs, which explains the error about a string. Count 0xffffffff is accepted and 2^32
  // is not, while d005 passes because the value matters and not the signed encoding. When several
  // fields are missing, the first in field order is named, so a status without branch and
  // fingerprint reports `branch`. Keys of 16 bits work on the direct path and fail on the held
  // one.
  run_cases({
      {"change without old_path", Ch, "83" + kv("path", S("p")) + kv("status", S("m")) + kv("staged", "c3"), kBoth,
       ok_record(kGitChange, p)},
      {"change old_path nil", Ch, change_map(), kBoth, ok_record(kGitChange, p)},
      {"change array of 3", Ch, "93" + S("p") + S("m") + "c3", kBoth,
       "err invalid type: boolean `true`, expected a string"},
      {"change array of 4, nil old", Ch, "94" + S("p") + "c0" + S("m") + "c3", kBoth, ok_record(kGitChange, p)},
      {"change array of 5", Ch, "95" + S("p") + "c0" + S("m") + "c3 c3", kDirect,
       "err array had incorrect length, expected 4"},
      {"staged 1", Ch, "94" + S("p") + "c0" + S("m") + "01", kBoth,
       "err invalid type: integer `1`, expected a boolean"},
      {"status any text", Ch, "94" + S("p") + S("o") + S("whatever") + "c2", kBoth,
       ok_record(kGitChange, GitChange{"p", "o", "whatever", false})},
      {"count u32 max", Su, summary_map("ceffffffff"), kBoth, ok_record(kGitSummary, summary(0xffffffffu))},
      {"count 2^32", Su, summary_map("cf0000000100000000"), kBoth,
       "err invalid value: integer `4294967296`, expected u32"},
      {"count -1", Su, summary_map("ff"), kBoth, "err invalid value: integer `-1`, expected u32"},
      {"count int 8 5", Su, summary_map("d005"), kBoth, ok_record(kGitSummary, summary(5))},
      {"summary without upstream", Su, "87" + kv("branch", S("b")) + kv("ahead", "00") + kv("behind", "00") +
       kv("staged_count", "00") + kv("unstaged_count", "00") + kv("untracked_count", "00") + kv("fingerprint", S("f")),
       kBoth, ok_record(kGitSummary, summary(0))},
      {"summary without behind", Su, "87" + kv("branch", S("b")) + kv("upstream", "c0") + kv("ahead", "00") +
       kv("staged_count", "00") + kv("unstaged_count", "00") + kv("untracked_count", "00") + kv("fingerprint", S("f")),
       kBoth, "err missing field `behind`"},
      {"key 7 is fingerprint, 8 skipped", Su, "89 00a162 01c0 0200 0300 0400 0500 0600 07a166 08c3", kBoth,
       ok_record(kGitSummary, summary(0))},
      {"key 0 and branch", Su, "89 00a162" + kv("branch", S("b")) + "01c0 0200 0300 0400 0500 0600 07a166", kBoth,
       "err duplicate field `branch`"},
      {"summary array of 7", Su, "97" + S("b") + "c0 00 00 00 00 00", kBoth,
       "err invalid length 7, expected struct GitSummary with 8 elements"},
      {"summary bin", Su, "c40101", kDirect, "err invalid type: integer `1`, expected a string"},
      {"summary bin held", Su, "c40101", kHeld, "err invalid type: byte array, expected struct GitSummary"},
      {"status with empty changes", St, "83" + kv("branch", S("main")) + kv("changes", "90") +
       kv("fingerprint", S("ab")), kBoth, ok_record(kGitStatus, GitStatus{"main", {}, "ab"})},
      {"status with index keys, extra x and 9", St, "85 00a46d61696e 0190 02a26162" + kv("x", "c0") + "09c3", kBoth,
       ok_record(kGitStatus, GitStatus{"main", {}, "ab"})},
      {"status uint 16 keys", St, "83 cd0000a46d61696e cd000190 cd0002a26162", kDirect,
       ok_record(kGitStatus, GitStatus{"main", {}, "ab"})},
      {"status uint 16 keys held", St, "83 cd0000a46d61696e cd000190 cd0002a26162", kHeld,
       "err invalid type: integer `0`, expected field identifier"},
      {"status without branch and fingerprint", St, "81" + kv("changes", "90"), kBoth,
       "err missing field `branch`"},
      {"status array of 4", St, "94" + S("m") + "90" + S("f") + "c0", kDirect,
       "err array had incorrect length, expected 3"},
      {"status array of 4 held", St, "94" + S("m") + "90" + S("f") + "c0", kHeld,
       "err invalid length 4, expected 3 elements in sequence"},
      {"changes nil", St, "93" + S("m") + "c0" + S("f"), kBoth, "err invalid type: unit value, expected a sequence"},
      {"changes empty bin", St, "93" + S("m") + "c400" + S("f"), kDirect, ok_record(kGitStatus, GitStatus{"m", {}, "f"})},
      {"changes empty bin held", St, "93" + S("m") + "c400" + S("f"), kHeld,
       "err invalid type: byte array, expected a sequence"},
      {"changes bin of one byte", St, "93" + S("m") + "c40101" + S("f"), kDirect,
       "err invalid type: integer `1`, expected struct GitChange"},
      {"changes with a change", St, "93" + S("m") + "91" + change_map() + S("f"), kBoth,
       ok_record(kGitStatus, GitStatus{"m", {p}, "f"})},
      {"status bin", St, "c40101", kDirect, "err invalid type: integer `1`, expected a string"},
  });
}

// Besides the flat records, this covers records inside records: a commit detail holds an item and
// a content page, and a mutation result holds a summary. An error inside the inner record comes
// out with the inner field's name, such as `truncated` or `fingerprint`.
TEST(WorkspaceRecordsRead, HistoryCommitRefMutationContent) {
  // `Refs` reads a list and the others read one record each, so a map given to `Refs` fails with
  // "expected a sequence" and not with a struct name.
  const ReadFn I = record_reader(kGitHistoryItem), Pg = record_reader(kGitHistoryPage),
               D = record_reader(kGitCommitDetail), R = record_reader(kGitRef), M = record_reader(kGitMutationResult),
               C = record_reader(kContentPage), Refs = codec_reader<GitRefList>();
  // Six entries with the decorations left out. An empty list has to be sent as 90. Unlike an
  // optional cursor, a list that is absent is an error.
  const std::string item_map_no_decorations =
      "86" + kv("oid", S("o")) + kv("short_oid", S("s")) + kv("subject", S("t")) + kv("author", S("a")) +
      kv("authored_at_unix_ms", "05") + kv("parent_oids", "90");
  // An empty content page in keyed form. It is used as a separate record and again as the diff
  // inside a commit detail.
  const std::string content_empty = "83" + kv("bytes", "90") + kv("next_cursor", "c0") + kv("truncated", "c2");
  // A ref in positional form. The flag in fourth place must be a real boolean: the cases below
  // show that 0 and 1 are refused there, while the kind before it may be any text.
  const std::string ref = "95" + S("refs/heads/main") + S("main") + S("local") + "c3" + S("o");
  // Duplicates are found when the second key is read, before its value. With a valid first
  // summary, the second one's nil gives "duplicate field" and not a type error. If the first value
  // is already nil, reading stops there, because a summary is not optional. Content bytes may come
  // as an array of integers on both paths, with 256 refused as too large for a byte, but as a
  // binary value on the direct path alone. Text is more lenient: a decoration sent as binary "HEA"
  // is accepted on both.
  run_cases({
      {"item with empty lists", I, item_array(), kBoth, ok_record(kGitHistoryItem, item())},
      {"item decorations nil", I, item_array("c0"), kBoth, "err invalid type: unit value, expected a sequence"},
      {"item decorations missing", I, item_map_no_decorations, kBoth, "err missing field `decorations`"},
      {"decorations empty bin", I, item_array("c400"), kDirect, ok_record(kGitHistoryItem, item())},
      {"decorations empty bin held", I, item_array("c400"), kHeld,
       "err invalid type: byte array, expected a sequence"},
      {"decoration as bin text", I, item_array("91c403484541"), kBoth, ok_record(kGitHistoryItem, item({"HEA"}))},
      {"decoration integer", I, item_array("9101"), kBoth, "err invalid type: integer `1`, expected a string"},
      {"time u64 max", I, item_array("90", "cfffffffffffffffff"), kBoth, ok_record(kGitHistoryItem, item({}, ~0ULL))},
      {"time -1", I, item_array("90", "ff"), kBoth, "err invalid value: integer `-1`, expected u64"},
      {"time 1.5", I, item_array("90", "cb3ff8000000000000"), kDirect,
       "err invalid type: floating point `1.5`, expected u64"},
      {"time int 16 1000", I, item_array("90", "d103e8"), kBoth, ok_record(kGitHistoryItem, item({}, 1000))},
      {"key 6 parents, key 7 skipped", I, "88 00a16f 01a173 02a174 03a161 0405 0590 0691 a170 07c3", kBoth,
       ok_record(kGitHistoryItem, GitHistoryItem{"o", "s", "t", "a", 5, {}, {"p"}})},
      {"page without cursor", Pg, "81" + kv("items", "90"), kBoth,
       ok_record(kGitHistoryPage, GitHistoryPage{{}, std::nullopt})},
      {"page cursor nil", Pg, "82" + kv("items", "90") + kv("next_cursor", "c0"), kBoth,
       ok_record(kGitHistoryPage, GitHistoryPage{{}, std::nullopt})},
      {"page cursor twice", Pg, "83" + kv("items", "90") + kv("next_cursor", "c0") + kv("next_cursor", S("1")), kBoth,
       "err duplicate field `next_cursor`"},
      {"page cursor number", Pg, "92 90 05", kBoth, "err invalid type: integer `5`, expected a string"},
      {"page array of 1", Pg, "9190", kBoth, "err invalid length 1, expected struct GitHistoryPage with 2 elements"},
      {"page with an item", Pg, "92 91" + item_array() + S("20"), kBoth,
       ok_record(kGitHistoryPage, GitHistoryPage{{item()}, "20"})},
      {"page bin", Pg, "c40101", kDirect, "err invalid type: integer `1`, expected a sequence"},
      {"ref current 1", R, "95" + S("n") + S("n") + S("local") + "01" + S("o"), kBoth,
       "err invalid type: integer `1`, expected a boolean"},
      {"ref current 0", R, "95" + S("n") + S("n") + S("local") + "00" + S("o"), kBoth,
       "err invalid type: integer `0`, expected a boolean"},
      {"ref other kind text", R, "95" + S("n") + S("n") + S("weird") + "c2" + S("o"), kBoth,
       ok_record(kGitRef, GitRef{"n", "n", "weird", false, "o"})},
      {"refs empty array", Refs, "90", kBoth, "ok 90"},
      {"refs empty bin", Refs, "c400", kDirect, "ok 90"},
      {"refs empty bin held", Refs, "c400", kHeld, "err invalid type: byte array, expected a sequence"},
      {"refs bin of byte 7", Refs, "c40107", kDirect, "err invalid type: integer `7`, expected struct GitRef"},
      {"refs map", Refs, "80", kBoth, "err invalid type: map, expected a sequence"},
      {"refs one ref", Refs, "91" + ref, kBoth,
       "ok 91" + hex_of(kGitRef, GitRef{"refs/heads/main", "main", "local", true, "o"})},
      {"content bin bytes", C, "83" + kv("bytes", "c4024142") + kv("next_cursor", "c0") + kv("truncated", "c2"),
       kDirect, ok_record(kContentPage, ContentPage{{0x41, 0x42}, std::nullopt, false})},
      {"content bin bytes held", C, "83" + kv("bytes", "c4024142") + kv("next_cursor", "c0") +
       kv("truncated", "c2"), kHeld, "err invalid type: byte array, expected a sequence"},
      {"content bytes array", C, "83" + kv("bytes", "924142") + kv("next_cursor", "c0") + kv("truncated", "c2"),
       kBoth, ok_record(kContentPage, ContentPage{{0x41, 0x42}, std::nullopt, false})},
      {"content empty array", C, content_empty, kBoth, ok_record(kContentPage, ContentPage{})},
      {"content bytes [65, 256]", C, "83" + kv("bytes", "9241cd0100") + kv("next_cursor", "c0") +
       kv("truncated", "c2"), kBoth, "err invalid value: integer `256`, expected u8"},
      {"content without truncated", C, "82" + kv("bytes", "90") + kv("next_cursor", "c0"), kBoth,
       "err missing field `truncated`"},
      {"content without cursor", C, "82" + kv("bytes", "90") + kv("truncated", "c3"), kBoth,
       ok_record(kContentPage, ContentPage{{}, std::nullopt, true})},
      {"content array of 2", C, "92 90 c0", kBoth, "err invalid length 2, expected struct ContentPage with 3 elements"},
      {"content keys 0..2, 3 skipped", C, "84 0090 01c0 02c2 03c3", kBoth, ok_record(kContentPage, ContentPage{})},
      {"content bin", C, "c40101", kDirect, "err invalid type: integer `1`, expected a sequence"},
      {"content empty bin", C, "c400", kDirect, "err invalid length 0, expected struct ContentPage with 3 elements"},
      {"content bin held", C, "c40101", kHeld, "err invalid type: byte array, expected struct ContentPage"},
      {"detail without diff", D, "83" + kv("item", item_array()) + kv("body", S("b")) + kv("changed_paths", "90"),
       kBoth, "err missing field `diff`"},
      {"detail item in array form", D, "84" + kv("item", item_array()) + kv("body", S("b")) +
       kv("changed_paths", "90") + kv("diff", content_empty), kBoth,
       ok_record(kGitCommitDetail, GitCommitDetail{item(), "b", {}, ContentPage{}})},
      {"detail diff missing truncated", D, "84" + kv("item", item_array()) + kv("body", S("b")) +
       kv("changed_paths", "90") + kv("diff", "81" + kv("bytes", "90")), kBoth, "err missing field `truncated`"},
      {"detail bin", D, "c40101", kDirect, "err invalid type: integer `1`, expected struct GitHistoryItem"},
      {"mutation summary in array form", M, "82" + kv("operation_id", S("git-1")) +
       kv("summary", "98" + S("b") + "c0 00 00 00 00 00" + S("f")), kBoth,
       ok_record(kGitMutationResult, GitMutationResult{"git-1", summary(0)})},
      {"mutation summary twice", M, "83" + kv("operation_id", S("g")) + kv("summary", "c0") + kv("summary", "c0"),
       kDirect, "err invalid type: unit value, expected struct GitSummary"},
      {"mutation summary twice, valid first", M, "83" + kv("operation_id", S("g")) + kv("summary", summary_map("00")) +
       kv("summary", "c0"), kBoth, "err duplicate field `summary`"},
      {"mutation summary lacks fingerprint", M, "82" + kv("operation_id", S("g")) + kv("summary", "87" +
       kv("branch", S("b")) + kv("upstream", "c0") + kv("ahead", "00") + kv("behind", "00") +
       kv("staged_count", "00") + kv("unstaged_count", "00") + kv("untracked_count", "00")), kBoth,
       "err missing field `fingerprint`"},
      {"mutation true", M, "c3", kBoth, "err invalid type: boolean `true`, expected struct GitMutationResult"},
      {"mutation float", M, "cb4000000000000000", kBoth,
       "err invalid type: floating point `2.0`, expected struct GitMutationResult"},
  });
}

// The largest set of key cases: names, indexes, other integer widths and keys of the wrong type.
// The snapshot cases then repeat the length and binary rules with a descriptor nested inside.
TEST(WorkspaceRecordsRead, ShellRecords) {
  // The descriptor is read by itself, inside a snapshot and as a list element, so a change to its
  // reader can show up under all three.
  const ReadFn Dsc = record_reader(kShellDescriptor), Snp = record_reader(kShellSnapshot),
               L = codec_reader<ShellDescriptorList>();
  // All seven fields keyed by position, 0 to 6, with the same values as `shell(std::nullopt)`.
  // Cases that need one more entry put 88 and their own pair in front of `by_index.substr(2)`,
  // which cuts off the two digits of the old header 87.
  const std::string by_index = "87 00a173 01a174 0250 0318 0400 05c2 06c0";
  // A map may leave out exit_code, but an array of six fails, unlike a directory entry without its
  // time. So the array form needs all seven elements, the last one nil if unknown. Exit codes are
  // judged by value: ce80000000 is 2^31 and too large, while the 64-bit form of -2^31 is accepted.
  // A skipped value is still parsed, so twenty nested maps pass, but the reserved byte c1 fails on
  // the direct path. Names are case-sensitive: `Cols` is skipped as unknown, and `cols` is then
  // reported missing.
  run_cases({
      {"descriptor by names and by indexes", Dsc, by_index, kBoth, ok_record(kShellDescriptor, shell(std::nullopt))},
      {"key 7 skipped", Dsc, "88 00a173 01a174 0250 0318 0400 05c2 06c0 07 81a178c0", kBoth,
       ok_record(kShellDescriptor, shell(std::nullopt))},
      {"uint 16 key 2", Dsc, "87 00a173 01a174 cd000250 0318 0400 05c2 06c0", kDirect,
       ok_record(kShellDescriptor, shell(std::nullopt))},
      {"uint 16 key 2 held", Dsc, "87 00a173 01a174 cd000250 0318 0400 05c2 06c0", kHeld,
       "err invalid type: integer `2`, expected field identifier"},
      {"int 8 key", Dsc, "87 00a173 01a174 d00250 0318 0400 05c2 06c0", kBoth,
       "err invalid type: integer `2`, expected field identifier"},
      {"nil key", Dsc, "81 c0c0", kDirect, "err invalid type: unit value, expected field identifier"},
      {"true key", Dsc, "81 c3c0", kDirect, "err invalid type: boolean `true`, expected field identifier"},
      {"float key", Dsc, "81 cb3ff0000000000000c0", kDirect,
       "err invalid type: floating point `1.0`, expected field identifier"},
      {"array key", Dsc, "81 90c0", kDirect, "err invalid type: sequence, expected field identifier"},
      {"map key", Dsc, "81 80c0", kDirect, "err invalid type: map, expected field identifier"},
      {"deep unknown value", Dsc, "88" + S("zz") + repeat("81a178", 20) + "c0" + by_index.substr(2), kBoth,
       ok_record(kShellDescriptor, shell(std::nullopt))},
      {"unknown value with c1", Dsc, "88" + S("zz") + "91c1" + by_index.substr(2), kDirect,
       "err wrong msgpack marker Reserved"},
      {"cols twice", Dsc, "88 00a173 01a174 0250 0250 0318 0400 05c2 06c0", kBoth, "err duplicate field `cols`"},
      {"cols then key 2", Dsc, "88 00a173 01a174" + kv("cols", "50") + "0250 0318 0400 05c2 06c0", kBoth,
       "err duplicate field `cols`"},
      {"Cols skipped, cols missing", Dsc, "87 00a173 01a174" + kv("Cols", "50") + "0318 0400 05c2 06c0", kBoth,
       "err missing field `cols`"},
      {"key 4 and last_output_seq", Dsc, "88 00a173 01a174 0250 0318 0400" + kv("last_output_seq", "00") +
       "05c2 06c0", kBoth, "err duplicate field `last_output_seq`"},
      {"no exit_code entry", Dsc, shell_map(""), kBoth, ok_record(kShellDescriptor, shell(std::nullopt))},
      {"exit_code nil", Dsc, shell_map(kv("exit_code", "c0")), kBoth, ok_record(kShellDescriptor, shell(std::nullopt))},
      {"exit_code ff", Dsc, shell_map(kv("exit_code", "ff")), kBoth, ok_record(kShellDescriptor, shell(-1))},
      {"exit_code 2^31", Dsc, shell_map(kv("exit_code", "ce80000000")), kBoth,
       "err invalid value: integer `2147483648`, expected i32"},
      {"exit_code int 64 min", Dsc, shell_map(kv("exit_code", "d3ffffffff80000000")), kBoth,
       ok_record(kShellDescriptor, shell(INT32_MIN))},
      {"exit_code uint 64 7", Dsc, shell_map(kv("exit_code", "cf0000000000000007")), kBoth,
       ok_record(kShellDescriptor, shell(7))},
      {"array of 7, nil last", Dsc, "97" + S("s") + S("t") + "50 18 00 c2 c0", kBoth,
       ok_record(kShellDescriptor, shell(std::nullopt))},
      {"array of 6", Dsc, "96" + S("s") + S("t") + "50 18 00 c2", kBoth,
       "err invalid length 6, expected struct ShellDescriptor with 7 elements"},
      {"array of 8", Dsc, "98" + S("s") + S("t") + "50 18 00 c2 c0 c0", kDirect,
       "err array had incorrect length, expected 7"},
      {"cols 65536", Dsc, shell_map("", "ce00010000"), kBoth, "err invalid value: integer `65536`, expected u16"},
      {"cols int 8 5", Dsc, shell_map("", "d005"), kBoth, ok_record(kShellDescriptor, shell(std::nullopt, 5))},
      {"cols -1", Dsc, shell_map("", "ff"), kBoth, "err invalid value: integer `-1`, expected u16"},
      {"cols 65535 as int 32", Dsc, shell_map("", "d20000ffff"), kBoth,
       ok_record(kShellDescriptor, shell(std::nullopt, 65535))},
      {"cols float 5.0", Dsc, shell_map("", "ca40a00000"), kBoth, "err invalid type: floating point `5.0`, expected u16"},
      {"shell_id bin text", Dsc, "97 c403616263" + S("t") + "50 18 00 c2 c0", kBoth,
       "ok " + hex_of(kShellDescriptor, ShellDescriptor{"abc", "t", 80, 24, 0, false, std::nullopt})},
      {"shell_id with ff", Dsc, "97 a2ff61" + S("t") + "50 18 00 c2 c0", kDirect,
       "err string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"descriptor bin", Dsc, "c40161", kDirect, "err invalid type: integer `97`, expected a string"},
      {"descriptor empty bin", Dsc, "c400", kDirect,
       "err invalid length 0, expected struct ShellDescriptor with 7 elements"},
      {"descriptor bin held", Dsc, "c400", kHeld, "err invalid type: byte array, expected struct ShellDescriptor"},
      {"snapshot bin bytes", Snp, snapshot_map("c4024142"), kDirect, ok_record(kShellSnapshot, snapshot({0x41, 0x42}))},
      {"snapshot bin bytes held", Snp, snapshot_map("c4024142"), kHeld,
       "err invalid type: byte array, expected a sequence"},
      {"snapshot empty array", Snp, snapshot_map("90"), kBoth, ok_record(kShellSnapshot, snapshot({}))},
      {"snapshot [65, 256]", Snp, snapshot_map("9241cd0100"), kBoth, "err invalid value: integer `256`, expected u8"},
      {"snapshot descriptor as array", Snp, "85" + kv("descriptor", "97" + S("s") + S("t") + "50 18 00 c2 c0") +
       kv("first_output_seq", "00") + kv("last_output_seq", "00") + kv("bytes", "90") + kv("complete_screen", "c2"),
       kBoth, ok_record(kShellSnapshot, snapshot({}))},
      {"snapshot by indexes with key 5", Snp, "86 00" + shell_map(kv("exit_code", "c0")) +
       "0100 0200 0390 04c2 05 92c0c0", kBoth, ok_record(kShellSnapshot, snapshot({}))},
      {"snapshot without complete_screen", Snp, "84" + kv("descriptor", shell_map("")) + kv("first_output_seq", "00") +
       kv("last_output_seq", "00") + kv("bytes", "90"), kBoth, "err missing field `complete_screen`"},
      {"snapshot bytes twice", Snp, "86" + kv("descriptor", shell_map("")) + kv("first_output_seq", "00") +
       kv("last_output_seq", "00") + kv("bytes", "90") + kv("bytes", "90") + kv("complete_screen", "c2"), kBoth,
       "err duplicate field `bytes`"},
      {"snapshot empty map", Snp, "80", kBoth, "err missing field `descriptor`"},
      {"snapshot array of 6", Snp, "96" + shell_map("") + "00 00 90 c2 c2", kDirect,
       "err array had incorrect length, expected 5"},
      {"snapshot array of 6 held", Snp, "96" + shell_map("") + "00 00 90 c2 c2", kHeld,
       "err invalid length 6, expected 5 elements in sequence"},
      {"snapshot bin", Snp, "c40101", kDirect, "err invalid type: integer `1`, expected struct ShellDescriptor"},
      {"snapshot empty bin", Snp, "c400", kDirect, "err invalid length 0, expected struct ShellSnapshot with 5 elements"},
      {"snapshot bin held", Snp, "c40101", kHeld, "err invalid type: byte array, expected struct ShellSnapshot"},
      {"snapshot seq -1", Snp, "95" + shell_map("") + "ff 00 90 c2", kBoth,
       "err invalid value: integer `-1`, expected u64"},
      {"snapshot nil", Snp, "c0", kBoth, "err invalid type: unit value, expected struct ShellSnapshot"},
      {"shell list empty", L, "90", kBoth, "ok 90"},
      {"shell list empty bin", L, "c400", kDirect, "ok 90"},
      {"shell list empty bin held", L, "c400", kHeld, "err invalid type: byte array, expected a sequence"},
      {"shell list map", L, "80", kBoth, "err invalid type: map, expected a sequence"},
  });
}

// Guards the limit on nesting for values that are passed over. Without it, input under an unknown
// key could nest as deeply as its sender liked.
TEST(WorkspaceRecordsRead, NestingBudgetCountsSkippedValues) {
  // A skipped value nested deeper than the budget fails although its key names no field.
  const std::string deep = "81" + S("zz") + repeat("91", 1100) + "c0";
  // 1105 bytes in all: the map header, three for the key "zz", 1100 one-element arrays and the nil
  // at the centre.
  const std::vector<std::uint8_t> bytes = hex(deep);
  Reader r(bytes);
  // Calls the record reader itself instead of going through the case table, so the error text is
  // compared without the "err " prefix used there.
  auto res = read_record(r, kShellDescriptor);
  // ASSERT and not EXPECT, because the next line asks for the error, which exists only if the read
  // failed.
  ASSERT_FALSE(res.ok());
  // The exact text matters. The map has none of the descriptor's fields, so a reader that got past
  // the deep value would fail as well, but with a missing field. This message shows that it
  // stopped while skipping.
  EXPECT_EQ(res.error().text, "depth limit exceeded");
}

}  // namespace
}  // namespace nimbolux::protocol::workspace_test
