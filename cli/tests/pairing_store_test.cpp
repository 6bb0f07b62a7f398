/*
 * Checks how pairing sessions, QR images and the .gitignore rule reach the disk under a project's
 * .nimbolux folder, and how sessions come back. Sessions from sample_session are formatted, saved,
 * damaged and loaded again, so the exact text, the file modes and the error wording are all
 * pinned. Tests on PairingStoreTest work below the fixture's root and build their own links, hard
 * links and old files there. The last two tests start from freshly generated pairing material and
 * go through the relay::pairing functions that sit on top of the store.
 */
#include "nimbolux/cli/pairing_store.hpp"

#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pairing_test_util.hpp"

namespace nimbolux::cli {
namespace {

namespace fs = std::filesystem;
using testing::inode_of;
using testing::read_all;
using testing::write_all;

SessionKind store_codex() { return SessionKind::make("codex").value(); }

// The key and token bytes are fixed patterns because ExactLayout spells out their base64 and
// LoadOutcomes cuts pieces from that text. Changing a byte, the room or the timestamp here means
// updating the literals in both tests.
StoredPairingSession sample_session(std::string relay = "ws://relay.example:8787") {
  StoredPairingSession s;
  s.created_at_unix = 1'700'000'000;
  s.relay = std::move(relay);
  s.room = "AAECAwQFBgcICQoL";
  s.kind = "codex";
  for (std::size_t i = 0; i < 32; ++i) {
    s.cli_private_key[i] = static_cast<std::uint8_t>(i);
    // Counting down from 0xff to 0xe0 gives base64 text that contains both '-' and '_', so the
    // url-safe alphabet is really exercised.
    s.cli_public_key[i] = static_cast<std::uint8_t>(0xff - i);
  }
  for (std::size_t i = 0; i < 16; ++i) s.token[i] = static_cast<std::uint8_t>(0x40 + i);
  return s;
}

// Looks for ".tmp" anywhere in the name, not just at the end, and only in the folder itself. The
// folder must exist, since directory_iterator throws otherwise.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) names.push_back(e.path().filename());
  return names;
}

// Sets both access and modification time to now minus seconds_old. A negative age therefore puts
// the file in the future: -3600 dates it one hour ahead. With AT_SYMLINK_NOFOLLOW a link gets the
// new time itself and its target keeps its own.
void set_age(const fs::path& path, std::int64_t seconds_old) {
  const auto now = static_cast<std::int64_t>(pairing_store::current_unix_timestamp());
  struct timespec times[2] = {{now - seconds_old, 0}, {now - seconds_old, 0}};
  // A failed ASSERT in a helper returns only from the helper. The calling test is marked as failed
  // but keeps running.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(PairingStorePaths, Names) {
  const fs::path p = "/proj";
  EXPECT_EQ(pairing_store::session_file_path(p, store_codex()), "/proj/.nimbolux/session_codex.json");
  PairingMaterial m;
  m.kind = "claude";
  m.room = "AAECAwQFBgcICQoL";
  EXPECT_EQ(pairing_store::pairing_qr_png_path(p, m), "/proj/.nimbolux/pairing/claude-AAECAwQFBgcICQoL.png");
  EXPECT_EQ(pairing_store::latest_pairing_qr_png_path(p, "claude"), "/proj/.nimbolux/pairing/latest-claude.png");
  // The tab id becomes a suffix of the file name. An absent id and an empty one must give the same
  // path, without a dangling underscore.
  EXPECT_EQ(pairing_store::gui_pairing_url_path_for(p, store_codex(), std::string("tab-7")),
            "/proj/.nimbolux/pairing_url_codex_tab-7.txt");
  EXPECT_EQ(pairing_store::gui_pairing_url_path_for(p, store_codex(), std::nullopt), "/proj/.nimbolux/pairing_url_codex.txt");
  EXPECT_EQ(pairing_store::gui_pairing_url_path_for(p, store_codex(), std::string()), "/proj/.nimbolux/pairing_url_codex.txt");
}

TEST(PairingStoreFormat, ExactLayout) {
  // The relay holds a quote and a backslash to force escaping. Base64 is unpadded: 32 key bytes
  // take 43 characters and the 16 token bytes take 22.
  EXPECT_EQ(pairing_store::format_session(sample_session("ws://a\"b\\c")),
            "{\n"
            "  \"version\": 1,\n"
            "  \"created_at_unix\": 1700000000,\n"
            "  \"relay\": \"ws://a\\\"b\\\\c\",\n"
            "  \"room\": \"AAECAwQFBgcICQoL\",\n"
            "  \"kind\": \"codex\",\n"
            "  \"cli_private_key\": \"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3\",\n"
            "  \"cli_public_key\": \"__79_Pv6-fj39vX08_Lx8O_u7ezr6uno5-bl5OPi4eA\",\n"
            "  \"token\": \"QEVFA0DPYsbWTPsBBX7TTw\"\n"
            "}\n");
}

TEST(PairingStoreFormat, ScanningReaders) {
  // The text is deliberately not valid JSON: "c" has no closing quote of its own and "e" has a
  // bare word. The readers scan for one key at a time, so the damage must not stop them from
  // finding "n", "m" and "s" further on.
  const std::string text =
      R"({"a": "caf\u00e9 \/ \q \"x\" \\ \n", "b": "\ud83d", "c": "open, "n": 18446744073709551616,)"
      R"( "m": 18446744073709551615, "e":x, "s":   42abc})";
  EXPECT_EQ(pairing_store::read_json_string(text, "a"), std::string("caf\xc3\xa9 / q \"x\" \\ \n"));
  // "b" holds only the first half of a surrogate pair, which stands for no character, so the whole
  // string is refused.
  EXPECT_EQ(pairing_store::read_json_string(text, "b"), std::nullopt);
  EXPECT_EQ(pairing_store::read_json_string(text, "zz"), std::nullopt);
  // This needs a text of its own. In the shared one, the quote that opens "n" would close the
  // value of "c".
  EXPECT_EQ(pairing_store::read_json_string(R"({"c": "open)", "c"), std::nullopt);
  EXPECT_EQ(pairing_store::read_json_string(R"({"c": 1})", "c"), std::nullopt);
  // "n" is 2^64, one more than fits, and must be refused instead of wrapping to 0. "m" is 2^64 - 1
  // and is the largest value accepted.
  EXPECT_EQ(pairing_store::read_json_u64(text, "n"), std::nullopt);
  EXPECT_EQ(pairing_store::read_json_u64(text, "m"), UINT64_MAX);
  EXPECT_EQ(pairing_store::read_json_u64(text, "e"), std::nullopt);
  // Blanks before the number are skipped and reading stops at the first non-digit, so "   42abc"
  // gives 42.
  EXPECT_EQ(pairing_store::read_json_u64(text, "s"), 42u);
}

using PairingStoreTest = testing::TempProject;

// The relay mixes quotes, an ampersand, a backslash and a real newline, so the writer's escaping
// and the reader's unescaping must be exact inverses.
TEST_F(PairingStoreTest, SaveAndLoadRoundTripAwkwardRelay) {
  const fs::path path = pairing_store::session_file_path(root, store_codex());
  const StoredPairingSession session = sample_session("wss://r.example/?q=\"x\"&p=\\\nnext");
  ASSERT_TRUE(pairing_store::save_session(path, session).ok());
  auto loaded = pairing_store::load_session(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
  ASSERT_TRUE(loaded->has_value());
  // The first star opens the Result and the second the optional inside it, which is why both are
  // asserted beforehand.
  EXPECT_EQ(**loaded, session);
  EXPECT_EQ(testing::mode_of(path), 0600u);
  EXPECT_EQ(testing::mode_of(root / ".nimbolux"), 0700u);
  // A save must not leave a file with ".tmp" in its name beside the session.
  EXPECT_TRUE(leftovers(root / ".nimbolux").empty());
}

// Loading has three outcomes: a session, an error, or success with nothing in it. A version that
// is missing, quoted or 300 counts as nothing stored, as does a missing timestamp. Version 2 and
// damaged fields are errors that name the file.
TEST_F(PairingStoreTest, LoadOutcomes) {
  const fs::path path = pairing_store::session_file_path(root, store_codex());
  const std::string good = pairing_store::format_session(sample_session());
  // Swaps the first match only. If the searched text is no longer in the formatted session, find
  // returns npos and replace throws, so a changed format shows up at once instead of testing an
  // undamaged file.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string parse_failed = "failed to parse pairing session " + path.string();
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: nothing is loaded
  };
  // The byte counts follow from the cuts. Dropping "Tw" leaves 20 token characters, which decode
  // to 15 bytes. Dropping "4eA" leaves 40 of the 43 key characters, which decode to 30 bytes. One
  // added '=' is enough to make a key invalid.
  const Case cases[] = {
      {"version 2", replaced("\"version\": 1", "\"version\": 2"), parse_failed + ": unsupported pairing session version 2"},
      {"version 300", replaced("\"version\": 1", "\"version\": 300"), ""},
      {"quoted version", replaced("\"version\": 1", "\"version\": \"1\""), ""},
      {"no version", replaced("\"version\": 1,", ""), ""},
      {"no timestamp", replaced("\"created_at_unix\": 1700000000,", ""), ""},
      {"short token", replaced("QEVFA0DPYsbWTPsBBX7TTw", "QEVFA0DPYsbWTPsBBX7T"), parse_failed + ": token must be 16 bytes, got 15"},
      {"padded private key", replaced("Hh8\"", "Hh8=\""), parse_failed + ": invalid cli_private_key base64"},
      {"padded public key", replaced("4eA\"", "4eA=\""), parse_failed + ": invalid cli_public_key base64"},
      {"short public key", replaced("4eA\"", "\""), parse_failed + ": cli_public_key must be 32 bytes, got 30"},
      {"no relay", replaced("\"relay\"", "\"relai\""), parse_failed + ": missing relay"},
      {"no token", replaced("\"token\"", "\"tokn\""), parse_failed + ": missing token"},
      {"bad kind", replaced("\"codex\"", "\"Codex\""), parse_failed + ": invalid session kind `Codex`: session kind must start with a lowercase letter or digit"},
      {"kind with slash", replaced("\"codex\"", "\"co/dex\""), parse_failed + ": invalid session kind `co/dex`: session kind contains unsupported characters"},
  };
  for (const auto& c : cases) {
    write_all(path, c.text);
    auto loaded = pairing_store::load_session(path);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().chain();
      EXPECT_FALSE(loaded->has_value()) << c.name;
    } else {
      ASSERT_FALSE(loaded.ok()) << c.name;
      // Only the start is compared, so an underlying cause may follow the expected text in the
      // chain.
      EXPECT_TRUE(loaded.error().chain().starts_with(c.error)) << c.name << ": " << loaded.error().chain();
    }
  }
  // A session file that does not exist is the ordinary unpaired state: loading succeeds and is
  // empty.
  fs::remove(path);
  auto missing = pairing_store::load_session(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(PairingStoreTest, WorldReadableSessionFileIsReplacedNotRewritten) {
  const fs::path path = pairing_store::session_file_path(root, store_codex());
  write_all(path, "old secret");
  ::chmod(path.c_str(), 0644);
  // The second name keeps the first inode reachable after the save. If the store wrote into the
  // existing file, the new keys would show up under this name and the 0644 mode could survive.
  const fs::path hard_link = root / "other-name";
  fs::create_hard_link(path, hard_link);  // someone holding the old inode sees no new secret
  ASSERT_TRUE(pairing_store::save_session(path, sample_session()).ok());
  EXPECT_EQ(testing::mode_of(path), 0600u);
  EXPECT_NE(inode_of(path), inode_of(hard_link));
  EXPECT_EQ(read_all(hard_link), "old secret");
  EXPECT_EQ(read_all(path), pairing_store::format_session(sample_session()));
}

TEST_F(PairingStoreTest, SymbolicLinksAreNeverFollowed) {
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path project_a = root / "a";
  fs::create_directories(project_a);
  fs::create_directory_symlink(elsewhere, project_a / ".nimbolux");

  // A ".nimbolux" that is a link: nothing is written through it or read from it.
  const fs::path path_a = pairing_store::session_file_path(project_a, store_codex());
  auto saved = pairing_store::save_session(path_a, sample_session());
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().chain().find("symbolic link"), std::string::npos) << saved.error().chain();
  // This has to run before the next line puts a session into the same folder.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A valid session now waits behind the link. The load must still fail, and since a missing file
  // would load as empty, the failure can only come from refusing the link.
  write_all(elsewhere / "session_codex.json", pairing_store::format_session(sample_session()));
  EXPECT_FALSE(pairing_store::load_session(path_a).ok());
  PairingMaterial m;
  m.kind = "codex";
  m.room = "AAECAwQFBgcICQoL";
  m.relay = "ws://r";
  EXPECT_FALSE(pairing_store::write_pairing_qr_pngs(project_a, m).ok());
  EXPECT_FALSE(fs::exists(elsewhere / "pairing"));

  // A session file that is a link: replaced by a regular file, its target untouched.
  const fs::path project_b = root / "b";
  const fs::path path_b = pairing_store::session_file_path(project_b, store_codex());
  fs::create_directories(path_b.parent_path());
  write_all(elsewhere / "victim", "keep");
  fs::create_symlink(elsewhere / "victim", path_b);
  // Following the link would read "keep", which has no version and would load as empty. An error
  // therefore shows that the link itself was refused.
  auto linked = pairing_store::load_session(path_b);
  EXPECT_FALSE(linked.ok());
  ASSERT_TRUE(pairing_store::save_session(path_b, sample_session()).ok());
  // Saving is allowed where loading was not, because it puts a new file in place of the link
  // instead of writing through it.
  EXPECT_FALSE(fs::is_symlink(path_b));
  EXPECT_EQ(testing::mode_of(path_b), 0600u);
  EXPECT_EQ(read_all(elsewhere / "victim"), "keep");

  // A "pairing" folder that is a link.
  const fs::path project_c = root / "c";
  fs::create_directories(project_c / ".nimbolux");
  fs::create_directory_symlink(elsewhere, project_c / ".nimbolux" / "pairing");
  EXPECT_FALSE(pairing_store::write_pairing_qr_pngs(project_c, m).ok());
  EXPECT_FALSE(pairing_store::cleanup_expired_pairing_qr_pngs(project_c, 1ull << 40).ok());
  EXPECT_TRUE(fs::exists(elsewhere / "victim"));
}

// A folder that cannot be made is reported as it is; one that cannot be
// opened, under what was being written.
TEST_F(PairingStoreTest, FolderFailuresAreWordedByStage) {
  // Three obstacles are prepared: a plain file where a project folder is expected, a state folder
  // that is a link, and a link whose target does not exist. The target of the second is never
  // created either, so the refusal cannot depend on it.
  write_all(root / "file", "x");
  fs::create_directories(root / "linked");
  fs::create_directory_symlink(root / "elsewhere", root / "linked" / ".nimbolux");
  fs::create_directory_symlink(root / "missing", root / "dangling");
  PairingMaterial m;
  m.kind = "codex";
  m.room = "AAECAwQFBgcICQoL";
  m.relay = "ws://r";
  const fs::path linked_session = pairing_store::session_file_path(root / "linked", store_codex());
  struct Case {
    const char* what;
    Result<void> outcome;
    std::string chain;
  };
  // Each operation runs while this table is being built, so all outcomes are fixed before the loop
  // compares them.
  const Case cases[] = {
      {"session in a project that is a file",
       pairing_store::save_session(pairing_store::session_file_path(root / "file", store_codex()), sample_session()),
       "failed to create " + (root / "file").string() + ": Not a directory"},
      {"session through a linked state folder", pairing_store::save_session(linked_session, sample_session()),
       "failed to write pairing session " + linked_session.string() + ": refusing to follow symbolic link " +
           (root / "linked" / ".nimbolux").string()},
      {"QR images under a dangling link", [&]() -> Result<void> {
         // The image writer returns a path on success while the table stores Result<void>. The
         // lambda drops the path and hands the error on with its chain unchanged.
         NIMBOLUX_CHECK(pairing_store::write_pairing_qr_pngs(root / "dangling" / "p", m));
         return {};
       }(),
       "failed to create " + (root / "dangling" / "p").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome.ok()) << c.what;
    EXPECT_EQ(c.outcome.error().chain(), c.chain) << c.what;
  }
}

TEST_F(PairingStoreTest, GitignoreRule) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  // The rule counts as present only if a line equals ".nimbolux/" once surrounding blanks and the
  // carriage return are ignored. Then the file stays byte for byte the same, even without a final
  // newline. ".nimbolux" and "/.nimbolux/" do not count, so the rule is added after them.
  const Case cases[] = {
      {std::nullopt, ".nimbolux/\n"},
      {"", ".nimbolux/\n"},
      {"target", "target\n.nimbolux/\n"},
      {"target\n", "target\n.nimbolux/\n"},
      {"a\n  .nimbolux/ \r\nb", "a\n  .nimbolux/ \r\nb"},
      {".nimbolux/\r\n", ".nimbolux/\r\n"},
      {"\xe3\x80\x80.nimbolux/\xc2\xa0", "\xe3\x80\x80.nimbolux/\xc2\xa0"},  // Unicode blanks
      {".nimbolux\n", ".nimbolux\n.nimbolux/\n"},
      {"/.nimbolux/\n", "/.nimbolux/\n.nimbolux/\n"},
      // Not UTF-8: the last line is still terminated before the rule goes in.
      {"caf\xe9", "caf\xe9\n.nimbolux/\n"},
  };
  for (const auto& c : cases) {
    const fs::path file = root / ".gitignore";
    // Each case starts without the file, otherwise the "missing" case could see what an earlier
    // one left behind.
    fs::remove(file);
    if (c.before) write_all(file, *c.before);
    ASSERT_TRUE(pairing_store::ensure_gitignore(root).ok());
    EXPECT_EQ(read_all(file), c.after) << (c.before ? *c.before : "(missing)");
  }
}

TEST_F(PairingStoreTest, QrImagesExpireAfterADay) {
  const fs::path folder = root / ".nimbolux" / "pairing";
  fs::create_directories(folder);
  // Only a-b.png is both older than 24 hours and named like an image. At 23 hours c-d.png stays,
  // and so do the upper-case suffix and the bare ".png". For future.png an unsigned subtraction of
  // its time from now would wrap to a huge age, so it guards against that mistake.
  const std::pair<const char*, std::int64_t> files[] = {
      {"a-b.png", 25 * 3600}, {"notes.txt", 25 * 3600}, {"c-d.png", 23 * 3600},
      {"x.PNG", 48 * 3600},   {".png", 48 * 3600},      {"future.png", -3600},
  };
  for (const auto& [name, age] : files) {
    write_all(folder / name, "x");
    set_age(folder / name, age);
  }
  fs::create_symlink(root / "outside.png", folder / "old-link.png");
  write_all(root / "outside.png", "target");
  // The link itself is made 30 hours old while its target is new. It must be removed by its own
  // age, leaving the target in place.
  set_age(folder / "old-link.png", 30 * 3600);

  PairingMaterial m;
  m.relay = "ws://192.168.1.12:8787";
  m.room = "AAECAwQFBgcICQoL";
  m.kind = "codex";
  // No cleanup is called here: writing a new image is what clears the expired ones.
  auto image = pairing_store::write_pairing_qr_pngs(root, m);
  ASSERT_TRUE(image.ok()) << image.error().chain();
  EXPECT_EQ(*image, folder / "codex-AAECAwQFBgcICQoL.png");

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"notes.txt", "c-d.png", "x.PNG", ".png", "future.png",
                                          "codex-AAECAwQFBgcICQoL.png", "latest-codex.png"}));
  EXPECT_EQ(read_all(root / "outside.png"), "target");
  EXPECT_EQ(read_all(*image), read_all(folder / "latest-codex.png"));
  EXPECT_EQ(testing::mode_of(*image), 0600u);
  EXPECT_EQ(testing::mode_of(folder / "latest-codex.png"), 0600u);
  // Byte 0 of a PNG signature is not a letter; bytes 1 to 3 spell the name.
  EXPECT_EQ(read_all(*image).substr(1, 3), "PNG");

  // Missing folder: nothing to do.
  EXPECT_TRUE(pairing_store::cleanup_expired_pairing_qr_pngs(root / "nowhere", 0).ok());
}

// emit_pairing_png returns no result to check, so the stream is the only evidence. Both calls
// write to the same temporary file, first a success in Chinese and then a failure in English, and
// the text is split in that order.
TEST_F(PairingStoreTest, EmitPngReportsPathOrFailure) {
  auto [keys, material] = relay::pairing::generate_pairing_material_for_run_attempt("ws://r", store_codex());
  std::unique_ptr<std::FILE, decltype(&std::fclose)> err(std::tmpfile(), &std::fclose);
  relay::pairing::emit_pairing_png(root, material, CliLanguage::Chinese, err.get());
  const fs::path image = pairing_store::pairing_qr_png_path(root, material);
  EXPECT_TRUE(fs::exists(image));

  fs::create_directories(root / "b");
  fs::create_directories(root / "linked");
  fs::create_directory_symlink(root / "b", root / "linked" / ".nimbolux");
  relay::pairing::emit_pairing_png(root / "linked", material, CliLanguage::English, err.get());

  // Besides going back to the start, a reposition is required between writing and reading on the
  // same C stream.
  std::rewind(err.get());
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), err.get()));
  const std::string ok = "\n二维码 PNG:\n  " + image.string() + "\n";
  ASSERT_TRUE(text.starts_with(ok)) << text;
  // The assertion above guarantees that the text is at least as long as the success message, so
  // substr cannot throw.
  const std::string failure = text.substr(ok.size());
  EXPECT_TRUE(failure.starts_with("failed to write pairing QR PNG: ")) << failure;
  EXPECT_TRUE(failure.ends_with("\n"));
  EXPECT_NE(failure.find("symbolic link"), std::string::npos) << failure;
}

TEST_F(PairingStoreTest, StoreMaterialForRun) {
  auto [keys, material] = relay::pairing::generate_pairing_material_for_run_attempt("ws://r", store_codex());
  const fs::path path = pairing_store::session_file_path(root, store_codex());
  // Taken before the call, so the stored timestamp can be equal or later but not earlier.
  const std::uint64_t before = pairing_store::current_unix_timestamp();
  ASSERT_TRUE(relay::pairing::store_pairing_material_for_run(root, path, material, keys).ok());
  auto loaded = pairing_store::load_session(path);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  const StoredPairingSession& s = **loaded;
  EXPECT_EQ(s.relay, "ws://r");
  EXPECT_EQ(s.room, material.room);
  EXPECT_EQ(s.kind, "codex");
  EXPECT_EQ(s.token, material.token);
  EXPECT_EQ(s.cli_private_key, keys.private_key);
  EXPECT_EQ(s.cli_public_key, keys.public_key);
  EXPECT_GE(s.created_at_unix, before);
  // Storing the material also adds the ignore rule, creating .gitignore when the project has none.
  EXPECT_EQ(read_all(root / ".gitignore"), ".nimbolux/\n");
}

}  // namespace
}  // namespace nimbolux::cli
