// Round trips over generated values: every record, preview, event and
// response reads back equal from its own bytes (direct path; held path with
// byte strings as arrays; positional form for the records), and every size
// function equals the writer's output.
#include <random>

#include "workspace_records_test_support.hpp"

namespace nimbolux::protocol::workspace_test {
namespace {

// Makes random but repeatable values: a fixed seed gives the same sequence on every run with the
// same standard library. The results of std::uniform_int_distribution may differ between
// libraries, so a failing value need not come up elsewhere. The records are built with braces,
// which evaluate left to right, so the draws happen in field order. Adding a field shifts the
// values drawn after it.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // The bounds of the distribution are inclusive, hence n - 1: below(2) gives 0 or 1. n must be at
  // least 1.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool flip() { return below(2) == 1; }

  // Values near every encoding boundary, up to max.
  std::uint64_t u(std::uint64_t max) {
    // The edges sit on both sides of the points where a MessagePack integer needs a longer form:
    // 127 and 128, 255 and 256, 65535 and 65536, 2^32 - 1 and 2^32.
    static constexpr std::uint64_t kEdges[] = {0,     1,          127,        128,        255,
                                               256,   65535,      65536,      0xffffffff, 0x100000000ULL,
                                               ~0ULL, 1700000000, 1ULL << 40};
    std::uint64_t v = flip() ? kEdges[below(std::size(kEdges))] : below(1000);
    // Clamping keeps the value valid for narrow fields and makes the maximum itself frequent. For
    // u(255), the edge 65536 and a draw of 700 both become 255.
    return v > max ? max : v;
  }
  // Draws from the edges alone. On the negative side -32 is the last value that fits in the marker
  // byte, -33 needs int 8, -129 needs int 16 and -32769 needs int 32.
  std::int32_t i32() {
    static constexpr std::int32_t kEdges[] = {0, -1, -32, -33, -128, -129, -32768, -32769, INT32_MIN, INT32_MAX, 127,
                                              128, 255, 256, 65535, 65536};
    return kEdges[below(std::size(kEdges))];
  }
  std::string text() {
    // 31 and 32 lie around the limit of the one-byte string header, 255 and 256 around that of the
    // 8-bit length.
    static constexpr std::size_t kLens[] = {0, 1, 5, 31, 32, 255, 256};
    std::string s(kLens[below(std::size(kLens))], 'a');
    for (auto& c : s) c = static_cast<char>('a' + below(26));
    // Adds two characters of two and three bytes, so a text of 31 becomes 36 bytes. This would
    // expose a length counted in characters. Empty texts stay empty to keep that case in the mix.
    if (!s.empty() && flip()) s += "\xc3\xa9\xe4\xb8\xad";  // é 中
    return s;
  }
  std::optional<std::string> opt_text() { return flip() ? std::optional(text()) : std::nullopt; }
  std::vector<std::uint8_t> bytes() {
    // At least half of the results are empty, since an empty byte field can be written in a form
    // of its own. The rest go up to 299 bytes, past the 255 that an 8-bit length can express.
    std::vector<std::uint8_t> b(flip() ? 0 : below(300));
    for (auto& x : b) x = static_cast<std::uint8_t>(below(256));
    return b;
  }
  // Either 0 to 2 elements or 0 to 17. The upper range passes 15, the largest count that fits in a
  // one-byte array header.
  std::size_t count() { return flip() ? below(3) : below(18); }
  // The element type is taken from what make returns. The vector is created at its final size and
  // then filled, so that type must be default constructible.
  template <class F>
  auto list(F make) {
    std::vector<decltype(make())> out(count());
    for (auto& x : out) x = make();
    return out;
  }

  DirectoryEntry entry() {
    return {text(), text(), flip(), u(~0ULL), flip() ? std::optional(u(~0ULL)) : std::nullopt};
  }
  DirectoryPage page() {
    return {text(), list([&] { return entry(); }), flip() ? std::optional<std::uint16_t>(u(65535)) : std::nullopt,
            flip(), flip()};
  }
  FileSearchPage search() { return {list([&] { return entry(); }), flip()}; }
  ArchiveEntry archive_entry() {
    return {text(), flip(), u(~0ULL), flip() ? std::optional(u(~0ULL)) : std::nullopt};
  }
  DatabaseColumn column() { return {text(), text(), flip(), flip()}; }
  DatabaseObject object() { return {text(), text(), opt_text(), list([&] { return column(); })}; }
  GitChange change() { return {text(), opt_text(), text(), flip()}; }
  GitStatus status() {
    GitStatus s{text(), list([&] { return change(); }), ""};
    // The fingerprint is computed from the branch and the changes, so it can be set only after
    // both have been drawn; the empty string above holds its place.
    s.fingerprint = git_status_fingerprint(s.branch, s.changes);
    return s;
  }
  GitSummary summary() {
    // Draws a counter within 32 bits, which makes the cast lossless.
    auto c = [&] { return static_cast<std::uint32_t>(u(0xffffffff)); };
    return {text(), opt_text(), c(), c(), c(), c(), c(), text()};
  }
  GitHistoryItem item() {
    return {text(), text(), text(), text(), u(~0ULL), list([&] { return text(); }), list([&] { return text(); })};
  }
  ContentPage content() { return {bytes(), opt_text(), flip()}; }
  GitHistoryPage history() { return {list([&] { return item(); }), opt_text()}; }
  GitCommitDetail detail() { return {item(), text(), list([&] { return change(); }), content()}; }
  GitRef ref() { return {text(), text(), text(), flip(), text()}; }
  GitMutationResult mutation() { return {text(), summary()}; }
  ShellDescriptor descriptor() {
    return {text(), text(), static_cast<std::uint16_t>(u(65535)), static_cast<std::uint16_t>(u(65535)), u(~0ULL),
            flip(), flip() ? std::optional(i32()) : std::nullopt};
  }
  ShellSnapshot snapshot() { return {descriptor(), u(~0ULL), u(~0ULL), bytes(), flip()}; }
  WorkspaceCapabilities capabilities() {
    return {flip(),
            flip(),
            flip(),
            flip(),
            static_cast<std::uint16_t>(u(65535)),
            static_cast<std::uint16_t>(u(65535)),
            static_cast<std::uint16_t>(u(65535)),
            static_cast<std::uint32_t>(u(0xffffffff)),
            static_cast<std::uint32_t>(u(0xffffffff)),
            static_cast<std::uint8_t>(u(255))};
  }
  // The cases 0 to 4 and the default cover the six results of below(6). A new kind of preview
  // needs a new case and a larger bound, or it goes untested.
  FilePreview preview() {
    switch (below(6)) {
      case 0: return TextPreview{text(), text(), text(), flip()};
      case 1:
        return ImagePreview{text(), text(), static_cast<std::uint32_t>(u(0xffffffff)),
                            static_cast<std::uint32_t>(u(0xffffffff)), bytes(), flip()};
      case 2: return ArchivePreview{text(), text(), list([&] { return archive_entry(); }), flip()};
      case 3: return DatabasePreview{text(), text(), u(~0ULL), list([&] { return object(); }), flip()};
      case 4: return BinaryPreview{text(), u(~0ULL)};
      default: return TooLargePreview{text(), u(~0ULL), u(~0ULL)};
    }
  }
  // The alternative is chosen by index, not by type, because cases 12 and 13 are both built from a
  // snapshot and the type of the value would not tell them apart. The bound 15 has to grow with
  // the variant.
  WorkspaceResponse response() {
    switch (below(15)) {
      case 0: return WorkspaceResponse{std::in_place_index<0>, capabilities()};
      case 1: return WorkspaceResponse{std::in_place_index<1>, page()};
      case 2: return WorkspaceResponse{std::in_place_index<2>, search()};
      case 3: return WorkspaceResponse{std::in_place_index<3>, preview()};
      case 4: return WorkspaceResponse{std::in_place_index<4>, summary()};
      case 5: return WorkspaceResponse{std::in_place_index<5>, status()};
      case 6: return WorkspaceResponse{std::in_place_index<6>, content()};
      case 7: return WorkspaceResponse{std::in_place_index<7>, history()};
      case 8: return WorkspaceResponse{std::in_place_index<8>, detail()};
      case 9: return WorkspaceResponse{std::in_place_index<9>, list([&] { return ref(); })};
      case 10: return WorkspaceResponse{std::in_place_index<10>, mutation()};
      case 11: return WorkspaceResponse{std::in_place_index<11>, list([&] { return descriptor(); })};
      case 12: return WorkspaceResponse{std::in_place_index<12>, snapshot()};
      case 13: return WorkspaceResponse{std::in_place_index<13>, snapshot()};
      default: return WorkspaceResponse{std::in_place_index<14>};
    }
  }
  WorkspaceResponseEnvelope response_envelope() {
    // About half of the envelopes carry a response and the other half an error. The error code is
    // drawn over the name table, so it has a wire name.
    if (flip()) return {text(), text(), response()};
    return {text(), text(),
            WorkspaceError{static_cast<WorkspaceErrorCode>(below(std::size(kWorkspaceErrorCodeNames))), text(), flip()}};
  }
  WorkspaceEvent event() {
    switch (below(4)) {
      case 0:
        // The last field has three states: absent, false and true. The outer flip decides on
        // presence, the inner one on the value.
        return GitProgressEvent{text(), text(), text(),
                                flip() ? std::optional<std::uint8_t>(u(255)) : std::nullopt, flip(),
                                flip() ? std::optional(flip()) : std::nullopt};
      case 1: return GitStatusChangedEvent{text()};
      case 2: return ShellOutputEvent{text(), u(~0ULL), bytes()};
      default: return ShellExitEvent{text(), flip() ? std::optional(i32()) : std::nullopt};
    }
  }
  WorkspaceEventEnvelope event_envelope() { return {text(), u(~0ULL), event()}; }

 private:
  std::mt19937 rng_;
};

// Rounds per test; the response and event tests run twice as many.
constexpr int kRounds = 150;
// The first flag writes byte strings as arrays of integers. ShellOutputEvent needs this on the
// held path, which refuses a byte string for its bytes field.
constexpr WriterSettings kBytesAsArrays{true, false};
// The second flag writes records as arrays of their fields in order, without keys.
constexpr WriterSettings kPositional{false, true};

// Writes v with the settings, then reads it back on the given path.
template <class T>
void expect_record_round_trip(const RecordDesc<T>& d, const T& v, WriterSettings s, Path path) {
  const std::vector<std::uint8_t> bytes = encode([&](BufferWriter& w) { write_record(w, d, v); }, s);
  // The counting writer runs through the same write_record with the same settings, so a size that
  // strays from the real output shows up here, before anything is read back. The message of a
  // later failure includes the bytes in hex.
  ASSERT_EQ(encoded_len([&](CountingWriter& c) { write_record(c, d, v); }, s), bytes.size());
  Reader r(bytes);
  if (path == Path::direct) {
    auto back = read_record(r, d);
    // ASSERT leaves just this helper and not the test, so the loop that calls it checks
    // HasFailure.
    ASSERT_TRUE(back.ok()) << d.ops.expecting << ": " << back.error().text << "\n" << to_hex(bytes);
    EXPECT_EQ(*back, v) << d.ops.expecting;
    // Equal values are not enough: the reader must also have consumed its input to the last byte.
    EXPECT_EQ(r.remaining(), 0u);
  } else {
    // Declared ahead of held so that it outlives the value kept in it.
    HeldArena arena;
    auto held = read_held_value(r, arena);
    ASSERT_TRUE(held.ok());
    // The first star unwraps the result, the second follows the pointer to the held value.
    auto back = read_record(**held, d);
    ASSERT_TRUE(back.ok()) << d.ops.expecting << " (held): " << back.error().text << "\n" << to_hex(bytes);
    EXPECT_EQ(*back, v) << d.ops.expecting;
  }
}

// Runs one value through several pairs of settings and path. positional is false for values that
// have no readable positional form; the first three runs take place regardless.
template <class T>
void all_record_paths(const RecordDesc<T>& d, const T& v, bool positional = true) {
  expect_record_round_trip(d, v, {}, Path::direct);
  expect_record_round_trip(d, v, kBytesAsArrays, Path::direct);
  expect_record_round_trip(d, v, kBytesAsArrays, Path::held);
  if (positional) {
    expect_record_round_trip(d, v, kPositional, Path::direct);
    expect_record_round_trip(d, v, WriterSettings{false, false}, Path::held);
  }
}

TEST(WorkspaceRecordsRoundTrip, EveryRecordOnEveryPath) {
  Gen g(20261217);
  for (int i = 0; i < kRounds; ++i) {
    all_record_paths(kDirectoryEntry, g.entry());
    all_record_paths(kDirectoryPage, g.page());
    all_record_paths(kFileSearchPage, g.search());
    all_record_paths(kArchiveEntry, g.archive_entry());
    all_record_paths(kDatabaseColumn, g.column());
    // Positional DatabaseObject needs its table_name element (see below).
    DatabaseObject o = g.object();
    // o is a named variable because it is used twice, as the value and to decide whether the
    // positional form applies. Without a table name that form would lack an element in the middle,
    // and the fields after it would move up.
    all_record_paths(kDatabaseObject, o, o.table_name.has_value());
    all_record_paths(kGitChange, g.change());
    all_record_paths(kGitStatus, g.status());
    all_record_paths(kGitSummary, g.summary());
    all_record_paths(kGitHistoryItem, g.item());
    all_record_paths(kGitHistoryPage, g.history());
    all_record_paths(kGitCommitDetail, g.detail());
    all_record_paths(kGitRef, g.ref());
    all_record_paths(kGitMutationResult, g.mutation());
    all_record_paths(kContentPage, g.content());
    all_record_paths(kShellDescriptor, g.descriptor());
    all_record_paths(kShellSnapshot, g.snapshot());
    all_record_paths(kWorkspaceCapabilities, g.capabilities());
    all_record_paths(kWorkspaceError, WorkspaceError{static_cast<WorkspaceErrorCode>(g.below(13)), g.text(), g.flip()});
    // Stops after the first bad round, so that one defect does not fill the log with 150 rounds of
    // messages.
    if (HasFailure()) return;
  }
}

TEST(WorkspaceRecordsRoundTrip, NamedSizeFunctionsEqualTheWriter) {
  Gen g(7);
  for (int i = 0; i < kRounds; ++i) {
    const ShellDescriptor d = g.descriptor();
    const GitHistoryItem item = g.item();
    // The named size functions must follow the settings of the counter they are given, so they are
    // compared with the writer in the keyed and the positional form.
    for (WriterSettings s : {WriterSettings{}, kPositional}) {
      EXPECT_EQ(encoded_len([&](CountingWriter& c) { shell_descriptor_encoded_len(c, d); }, s),
                encode([&](BufferWriter& w) { write_record(w, kShellDescriptor, d); }, s).size());
      EXPECT_EQ(encoded_len([&](CountingWriter& c) { git_history_item_encoded_len(c, item); }, s),
                encode([&](BufferWriter& w) { write_record(w, kGitHistoryItem, item); }, s).size());
    }
    // The counter adds to a running total.
    CountingWriter c;
    // Starts from 1000 to tell adding from assigning: for a descriptor of 60 bytes the total has
    // to become 1060, not 60.
    c.sink.total = 1000;
    shell_descriptor_encoded_len(c, d);
    EXPECT_EQ(c.sink.total, 1000 + encode([&](BufferWriter& w) { write_record(w, kShellDescriptor, d); }).size());
  }
}

TEST(WorkspaceResponseRoundTrip, EnvelopesAndPreviews) {
  Gen g(4242);
  for (int i = 0; i < kRounds * 2; ++i) {
    // Roughly half of these hold an error; the part below that writes "value" first applies to
    // responses alone.
    const WorkspaceResponseEnvelope env = g.response_envelope();
    const std::vector<std::uint8_t> bytes = encode_workspace_response_envelope(env);
    EXPECT_EQ(workspace_response_envelope_encoded_len(env), bytes.size());
    Reader r(bytes);
    auto back = decode_workspace_response_envelope(r);
    ASSERT_TRUE(back.ok()) << back.error().text << "\n" << to_hex(bytes);
    EXPECT_EQ(*back, env);

    // The response with "value" first: held, so byte strings as arrays.
    if (const auto* ok = std::get_if<WorkspaceResponse>(&env.result); ok && !std::holds_alternative<AckResponse>(*ok)) {
      BufferWriter w(kBytesAsArrays);
      // Written by hand because the test needs the reverse key order. The header promises two
      // entries, so exactly two keys with one value apiece must follow.
      w.map_header(2);
      w.str("value");
      detail::write_response_value(w, *ok);
      w.str("kind");
      // The name is looked up by variant index, which relies on the variant table having the order
      // of the alternatives.
      w.str(kWorkspaceResponse.ops.variants[ok->index()].wire_name);
      Reader hr(w.sink.bytes());
      auto held = decode_workspace_response(hr);
      ASSERT_TRUE(held.ok()) << held.error().text << "\n" << to_hex(w.sink.bytes());
      EXPECT_EQ(*held, *ok);
    }

    // A preview reads back from its own bin bytes on both paths.
    const FilePreview p = g.preview();
    // Uses the default settings, so image bytes stay a byte string. Unlike the body of a shell
    // output event, a preview must read back from that form when held too.
    const std::vector<std::uint8_t> pb = encode([&](BufferWriter& pw) { write_file_preview(pw, p); });
    Reader pr(pb);
    auto pback = read_file_preview(pr);
    ASSERT_TRUE(pback.ok()) << pback.error().text;
    EXPECT_EQ(*pback, p);
    // pr has already consumed the bytes, so the held path starts with a reader of its own.
    Reader ph(pb);
    HeldArena arena;
    auto pheld = read_held_file_preview(**read_held_value(ph, arena));
    ASSERT_TRUE(pheld.ok()) << pheld.error().text;
    EXPECT_EQ(*pheld, p);
    if (HasFailure()) return;
  }
}

TEST(WorkspaceEventRoundTrip, EnvelopesBothKeyOrders) {
  Gen g(99);
  for (int i = 0; i < kRounds * 2; ++i) {
    // Covers the four event kinds with random contents, where the event tests above use fixed
    // small ones.
    const WorkspaceEventEnvelope env = g.event_envelope();
    const std::vector<std::uint8_t> bytes = encode_workspace_event_envelope(env);
    EXPECT_EQ(workspace_event_envelope_encoded_len(env), bytes.size());
    Reader r(bytes);
    auto back = decode_workspace_event_envelope(r);
    ASSERT_TRUE(back.ok()) << back.error().text << "\n" << to_hex(bytes);
    EXPECT_EQ(*back, env);

    // "value" before "kind", byte strings as arrays.
    BufferWriter w(kBytesAsArrays);
    // As for the responses, the map is put together by hand to place the body before its kind,
    // which forces the decoder to hold it.
    w.map_header(2);
    w.str("value");
    // Selects the record description that belongs to the type in the variant and writes the body
    // alone, without a tag. The last branch stands for ShellExitEvent.
    std::visit(
        [&](const auto& body) {
          using B = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<B, GitProgressEvent>) write_record(w, kGitProgressEvent, body);
          else if constexpr (std::is_same_v<B, GitStatusChangedEvent>) write_record(w, kGitStatusChangedEvent, body);
          else if constexpr (std::is_same_v<B, ShellOutputEvent>) write_record(w, kShellOutputEvent, body);
          else write_record(w, kShellExitEvent, body);
        },
        env.event);
    w.str("kind");
    // Works because the name table has the order of the alternatives: index 3 gives "shell_exit".
    w.str(kWorkspaceEventKindNames[env.event.index()]);
    Reader hr(w.sink.bytes());
    auto held = decode_workspace_event(hr);
    ASSERT_TRUE(held.ok()) << held.error().text;
    // Only the event was written this time, so the comparison is with env.event and not with the
    // whole envelope.
    EXPECT_EQ(*held, env.event);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace nimbolux::protocol::workspace_test
