// Workspace requests: every operation's arguments on both reading paths
// ("op" first: read from the bytes; "args" first: held, then read), the
// operation map and its array form, the envelope, and the written bytes.
#include <gtest/gtest.h>

#include "workspace_request_helpers.hpp"

namespace nimbolux::protocol::wsreq_test {
namespace {

// One argument value under one operation, read in both key orders. `held`
// empty: the same outcome as `direct`.
struct ArgsCase {
  // Label for failure messages; the runner adds which key order failed.
  std::string what;
  // The operation's wire name, such as list_directory, which both builders write as a MessagePack
  // string.
  std::string op;
  // Hex of the complete args value, not of the request around it. Spaces may separate the parts,
  // as in "02 32" for key 2 with value 50. Hex that does not parse turns into empty input in
  // bytes_of, so a typing mistake shows up as an unexpected read error, not as a complaint about
  // the hex.
  std::string args;
  // The whole outcome text: "ok " and the canonical bytes of the value that was read, or "err "
  // and the exact error text.
  std::string direct;
  // Real outcomes start with "ok " or "err ", so the empty string is free to mean that both orders
  // agree.
  std::string held;
};

// Both requests carry identical args bytes and differ only in where the operation name stands, so
// a difference between the two outcomes comes from the reading path alone. The checks are EXPECT,
// which lets one run report every failing case of a table.
void run_args_cases(const std::vector<ArgsCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(request_outcome(op_first(c.op, c.args)), c.direct) << c.what << " (op first)";
    // A held value is judged by its kind and no longer by its marker, which is why many error
    // texts differ. Text given for a u16 fails as "wrong msgpack marker FixStr(1)" when read from
    // the bytes, but as "invalid type: string "a", expected u16" when read from the held value.
    EXPECT_EQ(request_outcome(args_first(c.op, c.args)), c.held.empty() ? c.direct : c.held)
        << c.what << " (args first)";
  }
}

// The expectation named when an operation without arguments gets an args value other than nil. The
// variant is the type's name, such as GitStatus, while the request itself carries git_status.
std::string unit_text(std::string_view variant) {
  return "unit variant WorkspaceRequest::" + std::string(variant);
}
// The expectation named when an operation with arguments gets something other than a map. An array
// is refused too, even one that lists the fields in their right order, such as ["src", 0, 50] for
// list_directory.
std::string struct_text(std::string_view variant) {
  return "struct variant WorkspaceRequest::" + std::string(variant);
}

// This text fits a str whose very first byte is invalid, as in a1ff and a2ff61; a bad byte further
// in would change the index. The same bytes in a bin value give "invalid value: byte array,
// expected a string" instead.
const std::string kUtf8Error = "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0";

// ---- Service and file operations ------------------------------------------------------------

TEST(WorkspaceRequestArgs, ServiceAndFileOperations) {
  // The limit 50 is the byte 32 in the hex below. Several inputs must end in these same bytes:
  // fields keyed by name, fields keyed by index, and a path given as bin, since the writer has one
  // form for them all.
  const std::string ld_ok = ok(op::ListDirectory{.path = "src", .offset = 0, .limit = 50});
  // Each parameter is the hex of a value, not the value itself, so a case can put a wrong kind or
  // an odd width into one field while the others stay valid. For example, ce00010000 as the offset
  // is 65536, one more than a u16 holds, and only that field can then cause the error.
  auto ld = [](const std::string& path, const std::string& offset, const std::string& limit) {
    return M({kv("path", path), kv("offset", offset), kv("limit", limit)});
  };
  // Keeps path and max_bytes valid, so the outcome depends on the form of the variant alone.
  auto rf = [](const std::string& variant) {
    return M({kv("path", S("a.png")), kv("max_bytes", U(1024)), kv("image_variant", variant)});
  };
  // original is index 1 and thumbnail index 0, so a bare 01 read from the bytes gives this outcome
  // and {0: nil} gives the next one.
  const std::string original = ok(op::ReadFile{.path = "a.png", .max_bytes = 1024, .image_variant = ImageVariant::original});
  const std::string thumbnail = ok(op::ReadFile{.path = "a.png", .max_bytes = 1024, .image_variant = ImageVariant::thumbnail});
  // The end of the held path's error for an enum value that is neither text nor a map. A bare
  // index such as 01 selects a variant when read from the bytes but is refused with this text once
  // held, and so is a name given as bin. Inside a single-key map an index works on both paths.
  const std::string string_or_map = "expected string or map";
  // A field key is a name or an index. Read from the bytes, the index may be any unsigned width,
  // but a held key of uint 16 is refused, and int 8 is refused on both paths. An index past the
  // last field is skipped like an unknown name: key 3 leaves limit missing. Missing fields are
  // reported in declaration order, so an empty map names path. A repeated field is reported before
  // its second value is read, which is why a second path of a wrong kind still gives the duplicate
  // error.
  run_args_cases({
      {"capabilities nil", "capabilities", "c0", ok(op::Capabilities{}), ""},
      {"capabilities empty map", "capabilities", "80", err("invalid type: map, expected " + unit_text("Capabilities")), ""},
      {"capabilities empty array", "capabilities", "90",
       err("invalid type: sequence, expected " + unit_text("Capabilities")), ""},
      {"capabilities false", "capabilities", "c2",
       err("invalid type: boolean `false`, expected " + unit_text("Capabilities")), ""},
      {"capabilities 0", "capabilities", "00", err("invalid type: integer `0`, expected " + unit_text("Capabilities")), ""},
      {"capabilities empty text", "capabilities", "a0",
       err("invalid type: string \"\", expected " + unit_text("Capabilities")), ""},
      {"cancel nil", "cancel", "c0", err("invalid type: unit value, expected " + struct_text("Cancel")), ""},
      {"cancel with a nested unknown key", "cancel",
       M({kv("target_request_id", S("r1")), kv("zz", M({kv("a", A({"01", M({})}))}))}),
       ok(op::Cancel{.target_request_id = "r1"}), ""},
      {"cancel keyed by index 0", "cancel", M({"00" + S("r1")}), ok(op::Cancel{.target_request_id = "r1"}), ""},
      {"cancel keyed by index 1 only", "cancel", M({"01" + S("r1")}), err("missing field `target_request_id`"), ""},
      {"list_directory", "list_directory", ld(S("src"), "00", "32"), ld_ok, ""},
      {"list_directory empty", "list_directory", "80", err("missing field `path`"), ""},
      {"list_directory without limit", "list_directory", M({kv("path", S("src")), kv("offset", "00")}),
       err("missing field `limit`"), ""},
      {"list_directory index keys and key 3", "list_directory", M({"00" + S("src"), "0100", "02 32", "03" + A({"c0"})}),
       ld_ok, ""},
      {"list_directory key 1 as uint 16", "list_directory", M({"00" + S("src"), "cd0001 00", "02 32"}), ld_ok,
       err("invalid type: integer `1`, expected field identifier")},
      {"list_directory key 0 as int 8", "list_directory", M({"d000" + S("src"), "0100", "0232"}),
       err("invalid type: integer `0`, expected field identifier"), ""},
      {"list_directory key as index equal to count", "list_directory", M({"00" + S("src"), "0100", "0332"}),
       err("missing field `limit`"), ""},
      {"offset 65535", "list_directory", ld(S("src"), "cdffff", "32"),
       ok(op::ListDirectory{.path = "src", .offset = 65535, .limit = 50}), ""},
      {"offset 65536", "list_directory", ld(S("src"), "ce00010000", "32"),
       err("invalid value: integer `65536`, expected u16"), ""},
      {"offset int 8 5, limit int 8 10", "list_directory", ld(S("src"), "d005", "d00a"),
       ok(op::ListDirectory{.path = "src", .offset = 5, .limit = 10}), ""},
      {"offset -1", "list_directory", ld(S("src"), "ff", "32"), err("invalid value: integer `-1`, expected u16"), ""},
      {"offset float 5.0", "list_directory", ld(S("src"), "ca40a00000", "32"),
       err("invalid type: floating point `5.0`, expected u16"), ""},
      {"offset text", "list_directory", ld(S("src"), S("a"), "32"), err("wrong msgpack marker FixStr(1)"),
       err("invalid type: string \"a\", expected u16")},
      {"offset nil", "list_directory", ld(S("src"), "c0", "32"), err("invalid type: unit value, expected u16"), ""},
      {"path twice, second of a wrong kind", "list_directory",
       M({kv("path", S("src")), kv("path", "01"), kv("offset", "00"), kv("limit", "32")}),
       err("duplicate field `path`"), ""},
      {"path by name and by index", "list_directory", M({kv("path", S("src")), "00" + S("src"), kv("offset", "00")}),
       err("duplicate field `path`"), ""},
      {"arguments as an array", "list_directory", A({S("src"), "00", "32"}),
       err("invalid type: sequence, expected " + struct_text("ListDirectory")), ""},
      {"path as bin", "list_directory", ld(B("src"), "00", "32"), ld_ok, ""},
      {"path as bin not UTF-8", "list_directory", ld("c401ff", "00", "32"),
       err("invalid value: byte array, expected a string"), ""},
      {"path as str not UTF-8", "list_directory", ld("a1ff", "00", "32"), err(kUtf8Error),
       err("invalid value: byte array, expected a string")},
      {"path as integer", "list_directory", ld("07", "00", "32"), err("invalid type: integer `7`, expected a string"), ""},
      {"search_files", "search_files", M({kv("query", S("q")), kv("limit", "05")}),
       ok(op::SearchFiles{.query = "q", .limit = 5}), ""},
      {"search_files limit twice", "search_files", M({kv("query", S("q")), kv("limit", "05"), kv("limit", "05")}),
       err("duplicate field `limit`"), ""},
      {"max_bytes 4294967295", "read_file", M({kv("path", S("a")), kv("max_bytes", "cf00000000ffffffff"),
                                                kv("image_variant", S("original"))}),
       ok(op::ReadFile{.path = "a", .max_bytes = 4294967295u, .image_variant = ImageVariant::original}), ""},
      {"max_bytes 4294967296", "read_file", M({kv("path", S("a")), kv("max_bytes", "cf0000000100000000"),
                                                kv("image_variant", S("original"))}),
       err("invalid value: integer `4294967296`, expected u32"), ""},
      {"image_variant name", "read_file", rf(S("original")), original, ""},
      {"image_variant bare index 1", "read_file", rf("01"), original,
       err("invalid type: integer `1`, " + string_or_map)},
      {"image_variant bare index 2", "read_file", rf("02"),
       err("invalid value: integer `2`, expected variant index 0 <= i < 2"),
       err("invalid type: integer `2`, " + string_or_map)},
      {"image_variant {original: {}}", "read_file", rf(M({kv("original", "80")})),
       err("wrong msgpack marker FixMap(0)"), original},
      {"image_variant {original: nil}", "read_file", rf(M({kv("original", "c0")})), original, ""},
      {"image_variant {0: {}}", "read_file", rf(M({"00 80"})), err("wrong msgpack marker FixMap(0)"), thumbnail},
      {"image_variant {0: 0}", "read_file", rf(M({"00 00"})), err("wrong msgpack marker FixPos(0)"),
       err("invalid type: integer `0`, expected unit")},
      {"image_variant {uint 16 0: nil}", "read_file", rf(M({"cd0000 c0"})), thumbnail,
       err("invalid type: integer `0`, expected variant identifier")},
      {"image_variant capitalised", "read_file", rf(S("Original")),
       err("unknown variant `Original`, expected `thumbnail` or `original`"), ""},
      {"image_variant large", "read_file", rf(S("large")),
       err("unknown variant `large`, expected `thumbnail` or `original`"), ""},
      {"image_variant empty map", "read_file", rf("80"), err("array had incorrect length, expected 0"),
       err("invalid value: map, expected map with a single key")},
      {"image_variant as bin", "read_file", rf(B("original")), original, err("invalid type: byte array, " + string_or_map)},
      {"image_variant int 8 1", "read_file", rf("d001"), err("invalid type: integer `1`, expected variant identifier"),
       err("invalid type: integer `1`, " + string_or_map)},
      {"image_variant nil", "read_file", rf("c0"), err("invalid type: unit value, expected variant identifier"),
       err("invalid type: unit value, " + string_or_map)},
      {"read_file without image_variant", "read_file", M({kv("path", S("a")), kv("max_bytes", "00")}),
       err("missing field `image_variant`"), ""},
  });
}

// ---- Git inspection, staging, patch and checkout ---------------------------------------------

TEST(WorkspaceRequestArgs, GitInspection) {
  // Only the target varies. The cursor is nil and max_bytes is 65536, written ce00010000, which
  // must stay equal to the value in diff_ok below.
  auto diff = [](const std::string& target) {
    return M({kv("target", target), kv("cursor", "c0"), kv("max_bytes", "ce00010000")});
  };
  // The empty cursor stands for no cursor, which the writer gives as nil; a request that leaves
  // the key out therefore ends in the same bytes as one that sends nil.
  auto diff_ok = [](GitDiffTarget t) { return ok(op::GitDiff{.target = t, .cursor = {}, .max_bytes = 65536}); };
  // Also expected when the unit target carries an extra entry, which is ignored in a map. The
  // array form is stricter: ["working_tree", "a"] fails, as no element may follow the name.
  const std::string working = diff_ok(GitDiffWorkingTree{});
  // Reached from a map whose kind comes last and from the array ["path", "a", true], where the
  // fields follow the kind in declaration order.
  const std::string path = diff_ok(GitDiffPath{.path = "a", .staged = true});
  // Staged false comes from the entry 01 c2, key 1 with false, in the case that names the fields
  // by index.
  const std::string path_false = diff_ok(GitDiffPath{.path = "a", .staged = false});
  // Reached by name, by index 3, and with either the kind's key or its value given as bin.
  const std::string commit = diff_ok(GitDiffCommit{.oid = "abc"});
  // The list is in index order, so 03 selects commit and 04 is the first index out of range. With
  // only two variants the text reads "`a` or `b`" without "one of", as for the image variant.
  const std::string kinds = "expected one of `working_tree`, `staged`, `path`, `commit`";
  // Reported when the target is neither a map nor an array. A bare name is refused here even for
  // working_tree, which has no fields: unlike a plain enum, the target needs its kind inside a map
  // or an array.
  const std::string target_text = "expected internally tagged enum GitDiffTarget";
  // The cursor is left out and must read as none. The limit is hex, so 14 means 20, and cdffff is
  // the largest value a u16 takes.
  auto history = [](const std::string& limit) {
    return M({kv("query", S("")), kv("author", S("me")), kv("reference", S("HEAD")), kv("limit", limit)});
  };
  // The target's fields share a map with its kind, and the kind may come last. They follow the
  // held rules in both key orders: a uint 16 field index is refused even with "op" first, while
  // the kind itself may be uint 16 on that path. In the array form the reported length leaves out
  // the kind, so ["path", "a"] has length 1 and ["path", "a", true, 1] has length 3. A cursor
  // given twice is a duplicate even when the first was nil, and a reserved marker c1 fails even
  // inside an ignored entry.
  run_args_cases({
      {"git_summary {}", "git_summary", "80", err("invalid type: map, expected " + unit_text("GitSummary")), ""},
      {"git_status {}", "git_status", "80", err("invalid type: map, expected " + unit_text("GitStatus")), ""},
      {"git_list_refs nil", "git_list_refs", "c0", ok(op::GitListRefs{}), ""},
      {"git_diff working tree", "git_diff", diff(M({kv("kind", S("working_tree"))})), working, ""},
      {"git_diff without cursor", "git_diff",
       M({kv("target", M({kv("kind", S("working_tree"))})), kv("max_bytes", "ce00010000")}), working, ""},
      {"git_diff index keys 0 and 2", "git_diff", M({"00" + M({kv("kind", S("working_tree"))}), "02 ce00010000"}),
       working, ""},
      {"git_diff other key order, staged", "git_diff",
       M({kv("cursor", "c0"), kv("target", M({kv("kind", S("staged"))})), kv("max_bytes", "00")}),
       ok(op::GitDiff{.target = GitDiffStaged{}, .cursor = {}, .max_bytes = 0}), ""},
      {"git_diff with cursor", "git_diff",
       M({kv("target", M({kv("kind", S("staged"))})), kv("cursor", S("c1")), kv("max_bytes", "00")}),
       ok(op::GitDiff{.target = GitDiffStaged{}, .cursor = "c1", .max_bytes = 0}), ""},
      {"git_diff without max_bytes", "git_diff", M({kv("target", M({kv("kind", S("staged"))}))}),
       err("missing field `max_bytes`"), ""},
      {"git_diff without target", "git_diff", M({kv("max_bytes", "00")}), err("missing field `target`"), ""},
      {"git_diff target and key 0", "git_diff",
       M({kv("target", M({kv("kind", S("staged"))})), "00" + M({kv("kind", S("staged"))})}),
       err("duplicate field `target`"), ""},
      {"cursor twice, first nil", "git_diff", M({kv("cursor", "c0"), kv("cursor", "c0")}),
       err("duplicate field `cursor`"), ""},
      {"cursor a number", "git_diff", M({kv("cursor", "05")}), err("invalid type: integer `5`, expected a string"), ""},
      {"git_diff arguments as an array", "git_diff", A({M({kv("kind", S("staged"))}), "c0", "00"}),
       err("invalid type: sequence, expected " + struct_text("GitDiff")), ""},
      {"target bare name", "git_diff", diff(S("working_tree")),
       err("invalid type: string \"working_tree\", " + target_text), ""},
      {"target nil", "git_diff", diff("c0"), err("invalid type: unit value, " + target_text), ""},
      {"target bin", "git_diff", diff(B("staged")), err("invalid type: byte array, " + target_text), ""},
      {"target empty bin", "git_diff", diff("c400"), err("invalid type: byte array, " + target_text), ""},
      {"target unit with extra entry", "git_diff", diff(M({kv("kind", S("working_tree")), kv("path", S("a"))})),
       working, ""},
      {"target unit array", "git_diff", diff(A({S("working_tree")})), working, ""},
      {"target unit array with an element", "git_diff", diff(A({S("working_tree"), S("a")})),
       err("invalid length 1, expected 0 elements in sequence"), ""},
      {"target path, tag last", "git_diff", diff(M({kv("path", S("a")), kv("staged", "c3"), kv("kind", S("path"))})),
       path, ""},
      {"target path without staged", "git_diff", diff(M({kv("kind", S("path")), kv("path", S("a"))})),
       err("missing field `staged`"), ""},
      {"target path without both", "git_diff", diff(M({kv("kind", S("path"))})), err("missing field `path`"), ""},
      {"target path index keys", "git_diff", diff(M({kv("kind", S("path")), "00" + S("a"), "01 c2"})), path_false, ""},
      {"target path uint 16 keys", "git_diff", diff(M({kv("kind", S("path")), "cd0000" + S("a"), "cd0001 c2"})),
       err("invalid type: integer `0`, expected field identifier"), ""},
      {"target path array", "git_diff", diff(A({S("path"), S("a"), "c3"})), path, ""},
      {"target path array short", "git_diff", diff(A({S("path"), S("a")})),
       err("invalid length 1, expected struct variant GitDiffTarget::Path with 2 elements"), ""},
      {"target path array long", "git_diff", diff(A({S("path"), S("a"), "c3", "01"})),
       err("invalid length 3, expected 2 elements in sequence"), ""},
      {"target path staged 1", "git_diff", diff(M({kv("kind", S("path")), kv("path", S("a")), kv("staged", "01")})),
       err("invalid type: integer `1`, expected a boolean"), ""},
      {"target commit by index", "git_diff", diff(M({kv("kind", "03"), kv("oid", S("abc"))})), commit, ""},
      {"target commit index 4", "git_diff", diff(M({kv("kind", "04"), kv("oid", S("abc"))})),
       err("invalid value: integer `4`, expected variant index 0 <= i < 4"), ""},
      {"target kind capitalised", "git_diff", diff(M({kv("kind", S("Commit")), kv("oid", S("abc"))})),
       err("unknown variant `Commit`, " + kinds), ""},
      {"target kind as bin", "git_diff", diff(M({kv("kind", B("commit")), kv("oid", S("abc"))})), commit, ""},
      {"target bin key kind", "git_diff", diff(M({B("kind") + S("commit"), kv("oid", S("abc"))})), commit, ""},
      {"target kind str not UTF-8", "git_diff", diff(M({kv("kind", "a2ff61")})), err(kUtf8Error),
       err("unknown variant `\xEF\xBF\xBD" "a`, " + kinds)},
      {"target kind uint 16 3", "git_diff", diff(M({kv("kind", "cd0003"), kv("oid", S("abc"))})), commit,
       err("invalid type: integer `3`, expected variant identifier")},
      {"target kind int 8 3", "git_diff", diff(M({kv("kind", "d003"), kv("oid", S("abc"))})),
       err("invalid type: integer `3`, expected variant identifier"), ""},
      {"target kind {commit: nil}", "git_diff", diff(M({kv("kind", M({kv("commit", "c0")})), kv("oid", S("abc"))})),
       err("invalid type: map, expected variant identifier"), ""},
      {"target commit without oid", "git_diff", diff(M({kv("kind", S("commit"))})), err("missing field `oid`"), ""},
      {"target commit array empty rest", "git_diff", diff(A({S("commit")})),
       err("invalid length 0, expected struct variant GitDiffTarget::Commit with 1 element"), ""},
      {"target commit array long", "git_diff", diff(A({S("commit"), S("abc"), S("x")})),
       err("invalid length 2, expected 1 element in sequence"), ""},
      {"target empty map", "git_diff", diff("80"), err("missing field `kind`"), ""},
      {"target empty array", "git_diff", diff("90"), err("missing field `kind`"), ""},
      {"target kind twice", "git_diff", diff(M({kv("kind", S("staged")), kv("kind", S("staged"))})),
       err("duplicate field `kind`"), ""},
      {"target integer key 0 is no kind", "git_diff",
       diff(M({"00" + S("path"), kv("path", S("a")), kv("staged", "c2")})), err("missing field `kind`"), ""},
      {"target entry with c1", "git_diff", diff(M({kv("kind", S("staged")), kv("x", "c1")})),
       err("wrong msgpack marker Reserved"), ""},
      {"git_history", "git_history", history("14"),
       ok(op::GitHistory{.query = "", .author = "me", .reference = "HEAD", .cursor = {}, .limit = 20}), ""},
      {"git_history limit 65535", "git_history", history("cdffff"),
       ok(op::GitHistory{.query = "", .author = "me", .reference = "HEAD", .cursor = {}, .limit = 65535}), ""},
      {"git_history limit 65536", "git_history", history("ce00010000"),
       err("invalid value: integer `65536`, expected u16"), ""},
      {"git_history limit -1", "git_history", history("ff"), err("invalid value: integer `-1`, expected u16"), ""},
      {"git_history limit 20.0", "git_history", history("cb4034000000000000"),
       err("invalid type: floating point `20.0`, expected u16"), ""},
      {"git_history without query and limit", "git_history", M({kv("author", S("a")), kv("reference", S("r"))}),
       err("missing field `query`"), ""},
      {"git_history capitalised key", "git_history",
       M({kv("Query", S("")), kv("author", S("a")), kv("reference", S("r")), kv("limit", "01")}),
       err("missing field `query`"), ""},
      {"git_commit_detail", "git_commit_detail", M({kv("oid", S("abc")), "02 cd1000", kv("x", A({"01", "02"}))}),
       ok(op::GitCommitDetail{.oid = "abc", .cursor = {}, .max_bytes = 4096}), ""},
      {"git_commit_detail without max_bytes", "git_commit_detail", M({kv("oid", S("abc")), kv("cursor", S("c"))}),
       err("missing field `max_bytes`"), ""},
  });
}

// Record fields here are found by name as str or bin, or by index. A name and its index count as
// the same field, so reference together with key 0 is a duplicate although the two keys differ in
// bytes.
TEST(WorkspaceRequestArgs, GitStagingPatchAndCheckout) {
  // Expected with and without the extra force entry, which git_stage does not know and skips.
  const std::string stage_ab = ok(op::GitStage{.paths = {"a", "b"}});
  // The inputs for this outcome differ in key order, in str or bin keys and in str or bin text.
  // Bin is accepted for text as long as it is valid UTF-8; the single byte ff is refused.
  const std::string patch = ok(op::GitApplyPatch{.patch = "p", .reverse = true, .cached = false});
  // Read from the bytes, a bin value can stand for a list, with each byte as an integer element.
  // So c400 is an empty path list, and c40161 fails at its element 97, which is no string. A held
  // bin value is never a list and fails as a whole. Booleans are strict on both paths: 1 does not
  // count as true. An empty path list is accepted, but a missing paths field is not.
  run_args_cases({
      {"git_stage", "git_stage", M({kv("paths", A({S("a"), S("b")}))}), stage_ab, ""},
      {"git_stage empty list", "git_stage", M({kv("paths", "90")}), ok(op::GitStage{}), ""},
      {"git_stage extra key", "git_stage", M({kv("force", "c3"), kv("paths", A({S("a"), S("b")}))}), stage_ab, ""},
      {"git_stage without paths", "git_stage", "80", err("missing field `paths`"), ""},
      {"git_stage paths a text", "git_stage", M({kv("paths", S("a"))}),
       err("invalid type: string \"a\", expected a sequence"), ""},
      {"git_stage paths with nil", "git_stage", M({kv("paths", A({S("a"), "c0"}))}),
       err("invalid type: unit value, expected a string"), ""},
      {"git_stage paths empty bin", "git_stage", M({kv("paths", "c400")}), ok(op::GitStage{}),
       err("invalid type: byte array, expected a sequence")},
      {"git_stage paths bin", "git_stage", M({kv("paths", "c40161")}),
       err("invalid type: integer `97`, expected a string"), err("invalid type: byte array, expected a sequence")},
      {"git_stage arguments as an array", "git_stage", A({A({S("a")})}),
       err("invalid type: sequence, expected " + struct_text("GitStage")), ""},
      {"git_unstage", "git_unstage", M({kv("paths", A({S("a")}))}), ok(op::GitUnstage{.paths = {"a"}}), ""},
      {"git_discard by index 0", "git_discard", M({"00" + A({S("a")})}), ok(op::GitDiscard{.paths = {"a"}}), ""},
      {"git_discard key 1 skipped", "git_discard", M({kv("paths", A({S("a")})), "01" + A({S("x")})}),
       ok(op::GitDiscard{.paths = {"a"}}), ""},
      {"git_apply_patch any key order", "git_apply_patch",
       M({kv("cached", "c2"), kv("patch", S("p")), kv("reverse", "c3")}), patch, ""},
      {"git_apply_patch bin keys", "git_apply_patch",
       M({B("patch") + S("p"), B("reverse") + "c3", B("cached") + "c2"}), patch, ""},
      {"git_apply_patch without cached", "git_apply_patch", M({kv("patch", S("p")), kv("reverse", "c3")}),
       err("missing field `cached`"), ""},
      {"git_apply_patch reverse 1", "git_apply_patch", M({kv("patch", S("p")), kv("reverse", "01")}),
       err("invalid type: integer `1`, expected a boolean"), ""},
      {"git_apply_patch reverse text", "git_apply_patch", M({kv("patch", S("p")), kv("reverse", S("a"))}),
       err("wrong msgpack marker FixStr(1)"), err("invalid type: string \"a\", expected a boolean")},
      {"git_apply_patch patch as bin", "git_apply_patch",
       M({kv("patch", B("p")), kv("reverse", "c3"), kv("cached", "c2")}), patch, ""},
      {"git_apply_patch patch as bin not UTF-8", "git_apply_patch", M({kv("patch", "c401ff")}),
       err("invalid value: byte array, expected a string"), ""},
      {"git_checkout", "git_checkout", M({kv("reference", S("main"))}), ok(op::GitCheckout{.reference = "main"}), ""},
      {"git_checkout by index", "git_checkout", M({"00" + S("main")}), ok(op::GitCheckout{.reference = "main"}), ""},
      {"git_checkout reference twice", "git_checkout", M({kv("reference", S("m")), kv("reference", S("m"))}),
       err("duplicate field `reference`"), ""},
      {"git_checkout reference and key 0", "git_checkout", M({kv("reference", S("m")), "00" + S("m")}),
       err("duplicate field `reference`"), ""},
      {"git_checkout array", "git_checkout", A({S("main")}),
       err("invalid type: sequence, expected " + struct_text("GitCheckout")), ""},
      {"git_checkout empty array", "git_checkout", "90",
       err("invalid type: sequence, expected " + struct_text("GitCheckout")), ""},
  });
}

// ---- Branch, tag, commit, remote, commit action and reset -------------------------------------

TEST(WorkspaceRequestArgs, GitBranchTagCommitRemoteReset) {
  // Appends entries to a map that is already complete, so whatever goes wrong is caused by the
  // extra ones. M takes a fixed initializer list and cannot be used for a length known only at run
  // time. The head must count the extras too: with one extra there are four entries, and the map
  // starts with 84.
  auto commit_args = [](std::initializer_list<std::string> extra) {
    std::vector<std::string> e = {kv("message", S("m")), kv("amend", "c2"), kv("push_after", "c3")};
    e.insert(e.end(), extra);
    std::string out = to_hex(encode([&](BufferWriter& w) { w.map_header(e.size()); }));
    for (const auto& x : e) out += x;
    return out;
  };
  // The outcome whenever the extra entry is skipped, such as an unknown author or key 7 with a
  // whole map as its value.
  const std::string commit = ok(op::GitCommit{.message = "m", .amend = false, .push_after = true});
  // kind is the only field, so each case shows how one form of the enum value is read.
  auto remote = [](const std::string& kind) { return M({kv("kind", kind)}); };
  auto remote_ok = [](GitRemoteOperation k) { return ok(op::GitRemote{.kind = k}); };
  // The oid is fixed and valid; only the form of the mode changes.
  auto reset = [](const std::string& mode) { return M({kv("oid", S("abc")), kv("mode", mode)}); };
  auto reset_ok = [](GitResetMode m) { return ok(op::GitReset{.oid = "abc", .mode = m}); };
  // The mode is index 2. It is reached as the name, as a bin name or bare index from the bytes,
  // and as a single-key map by name or index.
  const std::string hard = reset_ok(GitResetMode::hard);
  // Held enum values take text or a map only. An integer, a float or a bin value ends with this
  // text, whether or not the same value would be accepted from the bytes.
  const std::string string_or_map = "expected string or map";
  // The held path's text for an enum map with no entry or with two. Read from the bytes, the same
  // maps give "array had incorrect length, expected 0" and "expected 2", where the number is the
  // count found in the input and not the one wanted.
  const std::string single_key = "invalid value: map, expected map with a single key";
  // An enum may be a map of one variant to an empty payload, and the paths disagree on what empty
  // means. From the bytes only nil will do, so {fetch: {}} fails; the held path takes nil and the
  // empty map. A held index inside such a map may be a small integer, uint 8 or uint 64, but not
  // uint 16, while the bytes allow every unsigned width tried here. int 8 is refused as an index
  // on both paths. Names are matched exactly: Push and cherry-pick are unknown variants.
  run_args_cases({
      {"git_create_branch", "git_create_branch", M({kv("start_point", S("s")), kv("name", S("n"))}),
       ok(op::GitCreateBranch{.name = "n", .start_point = "s"}), ""},
      {"git_create_branch index keys, key 2 skipped", "git_create_branch", M({"00" + S("n"), "01" + S("s"), "02 c3"}),
       ok(op::GitCreateBranch{.name = "n", .start_point = "s"}), ""},
      {"git_create_branch key 1 as uint 32", "git_create_branch", M({kv("name", S("n")), "ce00000001" + S("s")}),
       ok(op::GitCreateBranch{.name = "n", .start_point = "s"}),
       err("invalid type: integer `1`, expected field identifier")},
      {"git_create_branch without start_point", "git_create_branch", M({kv("name", S("x"))}),
       err("missing field `start_point`"), ""},
      {"git_create_branch empty", "git_create_branch", "80", err("missing field `name`"), ""},
      {"git_rename_branch with another key", "git_rename_branch", M({kv("name", S("n")), kv("old", S("o"))}),
       ok(op::GitRenameBranch{.name = "n"}), ""},
      {"git_rename_branch without name", "git_rename_branch", M({kv("old", S("o"))}), err("missing field `name`"), ""},
      {"git_delete_branch", "git_delete_branch", M({kv("name", S("n")), kv("force", "c3")}),
       ok(op::GitDeleteBranch{.name = "n", .force = true}), ""},
      {"git_delete_branch without force", "git_delete_branch", M({kv("name", S("n"))}), err("missing field `force`"), ""},
      {"git_delete_branch force 1", "git_delete_branch", M({kv("name", S("n")), kv("force", "01")}),
       err("invalid type: integer `1`, expected a boolean"), ""},
      {"git_delete_branch force nil", "git_delete_branch", M({kv("name", S("n")), kv("force", "c0")}),
       err("invalid type: unit value, expected a boolean"), ""},
      {"git_create_tag", "git_create_tag", M({kv("name", S("v1")), kv("target", S("HEAD"))}),
       ok(op::GitCreateTag{.name = "v1", .target = "HEAD"}), ""},
      {"git_commit", "git_commit", commit_args({}), commit, ""},
      {"git_commit with author skipped", "git_commit", commit_args({kv("author", S("a"))}), commit, ""},
      {"git_commit key 7 skipped", "git_commit", commit_args({"07" + M({kv("a", "01")})}), commit, ""},
      {"git_commit key -1", "git_commit", commit_args({"ff c0"}),
       err("invalid type: integer `-1`, expected field identifier"), ""},
      {"git_commit message twice", "git_commit", commit_args({kv("message", S("n"))}),
       err("duplicate field `message`"), ""},
      {"git_commit message and key 0", "git_commit", commit_args({"00" + S("m")}), err("duplicate field `message`"), ""},
      {"git_commit without push_after", "git_commit", M({kv("message", S("m")), kv("amend", "c2")}),
       err("missing field `push_after`"), ""},
      {"git_commit bin keys", "git_commit", M({B("message") + S("m"), B("amend") + "c2", B("push_after") + "c3"}),
       commit, ""},
      {"git_commit float args", "git_commit", "cb4000000000000000",
       err("invalid type: floating point `2.0`, expected " + struct_text("GitCommit")), ""},
      {"git_commit ext args", "git_commit", "d40100",
       err("invalid type: newtype struct, expected " + struct_text("GitCommit")), ""},
      {"git_commit text args with escapes", "git_commit", S("a\"\n"),
       err("invalid type: string \"a\\\"\\n\", expected " + struct_text("GitCommit")), ""},
      {"git_remote name", "git_remote", remote(S("push")), remote_ok(GitRemoteOperation::push), ""},
      {"git_remote {pull: nil}", "git_remote", remote(M({kv("pull", "c0")})), remote_ok(GitRemoteOperation::pull), ""},
      {"git_remote {fetch: {}}", "git_remote", remote(M({kv("fetch", "80")})), err("wrong msgpack marker FixMap(0)"),
       remote_ok(GitRemoteOperation::fetch)},
      {"git_remote {2: nil}", "git_remote", remote(M({"02 c0"})), remote_ok(GitRemoteOperation::push), ""},
      {"git_remote {1: nil}", "git_remote", remote(M({"01 c0"})), remote_ok(GitRemoteOperation::pull), ""},
      {"git_remote bare 1", "git_remote", remote("01"), remote_ok(GitRemoteOperation::pull),
       err("invalid type: integer `1`, " + string_or_map)},
      {"git_remote bare uint 64 2", "git_remote", remote("cf0000000000000002"), remote_ok(GitRemoteOperation::push),
       err("invalid type: integer `2`, " + string_or_map)},
      {"git_remote int 8 2", "git_remote", remote("d002"), err("invalid type: integer `2`, expected variant identifier"),
       err("invalid type: integer `2`, " + string_or_map)},
      {"git_remote float 2.0", "git_remote", remote("cb4000000000000000"),
       err("invalid type: floating point `2.0`, expected variant identifier"),
       err("invalid type: floating point `2.0`, " + string_or_map)},
      {"git_remote bare 3", "git_remote", remote("03"), err("invalid value: integer `3`, expected variant index 0 <= i < 3"),
       err("invalid type: integer `3`, " + string_or_map)},
      {"git_remote {3: nil}", "git_remote", remote(M({"03 c0"})),
       err("invalid value: integer `3`, expected variant index 0 <= i < 3"), ""},
      {"git_remote {}", "git_remote", remote("80"), err("array had incorrect length, expected 0"), err(single_key)},
      {"git_remote two entries", "git_remote", remote(M({kv("pull", "c0"), kv("push", "c0")})),
       err("array had incorrect length, expected 2"), err(single_key)},
      {"git_remote {push: false}", "git_remote", remote(M({kv("push", "c2")})), err("wrong msgpack marker False"),
       err("invalid type: boolean `false`, expected unit")},
      {"git_remote {push: []}", "git_remote", remote(M({kv("push", "90")})), err("wrong msgpack marker FixArray(0)"),
       err("invalid type: sequence, expected unit")},
      {"git_remote bare bin", "git_remote", remote(B("push")), remote_ok(GitRemoteOperation::push),
       err("invalid type: byte array, " + string_or_map)},
      {"git_remote capitalised", "git_remote", remote(S("Push")),
       err("unknown variant `Push`, expected one of `fetch`, `pull`, `push`"), ""},
      {"git_remote without kind", "git_remote", "80", err("missing field `kind`"), ""},
      {"git_commit_action cherry_pick", "git_commit_action", M({kv("kind", S("cherry_pick")), kv("oid", S("abc"))}),
       ok(op::GitCommitAction{.kind = GitCommitAction::cherry_pick, .oid = "abc"}), ""},
      {"git_commit_action hyphen", "git_commit_action", M({kv("kind", S("cherry-pick")), kv("oid", S("abc"))}),
       err("unknown variant `cherry-pick`, expected `revert` or `cherry_pick`"), ""},
      {"git_commit_action bare 2", "git_commit_action", M({kv("kind", "02"), kv("oid", S("abc"))}),
       err("invalid value: integer `2`, expected variant index 0 <= i < 2"),
       err("invalid type: integer `2`, " + string_or_map)},
      {"git_reset name", "git_reset", reset(S("hard")), hard, ""},
      {"git_reset bin", "git_reset", reset(B("hard")), hard, err("invalid type: byte array, " + string_or_map)},
      {"git_reset bare 2", "git_reset", reset("02"), hard, err("invalid type: integer `2`, " + string_or_map)},
      {"git_reset {hard: nil}", "git_reset", reset(M({kv("hard", "c0")})), hard, ""},
      {"git_reset {hard: {}}", "git_reset", reset(M({kv("hard", "80")})), err("wrong msgpack marker FixMap(0)"), hard},
      {"git_reset {2: nil}", "git_reset", reset(M({"02 c0"})), hard, ""},
      {"git_reset {uint 8 1: nil}", "git_reset", reset(M({"cc01 c0"})), reset_ok(GitResetMode::mixed), ""},
      {"git_reset {uint 16 1: nil}", "git_reset", reset(M({"cd0001 c0"})), reset_ok(GitResetMode::mixed),
       err("invalid type: integer `1`, expected variant identifier")},
      {"git_reset {uint 64 1: nil}", "git_reset", reset(M({"cf0000000000000001 c0"})), reset_ok(GitResetMode::mixed),
       ""},
      {"git_reset bare 3", "git_reset", reset("03"), err("invalid value: integer `3`, expected variant index 0 <= i < 3"),
       err("invalid type: integer `3`, " + string_or_map)},
      {"git_reset {hard: 1}", "git_reset", reset(M({kv("hard", "01")})), err("wrong msgpack marker FixPos(1)"),
       err("invalid type: integer `1`, expected unit")},
      {"git_reset {}", "git_reset", reset("80"), err("array had incorrect length, expected 0"), err(single_key)},
      {"git_reset {soft: nil, hard: nil}", "git_reset", reset(M({kv("soft", "c0"), kv("hard", "c0")})),
       err("array had incorrect length, expected 2"), err(single_key)},
      {"git_reset capitalised", "git_reset", reset(S("Hard")),
       err("unknown variant `Hard`, expected one of `soft`, `mixed`, `hard`"), ""},
      {"git_reset bin name unknown", "git_reset", reset("c402ff61"),
       err("unknown variant `\xEF\xBF\xBD" "a`, expected one of `soft`, `mixed`, `hard`"),
       err("invalid type: byte array, " + string_or_map)},
      {"git_reset empty oid", "git_reset", M({kv("oid", S("")), kv("mode", S("soft"))}),
       ok(op::GitReset{.oid = "", .mode = GitResetMode::soft}), ""},
      {"git_reset bin key oid", "git_reset", M({B("oid") + S("abc"), kv("mode", S("hard"))}), hard, ""},
      {"git_reset OID", "git_reset", M({kv("OID", S("abc")), kv("mode", S("soft"))}), err("missing field `oid`"), ""},
  });
}

// ---- Shells -----------------------------------------------------------------------------------

TEST(WorkspaceRequestArgs, Shells) {
  // In the inputs 80 columns are the byte 50 and 24 rows the byte 18. The same outcome is expected
  // with rows first, with index keys and with key 2 present, which lies past the two fields and is
  // skipped.
  const std::string create = ok(op::ShellCreate{.cols = 80, .rows = 24});
  // The shell id is fixed. The sequence number and the bytes are passed as hex, so each can be
  // given in any width or kind.
  auto input = [](const std::string& seq, const std::string& bytes) {
    return M({kv("shell_id", S("x")), kv("input_seq", seq), kv("bytes", bytes)});
  };
  // 104 and 105 are 68 and 69 in hex, the text "hi". The expected output holds them as bin, so an
  // input that sends them as an array is read to the same value but written back in the other
  // form.
  const std::string hi = ok(op::ShellInput{.shell_id = "x", .input_seq = 7, .bytes = {104, 105}});
  // Bytes may come as an array on both paths but as bin only from the bytes, which is why the held
  // forms are refused even when empty. Text is never accepted for them. Each array element is
  // checked as a u8: int 8 with 68 is fine, cd0100 is 256 and out of range, and a float is refused
  // even when it is whole. Sizes are not judged while reading, so a shell of 0 by 0 is accepted. A
  // sequence number may be the largest u64 but not -1.
  run_args_cases({
      {"shell_list nil", "shell_list", "c0", ok(op::ShellList{}), ""},
      {"shell_list {}", "shell_list", "80", err("invalid type: map, expected " + unit_text("ShellList")), ""},
      {"shell_list 5", "shell_list", "05", err("invalid type: integer `5`, expected " + unit_text("ShellList")), ""},
      {"shell_close_all nil", "shell_close_all", "c0", ok(op::ShellCloseAll{}), ""},
      {"shell_close_all {}", "shell_close_all", "80",
       err("invalid type: map, expected " + unit_text("ShellCloseAll")), ""},
      {"shell_create rows first", "shell_create", M({kv("rows", "18"), kv("cols", "50")}), create, ""},
      {"shell_create index keys", "shell_create", M({"00 50", "01 18"}), create, ""},
      {"shell_create key 2 skipped", "shell_create", M({"02 01", kv("cols", "50"), kv("rows", "18")}), create, ""},
      {"shell_create array", "shell_create", A({"50", "18"}),
       err("invalid type: sequence, expected " + struct_text("ShellCreate")), ""},
      {"shell_create without rows", "shell_create", M({kv("cols", "50")}), err("missing field `rows`"), ""},
      {"shell_create 0 by 0", "shell_create", M({kv("cols", "00"), kv("rows", "00")}), ok(op::ShellCreate{}), ""},
      {"shell_create cols 65536", "shell_create", M({kv("cols", "ce00010000"), kv("rows", "18")}),
       err("invalid value: integer `65536`, expected u16"), ""},
      {"shell_resize cols -1", "shell_resize", M({kv("shell_id", S("x")), kv("cols", "ff"), kv("rows", "18")}),
       err("invalid value: integer `-1`, expected u16"), ""},
      {"shell_resize", "shell_resize", M({kv("shell_id", S("x")), kv("cols", "50"), kv("rows", "18")}),
       ok(op::ShellResize{.shell_id = "x", .cols = 80, .rows = 24}), ""},
      {"shell_input bytes as array", "shell_input", input("07", A({"68", "69"})), hi, ""},
      {"shell_input bytes as bin", "shell_input", input("07", B("hi")), hi,
       err("invalid type: byte array, expected a sequence")},
      {"shell_input byte 256", "shell_input", input("07", A({"cd0100"})),
       err("invalid value: integer `256`, expected u8"), ""},
      {"shell_input byte as float", "shell_input", input("07", A({"ca3f800000"})),
       err("invalid type: floating point `1.0`, expected u8"), ""},
      {"shell_input byte as int 8", "shell_input", input("07", A({"d068", "69"})), hi, ""},
      {"shell_input empty array", "shell_input", input("07", "90"),
       ok(op::ShellInput{.shell_id = "x", .input_seq = 7, .bytes = {}}), ""},
      {"shell_input empty bin", "shell_input", input("07", "c400"),
       ok(op::ShellInput{.shell_id = "x", .input_seq = 7, .bytes = {}}),
       err("invalid type: byte array, expected a sequence")},
      {"shell_input bytes as text", "shell_input", input("07", S("hi")),
       err("invalid type: string \"hi\", expected a sequence"), ""},
      {"shell_input max input_seq", "shell_input", input("cfffffffffffffffff", "90"),
       ok(op::ShellInput{.shell_id = "x", .input_seq = 18446744073709551615ull, .bytes = {}}), ""},
      {"shell_input input_seq -1", "shell_input", input("ff", "90"), err("invalid value: integer `-1`, expected u64"),
       ""},
      {"shell_input index keys", "shell_input", M({"00" + S("x"), "01 07", "02" + A({"68", "69"})}), hi, ""},
      {"shell_input key 1 as uint 16", "shell_input", M({"00" + S("x"), "cd0001 07", "02" + A({"68", "69"})}), hi,
       err("invalid type: integer `1`, expected field identifier")},
      {"shell_input without bytes", "shell_input", M({kv("shell_id", S("x")), kv("input_seq", "07")}),
       err("missing field `bytes`"), ""},
      {"shell_snapshot", "shell_snapshot", M({kv("shell_id", S("x")), kv("after_output_seq", "cd0400")}),
       ok(op::ShellSnapshot{.shell_id = "x", .after_output_seq = 1024}), ""},
      {"shell_snapshot after_output_seq nil", "shell_snapshot",
       M({kv("shell_id", S("x")), kv("after_output_seq", "c0")}), err("invalid type: unit value, expected u64"), ""},
      {"shell_snapshot without after_output_seq", "shell_snapshot", M({kv("shell_id", S("x"))}),
       err("missing field `after_output_seq`"), ""},
      {"shell_close twice", "shell_close", M({kv("shell_id", S("x")), kv("shell_id", S("y"))}),
       err("duplicate field `shell_id`"), ""},
      {"shell_close unknown second key", "shell_close", M({kv("shell_id", S("x")), kv("y", S("y"))}),
       ok(op::ShellClose{.shell_id = "x"}), ""},
  });
}

// ---- The operation map -----------------------------------------------------------------------

TEST(WorkspaceRequestTag, MapArrayAndOtherForms) {
  // The unknown-variant error lists every operation name in index order. Building the list from
  // the library's own table keeps these cases right when an operation is added; the names
  // themselves are spelled out in OperationTable.
  std::string all_names;
  for (std::size_t i = 0; i < kWorkspaceOperationCount; ++i)
    all_names += (i ? ", `" : "one of `") + std::string(workspace_operation_name(i)) + "`";
  const std::string op = S("op"), args = S("args");
  // Used both as a good value for shell_close and as an args value that must be held because the
  // operation name comes after it or not at all.
  const std::string close_args = M({kv("shell_id", S("x"))});
  // op before the double colon still means the namespace, although a local string has the same
  // name: a lookup in that place considers only namespaces, types and templates.
  const std::string close = ok(op::ShellClose{.shell_id = "x"});
  // shell_list is operation 24, which is 18 in hex. It takes no arguments, so a missing args
  // entry, nil in the map and nil in the array all give this outcome.
  const std::string shell_list = ok(op::ShellList{});
  // Reported for a key that cannot name an entry at all, such as true or -1. An unknown name or an
  // unsigned index such as 05 is skipped together with its value.
  const std::string tag_keys = "expected \"op\", \"args\", or other ignored fields";
  // Reported when the request is neither a map nor an array, and also when its array or bin form
  // is too short to hold both the name and the args.
  const std::string adjacent = "expected adjacently tagged enum WorkspaceRequest";
  // Index 1d is 29, shell_close; 1e is 30, the last operation; 1f is 31 and out of range. The keys
  // may be indexes too, 00 for op and 01 for args. The array form needs exactly two elements, so
  // even shell_list must send its nil, and its operation cannot be a single-key map as it can
  // under the "op" key. A bin value is read as such an array of small integers: c4021800 is
  // operation 24 with args 0, which fails because shell_list wants nil. A second op or args is an
  // error even after the request is complete.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {M({kv("op", S("git_status"))}), ok(op::GitStatus{})},
      {M({kv("op", S("git_status")), kv("args", "c0")}), ok(op::GitStatus{})},
      {M({kv("op", S("shell_close")), kv("args", close_args)}), close},
      {M({kv("args", close_args), kv("op", S("shell_close"))}), close},
      {M({kv("op", M({kv("shell_list", "c0")}))}), shell_list},
      {M({kv("args", close_args), kv("op", M({kv("shell_close", "c0")}))}), close},
      {M({kv("op", M({kv("shell_list", "c3")}))}), err("wrong msgpack marker True")},
      {M({kv("op", "80")}), err("array had incorrect length, expected 0")},
      {M({kv("op", "18")}), shell_list},
      {M({"00 18"}), shell_list},
      {M({"01" + close_args, "00 1d"}), close},
      {M({kv("op", "1e")}), ok(op::ShellCloseAll{})},
      {M({kv("op", "1f")}), err("invalid value: integer `31`, expected variant index 0 <= i < 31")},
      {M({kv("op", "d005")}), err("invalid type: integer `5`, expected variant identifier")},
      {M({kv("op", "d004"), kv("args", "80")}), err("invalid type: integer `4`, expected variant identifier")},
      {M({kv("op", "c0")}), err("invalid type: unit value, expected variant identifier")},
      {M({kv("op", S("Git_status"))}), err("unknown variant `Git_status`, expected " + all_names)},
      {M({kv("op", S("list_dir"))}), err("unknown variant `list_dir`, expected " + all_names)},
      {M({kv("args", close_args), kv("op", S("list_dir"))}), err("unknown variant `list_dir`, expected " + all_names)},
      {M({kv("op", "a2ff61")}), err(kUtf8Error)},
      {M({kv("op", B("shell_list"))}), shell_list},
      {M({kv("op", S("cancel"))}), err("missing field `args`")},
      {M({kv("x", "01")}), err("missing field `op`")},
      {"80", err("missing field `op`")},
      {M({kv("args", close_args)}), err("missing field `op`")},
      {M({kv("op", S("capabilities")), kv("op", S("capabilities"))}), err("duplicate field `op`")},
      {M({kv("args", "c0"), kv("args", "c0")}), err("duplicate field `args`")},
      {M({kv("args", close_args), kv("op", S("shell_close")), kv("args", "c0")}), err("duplicate field `args`")},
      {M({kv("args", close_args), kv("op", S("shell_close")), kv("op", S("shell_close"))}), err("duplicate field `op`")},
      {M({kv("op", S("shell_close")), kv("args", close_args), kv("args", close_args)}), err("duplicate field `args`")},
      {M({kv("trace", A({"01", "02"})), kv("op", S("capabilities"))}), ok(op::Capabilities{})},
      {M({kv("op", S("capabilities")), kv("trace", A({"01", "02"}))}), ok(op::Capabilities{})},
      {M({kv("a", "01"), kv("args", close_args), "05 c0", kv("op", S("shell_close")), kv("z", M({}))}), close},
      {M({"c3 00"}), err("invalid type: boolean `true`, " + tag_keys)},
      {M({"ff 00"}), err("invalid type: integer `-1`, " + tag_keys)},
      {A({S("shell_list"), "c0"}), shell_list},
      {A({"18", "c0"}), shell_list},
      {A({S("shell_close"), close_args}), close},
      {A({S("shell_list")}), err("invalid length 1, " + adjacent)},
      {"90", err("invalid length 0, " + adjacent)},
      {A({S("shell_list"), "c0", "c0"}), err("array had incorrect length, expected 2")},
      {A({M({kv("shell_list", "c0")}), "c0"}), err("invalid type: map, expected variant identifier")},
      {A({S("shell_close"), A({S("x")})}), err("invalid type: sequence, expected " + struct_text("ShellClose"))},
      {"c400", err("invalid length 0, " + adjacent)},
      {"c40118", err("invalid length 1, " + adjacent)},
      {"c4021800", err("invalid type: integer `0`, expected " + unit_text("ShellList"))},
      {"c4021d00", err("invalid type: integer `0`, expected " + struct_text("ShellClose"))},
      {"c4021f00", err("invalid value: integer `31`, expected variant index 0 <= i < 31")},
      {"c0", err("invalid type: unit value, " + adjacent)},
      {"05", err("invalid type: integer `5`, " + adjacent)},
      {S("capabilities"), err("invalid type: string \"capabilities\", " + adjacent)},
      {"81", err("IO error while reading marker: failed to fill whole buffer")},
      {M({kv("op", "d9 0a 616263")}), err("IO error while reading data: unexpected end of file")},
      {M({kv("op", "cd00")}), err("IO error while reading data: failed to fill whole buffer")},
      {M({kv("zz", "91 c1"), kv("op", S("capabilities"))}), err("wrong msgpack marker Reserved")},
  };
  // The cases have no names, so the input hex identifies a failing one. Each input is tried just
  // as it stands; unlike the argument tables, the order of the keys is part of the case.
  for (const auto& [in, expect] : cases) EXPECT_EQ(request_outcome(in), expect) << in;
}

// The 1100 levels are far above what the reader allows and the twenty far below, so the test does
// not depend on the exact limit, only on nesting being counted in each of the three places.
TEST(WorkspaceRequestTag, NestingBudget) {
  // An ignored value and a held "args" both count their nesting; so do
  // direct arguments.
  std::string nested;
  // 91 is an array of one element, so each round opens one more level without closing any.
  for (int i = 0; i < 1100; ++i) nested += "91";
  // The nil ends the innermost array and makes the value well formed, so depth is the only thing
  // wrong with it.
  nested += "c0";
  // The unknown key comes first, so its value is skipped before any operation is known.
  EXPECT_EQ(request_outcome(M({kv("zz", nested), kv("op", S("capabilities"))})), err("depth limit exceeded"));
  // The error is about depth and not about capabilities refusing an array, because holding the
  // value already fails before the operation is read.
  EXPECT_EQ(request_outcome(M({kv("args", nested), kv("op", S("capabilities"))})), err("depth limit exceeded"));
  // Here the nested value sits under an unknown key inside arguments that are read straight from
  // the bytes. The missing target_request_id is not reported, since the depth error ends the
  // reading first.
  EXPECT_EQ(request_outcome(op_first("cancel", M({kv("zz", nested)}))), err("depth limit exceeded"));
  // Twenty levels are fine.
  std::string twenty;
  // 81a178 opens a map of one entry with the key "x", so this nesting goes through maps where the
  // one above goes through arrays.
  for (int i = 0; i < 20; ++i) twenty += "81a178";
  twenty += "c0";
  // The wanted field follows the nested value, so the outcome also shows that skipping stops
  // exactly at the end of that value.
  EXPECT_EQ(request_outcome(op_first("cancel", M({kv("zz", twenty), kv("target_request_id", S("r"))}))),
            ok(op::Cancel{.target_request_id = "r"}));
}

// ---- The envelope --------------------------------------------------------------------------

TEST(WorkspaceRequestEnvelopeTable, Forms) {
  // A unit operation without args is the shortest valid request, and its written form is the same
  // as this input. That allows it to appear unchanged in the expected envelopes.
  const std::string op_value = M({kv("op", S("git_status"))});
  // The entries are in the writer's order and in their shortest forms, so this string serves as an
  // input and as the expected output. The deadline cd03e8 is 1000 as uint 16.
  const std::string full = M({kv("request_id", S("r1")), kv("project_id", S("p")), kv("deadline_unix_ms", "cd03e8"),
                              kv("idempotency_key", S("k")), kv("operation", op_value)});
  // The idempotency key is the one field that may be left out. It is then read as none and written
  // as an explicit nil, so an input without the key grows by one entry on the way out.
  const std::string no_key = M({kv("request_id", S("r1")), kv("project_id", S("p")),
                                kv("deadline_unix_ms", "cd03e8"), kv("idempotency_key", "c0"),
                                kv("operation", op_value)});
  // The expectation for an array with too few elements. An array with too many fails with a
  // different text, "array had incorrect length, expected 5".
  const std::string five = "struct WorkspaceRequestEnvelope with 5 elements";
  // The envelope may be an array of its fields in declaration order, unlike the arguments of an
  // operation, or a map keyed by name or index in any order. A bin value counts as an array here
  // too: c403010203 fails at its first byte, because 1 is no string for request_id. The deadline
  // may arrive in a signed form: d3 with value 5 is accepted and written back as the single byte
  // 05, while -1 is refused. With the deadline and the operation both absent, the deadline is
  // named, as it is declared earlier.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {full, "ok " + full},
      {A({S("r1"), S("p"), "cd03e8", S("k"), op_value}), "ok " + full},
      {M({"04" + op_value, "03" + S("k"), "02 cd03e8", "01" + S("p"), "00" + S("r1")}), "ok " + full},
      {M({kv("request_id", S("r1")), kv("project_id", S("p")), kv("deadline_unix_ms", "cd03e8"),
          kv("operation", op_value)}),
       "ok " + no_key},
      {no_key, "ok " + no_key},
      {A({S("r1"), S("p"), "cd03e8", "c0", op_value}), "ok " + no_key},
      {A({S("r1"), S("p"), "cd03e8", "c0"}), err("invalid length 4, expected " + five)},
      {A({S("r1"), S("p"), "cd03e8", "c0", op_value, "c0"}), err("array had incorrect length, expected 5")},
      {A({S("r1"), S("p")}), err("invalid length 2, expected " + five)},
      {"90", err("invalid length 0, expected " + five)},
      {"c400", err("invalid length 0, expected " + five)},
      {"c40301 02 03", err("invalid type: integer `1`, expected a string")},
      {M({kv("request_id", S("r1")), kv("project_id", S("p"))}), err("missing field `deadline_unix_ms`")},
      {M({kv("request_id", S("r1")), kv("project_id", S("p")), kv("deadline_unix_ms", "d3 0000000000000005"),
          kv("operation", op_value)}),
       "ok " + M({kv("request_id", S("r1")), kv("project_id", S("p")), kv("deadline_unix_ms", "05"),
                  kv("idempotency_key", "c0"), kv("operation", op_value)})},
      {M({kv("request_id", S("r1")), kv("deadline_unix_ms", "d3ffffffffffffffff")}),
       err("invalid value: integer `-1`, expected u64")},
      {M({"05" + A({"01"}), kv("request_id", S("r1")), kv("project_id", S("p")), kv("deadline_unix_ms", "cd03e8"),
          kv("operation", op_value), kv("trace", S("t"))}),
       "ok " + no_key},
      {M({"ff" + S("r1")}), err("invalid type: integer `-1`, expected field identifier")},
      {M({kv("request_id", S("r1")), kv("request_id", S("r1"))}), err("duplicate field `request_id`")},
      {M({kv("request_id", "d90a616263")}), err("IO error while reading data: unexpected end of file")},
      {"c0", err("invalid type: unit value, expected struct WorkspaceRequestEnvelope")},
      {"cb4000000000000000", err("invalid type: floating point `2.0`, expected struct WorkspaceRequestEnvelope")},
      {"a1ff", err(kUtf8Error)},
      {M({kv("request_id", S("r1")), kv("project_id", S("p")), kv("deadline_unix_ms", "00"),
          kv("operation", A({S("cancel")}))}),
       err("invalid length 1, expected adjacently tagged enum WorkspaceRequest")},
  };
  // The outcome is written by the envelope's own encoder, so an "ok" case checks reading and
  // writing together.
  for (const auto& [in, expect] : cases) EXPECT_EQ(envelope_outcome(in), expect) << in;
}

// ---- Written bytes -----------------------------------------------------------------------

TEST(WorkspaceRequestWriter, Goldens) {
  // Works only for operations with arguments. A unit operation has one entry and no "args" key, so
  // its bytes are shorter than the head, and the final substr would throw.
  auto args_hex = [](const WorkspaceRequest& v) {
    // The bytes after "args": the request map minus its head and "op" entry.
    std::string all = request_hex(v);
    // 82 is a map of two entries, and the operation is written by name, never by index, with "op"
    // before "args". That order lets a reader decode the arguments without holding them.
    std::string head = "82" + S("op") + S(workspace_operation_name(v.index())) + S("args");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns a string.
    EXPECT_EQ(all.substr(0, head.size()), head);
    return all.substr(head.size());
  };
  // The first goldens are spelled out byte by byte, so they do not rely on the S and M helpers,
  // which use the same writer as the code under test. Passing them through bytes_of and to_hex
  // only removes the spaces. 83 opens the three fields, and the final 64 is the limit 100 in one
  // byte.
  EXPECT_EQ(args_hex(op::ListDirectory{.path = "src", .offset = 0, .limit = 100}),
            to_hex(bytes_of("83 a4 70 61 74 68 a3 73 72 63 a6 6f 66 66 73 65 74 00 a5 6c 69 6d 69 74 64")));
  // 1048576 is 00100000 in hex and needs the uint 32 head ce. The variant is written as its name,
  // the form that both reading paths accept.
  EXPECT_EQ(args_hex(op::ReadFile{.path = "a.png", .max_bytes = 1048576, .image_variant = ImageVariant::original}),
            to_hex(bytes_of("83 a4 70 61 74 68 a5 61 2e 70 6e 67 a9 6d 61 78 5f 62 79 74 65 73 ce 00 10 00 00 ad 69 6d 61 "
                            "67 65 5f 76 61 72 69 61 6e 74 a8 6f 72 69 67 69 6e 61 6c")));
  // The mode is the four-letter text after a4, although the reader would also take the index 2
  // from the bytes.
  EXPECT_EQ(args_hex(op::GitReset{.oid = "abc", .mode = GitResetMode::hard}),
            to_hex(bytes_of("82 a3 6f 69 64 a3 61 62 63 a4 6d 6f 64 65 a4 68 61 72 64")));
  // Empty bytes are written as the empty array 90 and not as the empty bin c400.
  EXPECT_EQ(args_hex(op::ShellInput{.shell_id = "x", .input_seq = 7, .bytes = {}}),
            M({kv("shell_id", S("x")), kv("input_seq", "07"), kv("bytes", "90")}));
  // Once there is content the bytes become bin, c4 with length 2 and then 01 02. The sequence
  // number 300 is 012c and takes the uint 16 head cd.
  EXPECT_EQ(args_hex(op::ShellInput{.shell_id = "x", .input_seq = 300, .bytes = {1, 2}}),
            M({kv("shell_id", S("x")), kv("input_seq", "cd012c"), kv("bytes", "c4020102")}));
  // A missing cursor is written as nil and not left out, so the arguments always have three
  // entries. The target puts its kind first, followed by its own fields in the same map. 70000 is
  // 00011170 after the uint 32 head.
  EXPECT_EQ(args_hex(op::GitDiff{.target = GitDiffPath{.path = "a", .staged = true}, .cursor = {}, .max_bytes = 70000}),
            M({kv("target", M({kv("kind", S("path")), kv("path", S("a")), kv("staged", "c3")})), kv("cursor", "c0"),
               kv("max_bytes", "ce00011170")}));
  // A cursor that is present is plain text in the same place where nil stood.
  EXPECT_EQ(args_hex(op::GitDiff{.target = GitDiffCommit{.oid = "o"}, .cursor = "c", .max_bytes = 1}),
            M({kv("target", M({kv("kind", S("commit")), kv("oid", S("o"))})), kv("cursor", S("c")),
               kv("max_bytes", "01")}));
  EXPECT_EQ(args_hex(op::GitStage{.paths = {"a", "b"}}), M({kv("paths", A({S("a"), S("b")}))}));
  // The name keeps its underscore; the reader refuses the spelling with a hyphen.
  EXPECT_EQ(args_hex(op::GitCommitAction{.kind = GitCommitAction::cherry_pick, .oid = "o"}),
            M({kv("kind", S("cherry_pick")), kv("oid", S("o"))}));
  // A unit operation is a map of one entry. No "args" key is written, not even with nil, though
  // the reader accepts nil there.
  EXPECT_EQ(request_hex(op::Capabilities{}), M({kv("op", S("capabilities"))}));
  // The unit rule applies to the operation and not to what is inside it: a staged target is a map
  // with only its kind, while git_diff still writes all three arguments, including a max_bytes of
  // 0.
  EXPECT_EQ(request_hex(op::GitDiff{.target = GitDiffStaged{}, .cursor = {}, .max_bytes = 0}),
            M({kv("op", S("git_diff")),
               kv("args", M({kv("target", M({kv("kind", S("staged"))})), kv("cursor", "c0"), kv("max_bytes", "00")}))}));

  // The idempotency key is left empty on purpose, so that the golden shows it written as nil
  // between the deadline and the operation.
  WorkspaceRequestEnvelope e{.request_id = "r1",
                             .project_id = "p",
                             .deadline_unix_ms = 1000,
                             .idempotency_key = {},
                             .operation = op::ShellClose{.shell_id = "x"}};
  const std::string expect =
      M({kv("request_id", S("r1")), kv("project_id", S("p")), kv("deadline_unix_ms", "cd03e8"),
         kv("idempotency_key", "c0"),
         kv("operation", M({kv("op", S("shell_close")), kv("args", M({kv("shell_id", S("x"))}))}))});
  const std::vector<std::uint8_t> bytes = encode_workspace_request_envelope(e);
  EXPECT_EQ(to_hex(bytes), expect);
  // The length is counted without producing the bytes, so it has to agree with the encoder for the
  // same envelope. The round-trip test checks this for generated envelopes as well.
  EXPECT_EQ(workspace_request_envelope_encoded_len(e), bytes.size());
}

// The names are typed out here and not taken from the library, because the position of an
// operation is part of the wire format: an index sent as "op" changes its meaning if the variants
// are reordered.
TEST(WorkspaceRequestWriter, OperationTable) {
  // Numbers, names and argument presence agree with the variant order.
  const std::vector<std::string> names = {
      "capabilities", "cancel", "list_directory", "search_files", "read_file", "git_summary", "git_status",
      "git_diff", "git_history", "git_commit_detail", "git_list_refs", "git_stage", "git_unstage", "git_discard",
      "git_apply_patch", "git_checkout", "git_create_branch", "git_rename_branch", "git_delete_branch",
      "git_create_tag", "git_commit", "git_remote", "git_commit_action", "git_reset", "shell_list", "shell_create",
      "shell_input", "shell_resize", "shell_snapshot", "shell_close", "shell_close_all"};
  // The loop indexes both this list and the library's table, so a differing count must stop the
  // test here. A new operation needs its name added at the same position as in the variant.
  ASSERT_EQ(names.size(), kWorkspaceOperationCount);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(workspace_operation_name(i), names[i]);
    // The unit operations by position: capabilities, git_summary, git_status, git_list_refs,
    // shell_list and shell_close_all. The numbers must follow the list above when it changes.
    const bool unit = i == 0 || i == 5 || i == 6 || i == 10 || i == 24 || i == 30;
    EXPECT_EQ(workspace_operation_has_args(i), !unit) << names[i];
    // The index alone names the operation; unit operations read without args.
    if (unit) {
      // Only the leading "ok " is compared. This shows that the index is accepted without args but
      // not which operation came out; the name check above ties the index to its name.
      EXPECT_EQ(request_outcome(M({"00" + U(i)})).substr(0, 3), "ok ") << names[i];
    } else {
      // This error comes after the index has been accepted, so it also shows that the index
      // belongs to an operation. All indexes here are below 128, so U writes them as a single
      // byte.
      EXPECT_EQ(request_outcome(M({"00" + U(i)})), err("missing field `args`")) << names[i];
    }
  }
}

}  // namespace
}  // namespace nimbolux::protocol::wsreq_test
