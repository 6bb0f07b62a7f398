// Property: every operation with generated arguments reads back as written,
// on the direct path ("op" first) and on the held path ("args" first), inside
// an envelope too, and its counted size is its written size.
#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "workspace_request_helpers.hpp"

namespace nimbolux::protocol::wsreq_test {
namespace {

using Rng = std::mt19937_64;

// At least one edge must be no larger than max, or v stays empty and the last line takes a
// remainder by zero. The full 64-bit range is a case of its own because max + 1 wraps to 0 there.
std::uint64_t pick(Rng& g, std::initializer_list<std::uint64_t> edges, std::uint64_t max) {
  // Mostly edge values of the encodings, sometimes anything in range.
  if (g() % 3 == 0) return max == ~0ULL ? g() : g() % (max + 1);
  std::vector<std::uint64_t> v;
  for (auto e : edges)
    if (e <= max) v.push_back(e);
  return v[g() % v.size()];
}
std::uint64_t gen_uint(Rng& g, std::uint64_t max) {
  // The edges sit on both sides of each step where a MessagePack unsigned integer grows: 127 fits
  // in one byte, 128 needs uint 8, 256 uint 16, 65536 uint 32 and 4294967296 uint 64.
  return pick(g, {0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295ULL, 4294967296ULL, ~0ULL}, max);
}

// Whole pieces are appended until the target is reached, so the text stays valid UTF-8 and can run
// up to three bytes over: a four-byte piece added at 31 of 32 gives 35.
std::string gen_text(Rng& g) {
  static const char* const pieces[] = {"a", "Z", "/", " ", "\"", "\n", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                       "..", "src", "\x7f", ""};
  // 31/32 and 255/256 straddle the fixstr, str 8 and str 16 heads, and 70000 needs str 32.
  static const std::size_t lengths[] = {0, 1, 31, 32, 255, 256, 70000};
  std::size_t target = lengths[g() % std::size(lengths)];
  if (g() % 2) target = g() % 40;
  std::string s;
  while (s.size() < target) s += pieces[g() % std::size(pieces)];
  return s;
}
std::optional<std::string> gen_opt_text(Rng& g) {
  if (g() % 2) return std::nullopt;
  return gen_text(g);
}
std::vector<std::string> gen_texts(Rng& g) {
  // Twenty elements pass the 15 that a fixarray head can count, so the array 16 head is met as
  // well as the short one.
  std::vector<std::string> v(g() % 4 == 0 ? 20 : g() % 4);
  for (auto& s : v) s = gen_text(g);
  return v;
}
std::vector<std::uint8_t> gen_bytes(Rng& g) {
  static const std::size_t lengths[] = {0, 1, 2, 255, 256, 65536};
  std::vector<std::uint8_t> v(lengths[g() % std::size(lengths)]);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}
bool gen_bool(Rng& g) { return g() % 2; }
template <class E>
E gen_enum(Rng& g, const EnumDesc<E>& d) {
  // The cast needs enumerators numbered from 0 without gaps, in the order of the descriptor's wire
  // names.
  return static_cast<E>(g() % d.ops.wire_names.size());
}
std::uint16_t u16(Rng& g) { return static_cast<std::uint16_t>(gen_uint(g, 65535)); }
std::uint32_t u32(Rng& g) { return static_cast<std::uint32_t>(gen_uint(g, 4294967295ULL)); }
std::uint64_t u64(Rng& g) { return gen_uint(g, ~0ULL); }

GitDiffTarget gen_target(Rng& g) {
  switch (g() % 4) {
    case 0: return GitDiffWorkingTree{};
    case 1: return GitDiffStaged{};
    case 2: return GitDiffPath{gen_text(g), gen_bool(g)};
    default: return GitDiffCommit{gen_text(g)};
  }
}

// One filler per argument record; unit operations have nothing to fill.
template <class T>
void fill(Rng&, T&) {}
// These overloads win over the empty template above. An operation with arguments but no overload
// here would be tested with its default values only. The braces evaluate their draws from left to
// right, which keeps the sequence the same for a given seed.
void fill(Rng& g, op::Cancel& v) { v = {gen_text(g)}; }
void fill(Rng& g, op::ListDirectory& v) { v = {gen_text(g), u16(g), u16(g)}; }
void fill(Rng& g, op::SearchFiles& v) { v = {gen_text(g), u16(g)}; }
void fill(Rng& g, op::ReadFile& v) { v = {gen_text(g), u32(g), gen_enum(g, kImageVariant)}; }
void fill(Rng& g, op::GitDiff& v) { v = {gen_target(g), gen_opt_text(g), u32(g)}; }
void fill(Rng& g, op::GitHistory& v) { v = {gen_text(g), gen_text(g), gen_text(g), gen_opt_text(g), u16(g)}; }
void fill(Rng& g, op::GitCommitDetail& v) { v = {gen_text(g), gen_opt_text(g), u32(g)}; }
void fill(Rng& g, op::GitStage& v) { v = {gen_texts(g)}; }
void fill(Rng& g, op::GitUnstage& v) { v = {gen_texts(g)}; }
void fill(Rng& g, op::GitDiscard& v) { v = {gen_texts(g)}; }
void fill(Rng& g, op::GitApplyPatch& v) { v = {gen_text(g), gen_bool(g), gen_bool(g)}; }
void fill(Rng& g, op::GitCheckout& v) { v = {gen_text(g)}; }
void fill(Rng& g, op::GitCreateBranch& v) { v = {gen_text(g), gen_text(g)}; }
void fill(Rng& g, op::GitRenameBranch& v) { v = {gen_text(g)}; }
void fill(Rng& g, op::GitDeleteBranch& v) { v = {gen_text(g), gen_bool(g)}; }
void fill(Rng& g, op::GitCreateTag& v) { v = {gen_text(g), gen_text(g)}; }
void fill(Rng& g, op::GitCommit& v) { v = {gen_text(g), gen_bool(g), gen_bool(g)}; }
void fill(Rng& g, op::GitRemote& v) { v = {gen_enum(g, kGitRemoteOperation)}; }
void fill(Rng& g, op::GitCommitAction& v) { v = {gen_enum(g, kGitCommitAction), gen_text(g)}; }
void fill(Rng& g, op::GitReset& v) { v = {gen_text(g), gen_enum(g, kGitResetMode)}; }
void fill(Rng& g, op::ShellCreate& v) { v = {u16(g), u16(g)}; }
void fill(Rng& g, op::ShellInput& v) { v = {gen_text(g), u64(g), gen_bytes(g)}; }
void fill(Rng& g, op::ShellResize& v) { v = {gen_text(g), u16(g), u16(g)}; }
void fill(Rng& g, op::ShellSnapshot& v) { v = {gen_text(g), u64(g)}; }
void fill(Rng& g, op::ShellClose& v) { v = {gen_text(g)}; }

template <std::size_t... I>
WorkspaceRequest gen_request(Rng& g, std::size_t index, std::index_sequence<I...>) {
  // The fold visits every index but emplaces and fills only the matching alternative; an index
  // outside the sequence would leave the default first alternative.
  WorkspaceRequest out;
  ((index == I ? (out.emplace<I>(), fill(g, std::get<I>(out)), 0) : 0), ...);
  return out;
}
WorkspaceRequest gen_request(Rng& g, std::size_t index) {
  return gen_request(g, index, std::make_index_sequence<kWorkspaceOperationCount>{});
}

Decoded<WorkspaceRequest> read(const std::vector<std::uint8_t>& b) {
  Reader r(b);
  return decode_workspace_request(r);
}

// The same request with "args" before "op" and byte strings as arrays (the
// only form the held path takes).
std::vector<std::uint8_t> args_first_form(const WorkspaceRequest& v) {
  WriterSettings arrays;
  arrays.bytes_as_bin = false;
  std::vector<std::uint8_t> whole = encode([&](BufferWriter& w) { write_workspace_request(w, v); }, arrays);
  const std::string name(workspace_operation_name(v.index()));
  // The head is the map byte, the "op" key and the name. What follows is the "args" key with its
  // value, or nothing for a unit operation such as git_status, which then gets nil as its args.
  const std::string head = to_hex(whole).substr(0, 2) + S("op") + S(name);
  std::string rest = to_hex(whole).substr(head.size());
  const std::string args = rest.empty() ? "c0" : rest.substr(S("args").size());
  return bytes_of(M({kv("args", args), kv("op", S(name))}));
}

TEST(WorkspaceRequestRoundTrip, AllOperationsBothPaths) {
  // The fixed seed makes a failure repeatable; changing the order or number of draws anywhere
  // above changes all later inputs.
  Rng g(20261217);
  for (int round = 0; round < 40; ++round) {
    for (std::size_t i = 0; i < kWorkspaceOperationCount; ++i) {
      const WorkspaceRequest v = gen_request(g, i);
      ASSERT_EQ(v.index(), i);
      const std::vector<std::uint8_t> bytes = encode([&](BufferWriter& w) { write_workspace_request(w, v); });
      EXPECT_EQ(encoded_len([&](CountingWriter& c) { write_workspace_request(c, v); }), bytes.size());

      auto direct = read(bytes);
      // The streamed message is evaluated only when the assertion fails, so error() is asked only
      // of a failed result, and the dereference below is reached only with a value.
      ASSERT_TRUE(direct.ok()) << workspace_operation_name(i) << ": " << direct.error().text;
      EXPECT_TRUE(*direct == v) << workspace_operation_name(i);

      auto held = read(args_first_form(v));
      ASSERT_TRUE(held.ok()) << workspace_operation_name(i) << ": " << held.error().text;
      EXPECT_TRUE(*held == v) << workspace_operation_name(i);

      // The envelope carries v in its written order, "op" first, so the args-first form is covered
      // only by the bare request above.
      WorkspaceRequestEnvelope e{gen_text(g), gen_text(g), u64(g), gen_opt_text(g), v};
      const std::vector<std::uint8_t> eb = encode_workspace_request_envelope(e);
      EXPECT_EQ(workspace_request_envelope_encoded_len(e), eb.size());
      auto back = decode_workspace_request_envelope(eb);
      ASSERT_TRUE(back.ok()) << back.error().text;
      EXPECT_TRUE(*back == e) << workspace_operation_name(i);
    }
  }
}

}  // namespace
}  // namespace nimbolux::protocol::wsreq_test
