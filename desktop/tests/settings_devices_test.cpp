// The settings, recents, paired-devices and clearing commands over real files in a fixture HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <stdexcept>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "nimbolux/cli/pairing_store.hpp"
#include "nimbolux/cli/recent_store.hpp"
#include "nimbolux/desktop/devices.hpp"
#include "nimbolux/desktop/settings.hpp"
#include "nimbolux/desktop/runtime.hpp"
#include "nimbolux/desktop/startup.hpp"

namespace nimbolux::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FixtureHome;

// Relay, program and use count are fixed, so tests vary only what decides order and identity. The
// kind must be a valid one, as the result of make is dereferenced unchecked.
cli::RecentRecord record(std::string id, std::string kind, fs::path project, std::uint64_t last_used) {
  cli::RecentRecord r{std::move(id), *cli::SessionKind::make(std::move(kind)), "prog", {}, std::move(project),
                      "wss://relay.example/ws", last_used, 3};
  return r;
}

// Builds a new store from just these records. It needs a live FixtureHome, since the path is
// dereferenced unchecked. A failed ASSERT leaves only this helper, and the calling test goes on.
void save_recents(std::vector<cli::RecentRecord> records) {
  ASSERT_TRUE(cli::RecentStore(std::move(records)).save(*cli::recent_file_path()).ok());
}

// The relay is the same as in record(), and it has to be: a pairing is listed only under a target
// with its own relay.
void save_pairing(const fs::path& project, const std::string& kind, std::uint64_t created) {
  cli::StoredPairingSession s;
  s.created_at_unix = created;
  s.relay = "wss://relay.example/ws";
  s.room = "room";
  s.kind = kind;
  const auto path = cli::pairing_store::session_file_path(project, *cli::SessionKind::make(kind));
  ASSERT_TRUE(cli::pairing_store::save_session(path, s).ok());
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  testing::write_file(p, "x");
}

TEST(ConfigCommands, SaveThenGetRoundTripsWithDefaults) {
  FixtureHome home;
  // No file has been written yet, so this is the set of defaults, with return_to_launcher on.
  EXPECT_EQ(get_config()->dump(),
            R"({"default_relay":null,"default_tool":null,"favorites":[],"tools":[],"return_to_launcher":true})");
  cli::Config c;
  c.default_relay = "wss://r.example/ws";
  c.favorites = {"/p/one", "/p/two"};
  // The missing label is written as null rather than left out, as the dump below shows.
  c.tools.push_back({"mytool", std::nullopt, "my-cli", {}});
  c.return_to_launcher = false;
  ASSERT_TRUE(save_config(c).ok());
  EXPECT_EQ(get_config()->dump(),
            R"({"default_relay":"wss://r.example/ws","default_tool":null,"favorites":["/p/one","/p/two"],)"
            R"("tools":[{"name":"mytool","label":null,"cmd":"my-cli","args":[]}],"return_to_launcher":false})");
  // A file that does not parse is the command's error, named by path.
  testing::write_file(home.config_dir() / "config.json", "{");
  EXPECT_EQ(get_config().error().message, "failed to parse " + (home.config_dir() / "config.json").string());
}

TEST(ConfigCommands, NoConfigurationDirectory) {
  FixtureHome home;
  // Declared after the fixture, so it is destroyed first and puts HOME back before the fixture
  // cleans up.
  testing::EnvGuard no_home("HOME", std::nullopt);
  EXPECT_EQ(get_config().error().message, "HOME is not set");
  EXPECT_EQ(list_recents().error().message, "HOME is not set");
  EXPECT_EQ(list_paired_devices().error().message, "HOME is not set");
  // Without a HOME there is no crash log path either, but this one answers with an empty value
  // instead of an error.
  EXPECT_FALSE(crash_log_path());
}

TEST(RecentCommands, ListAndForgetBySelector) {
  FixtureHome home;
  EXPECT_EQ(list_recents()->dump(), "[]");
  EXPECT_EQ(forget_recent("x").error().message, "recent session not found: x");
  // Saved out of order on purpose. The list goes from the latest use to the oldest, and the tie at
  // 10 comes out as a before b although b was saved first.
  save_recents({record("b", "codex", "/p/b", 10), record("a", "claude", "/p/a", 10), record("2", "shell", "/p/c", 5),
                record("new", "gemini", "/p/n", 30)});
  EXPECT_EQ(list_recents()->dump(),
            R"([{"id":"new","kind":"gemini","project":"/p/n","relay":"wss://relay.example/ws"},)"
            R"({"id":"a","kind":"claude","project":"/p/a","relay":"wss://relay.example/ws"},)"
            R"({"id":"b","kind":"codex","project":"/p/b","relay":"wss://relay.example/ws"},)"
            R"({"id":"2","kind":"shell","project":"/p/c","relay":"wss://relay.example/ws"}])");
  // Zero is read as a position, so it gets its own error instead of "not found".
  EXPECT_EQ(forget_recent("0").error().message, "recent selector starts at 1");
  ASSERT_TRUE(forget_recent("2").ok());  // a position first: the second record, not the id "2"
  // A plus sign is still read as a number. The list was new, a, b, 2; the call before took a, this
  // one takes new, and b and 2 remain.
  ASSERT_TRUE(forget_recent("+1").ok());
  auto left = list_recents();
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0]["id"], "b");
  EXPECT_EQ((*left)[1]["id"], "2");
}

TEST(PairedDevices, ListedWhileTheSessionFileExistsAndExpireAtOneDay) {
  FixtureHome home;
  const fs::path p = home.root() / "proj", q = home.root() / "other", none = home.root() / "none";
  // A fixed time is passed in, so the ages do not depend on the real clock.
  const std::uint64_t now = 1'000'000;
  save_recents({record("p-codex", "codex", p, 30), record("p-shell", "shell", p, 20), record("q-codex", "codex", q, 10),
                record("gone", "codex", none, 5)});
  // Exactly at the maximum age, which already counts as expired: 1000000 - 86400 = 913600, the
  // created_at expected below.
  save_pairing(p, "codex", now - kPairingMaxAgeSecs);
  // One second younger than the limit, so still valid.
  save_pairing(p, "shell", now - kPairingMaxAgeSecs + 1);
  // The times are unsigned, so a plain now - created would wrap to a huge age here. Such a pairing
  // must count as not expired.
  save_pairing(q, "codex", now + 50);  // dated in the future
  auto listed = list_paired_devices(now);
  ASSERT_TRUE(listed.ok());
  // Four records but three entries: "gone" has no session file and is left out.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].dump(),
            R"({"id":"p-codex","kind":"codex","project":")" + p.string() +
                R"(","relay":"wss://relay.example/ws","paired":true,"created_at":913600,"expired":true,)"
                R"("last_used_at":30,"use_count":3})");
  EXPECT_FALSE((*listed)[1]["expired"].get<bool>());
  EXPECT_FALSE((*listed)[2]["expired"].get<bool>());
}

// A session file is one pairing: a target of another relay (a launch that never reached its relay) or a
// second target of the same relay does not list it again, so revoking one entry removes only that entry.
TEST(PairedDevices, EachPairingIsListedOnceUnderItsOwnRelay) {
  FixtureHome home;
  const fs::path p = home.root() / "proj";
  auto other_relay = record("p-other", "codex", p, 40);
  // The most recently used record, so it would come first if the relay were ignored. Its relay
  // differs from the one in the session file, so it must not stand for the pairing.
  other_relay.relay = "ws://never.example";
  auto other_args = record("p-args", "codex", p, 20);
  // Same relay, project and kind as p-codex, but used earlier (20 against 30), so p-codex is the
  // one that represents the pairing.
  other_args.args = {"--fast"};
  save_recents({other_relay, record("p-codex", "codex", p, 30), other_args, record("p-shell", "shell", p, 10)});
  save_pairing(p, "codex", 900);
  save_pairing(p, "shell", 900);
  auto listed = list_paired_devices(1000);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u) << listed->dump();
  EXPECT_EQ((*listed)[0]["id"], "p-codex");
  EXPECT_EQ((*listed)[1]["id"], "p-shell");
  // All three codex records stay in the recent file. With the session file gone, none of them may
  // move up and list the pairing again.
  ASSERT_TRUE(revoke_pairing(p, "codex").ok());
  auto left = list_paired_devices(1000);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0]["id"], "p-shell");
}

TEST(PairedDevices, RevokeRemovesTheKindsFilesOnly) {
  FixtureHome home;
  const fs::path p = home.root() / "proj";
  const fs::path state = p / ".nimbolux", qr = state / "pairing";
  save_pairing(p, "codex", 1);
  save_pairing(p, "claude", 1);
  // The names probe the edges of the match. codex-beta-1.png goes because it starts with "codex-";
  // my-codex-1.png stays because the kind is not at the start, and latest-codex.jpg stays because
  // of its extension.
  for (const char* name : {"latest-codex.png", "codex-1.png", "codex-beta-1.png", "latest-codex.jpg", "claude-1.png",
                           "my-codex-1.png"})
    touch(qr / name);
  // The variant with a tab suffix belongs to codex too and has to go with the plain one.
  for (const char* name : {"pairing_url_codex.txt", "pairing_url_codex_tab7.txt", "pairing_url_claude.txt"})
    touch(state / name);
  ASSERT_TRUE(revoke_pairing(p, "codex").ok());
  std::set<std::string> left;
  // The iterator does not descend, so both folders are named; the check for regular files skips
  // the "pairing" folder inside the first.
  for (const auto& dir : {state, qr})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"session_claude.json", "latest-codex.jpg", "claude-1.png", "my-codex-1.png",
                                         "pairing_url_claude.txt"}));
  EXPECT_TRUE(revoke_pairing(p, "codex").ok());  // twice is fine
  // A project that never had a state folder has nothing to revoke, which counts as success.
  EXPECT_TRUE(revoke_pairing(home.root() / "no-state-folder", "codex").ok());
  // The kind becomes part of file names, so capitals, slashes, an empty text and a parent path are
  // refused with an error.
  for (const char* bad : {"Codex", "co/dex", "", "../x"}) {
    EXPECT_EQ(revoke_pairing(p, bad).error().message, "invalid session kind `" + std::string(bad) + "`");
  }
  EXPECT_TRUE(fs::exists(state / "session_claude.json"));
}

TEST(ClearSensitiveData, CountsAndRemovesWhatWasChosen) {
  FixtureHome home;
  const fs::path p = home.root() / "proj", q = home.root() / "other";
  // Two records of one project and kind, a second kind of the same project, another project.
  save_recents({record("a", "codex", p, 40), record("b", "codex", fs::path(p.string() + "//"), 30),
                record("c", "shell", p, 20), record("d", "claude", q, 10)});
  save_pairing(p, "codex", 1);
  save_pairing(q, "claude", 1);
  touch(p / ".nimbolux" / "cli.log");
  touch(p / ".nimbolux" / "cli-2024-01-02-030405.log.gz");
  // Neither a log nor a pairing file, so it has to survive the clearing.
  touch(p / ".nimbolux" / "notes.txt");
  touch(q / ".nimbolux" / "cli.log");
  write_crash_record("here.cpp:1", "boom");

  // Nothing chosen: nothing touched, zeros.
  auto none = clear_sensitive_data({});
  EXPECT_EQ(none->dump(), R"({"pairings_removed":0,"logs_removed":0,"recents_removed":0,"crash_log_removed":false})");
  EXPECT_TRUE(fs::exists(p / ".nimbolux" / "session_codex.json"));

  auto all = clear_sensitive_data({true, true, true, true});
  ASSERT_TRUE(all.ok()) << all.error().message;
  // Pairings count the two session files, and recents count all four records, including both
  // spellings of one project. The three log files lie in two projects and give 2, so logs_removed
  // is not a number of files.
  EXPECT_EQ(all->dump(), R"({"pairings_removed":2,"logs_removed":2,"recents_removed":4,"crash_log_removed":true})");
  EXPECT_FALSE(fs::exists(p / ".nimbolux" / "session_codex.json"));
  EXPECT_FALSE(fs::exists(p / ".nimbolux" / "cli-2024-01-02-030405.log.gz"));
  EXPECT_TRUE(fs::exists(p / ".nimbolux" / "notes.txt"));
  EXPECT_FALSE(fs::exists(*crash_log_path()));
  EXPECT_EQ(list_recents()->dump(), "[]");

  // Again, with no recent file at all: a valid empty file is written.
  fs::remove(*cli::recent_file_path());
  EXPECT_EQ(clear_sensitive_data({true, true, true, false})->dump(),
            R"({"pairings_removed":0,"logs_removed":0,"recents_removed":0,"crash_log_removed":false})");
  EXPECT_TRUE(fs::exists(*cli::recent_file_path()));
}

// Pairings are removed before logs, and the first failure stops the command, so the log file must
// still be there. The inner folder keeps the blocking one from being empty, because an empty
// folder could be deleted by a call such as fs::remove.
TEST(ClearSensitiveData, ARemovalFailureEndsTheCommand) {
  FixtureHome home;
  const fs::path p = home.root() / "proj";
  save_recents({record("a", "codex", p, 40)});
  // A folder where the session file should be cannot be removed as a file.
  fs::create_directories(p / ".nimbolux" / "session_codex.json" / "inside");
  touch(p / ".nimbolux" / "cli.log");
  auto r = clear_sensitive_data({true, true, false, false});
  EXPECT_EQ(r.error().message, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(p / ".nimbolux" / "cli.log")) << "later steps do not run";
}

// The web view's data and cache folders under umask 000: every folder we make, and the folder itself
// when an earlier run left it open, is the user's alone before WebKit writes into it.
TEST(PrivateDir, MadeForTheUserAloneWhateverTheUmask) {
  FixtureHome home;
  // The umask belongs to the whole process, so the destructor restores it even when an ASSERT
  // leaves the test early; later tests would otherwise create open files.
  struct UmaskGuard {
    mode_t old = ::umask(0);
    ~UmaskGuard() { ::umask(old); }
  } open_umask;
  // A path that cannot be read gives 01000, a value that none of the expected modes equals, so a
  // missing folder fails the comparison.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000u;
  };
  const fs::path data = home.home() / ".local" / "share" / "nimbolux" / "webview";
  ::chmod(home.home().c_str(), 0755);
  ASSERT_TRUE(prepare_private_dir(data));
  // With a umask of 0, folders made with default permissions would be 0777. Each new level is
  // checked, not just the last.
  for (const fs::path& p : {home.home() / ".local", home.home() / ".local" / "share", data.parent_path(), data})
    EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_EQ(mode(home.home()), 0755u) << "a folder that was there is left as it is";
  const fs::path cache = home.home() / ".cache" / "nimbolux" / "webview";
  // Plays the earlier run: the folder exists already and is opened to everyone, so preparing it
  // has to tighten the mode rather than only create.
  fs::create_directories(cache);
  ::chmod(cache.c_str(), 0777);
  ASSERT_TRUE(prepare_private_dir(cache));
  EXPECT_EQ(mode(cache), 0700u);
  // A file where the folder should be is not a folder.
  testing::write_file(home.home() / "plain", "x");
  EXPECT_FALSE(prepare_private_dir(home.home() / "plain"));
}

// Keeps a frame of its own. If it were inlined, the address of the throw could be attributed to
// other code and not to this file.
[[gnu::noinline]] void throw_logic_error() { throw std::logic_error("wrong turn"); }

// An uncaught exception is recorded with its type, its text and the place that threw it (this file,
// once the offset is resolved against the binary), not "<unknown>:0".
TEST(CrashLog, UncaughtExceptionNamesItsTypeAndWhereItWasThrown) {
  FixtureHome home;
  // The statement runs in a child process, so the hook and the crash stay out of this one. The
  // exception leaves the thread's function, which calls std::terminate. The empty pattern accepts
  // whatever the child prints.
  EXPECT_DEATH(
      {
        install_crash_hook();
        std::thread(throw_logic_error).join();
      },
      "");
  // The child wrote this under the same fixture HOME, so the parent can read it after the death.
  const std::string text = testing::read_file(*crash_log_path());
  EXPECT_EQ(text.find("<unknown>:0"), std::string::npos) << text;
  const auto at = text.find("] panic at desktop_tests+0x");
  ASSERT_NE(at, std::string::npos) << text;
  const auto colon = text.find(": std::logic_error: wrong turn\n", at);
  ASSERT_NE(colon, std::string::npos) << text;
  // The skipped prefix ends at the plus sign, so the offset keeps its 0x: "desktop_tests+0x1234:
  // std::logic_error" gives "0x1234".
  const std::string offset = text.substr(at + std::strlen("] panic at desktop_tests+"), colon - at - std::strlen("] panic at desktop_tests+"));
  // The process id is spelled out because /proc/self would mean addr2line itself once that runs.
  const std::string cmd = "addr2line -e /proc/" + std::to_string(::getpid()) + "/exe " + offset;
  std::string where;
  // If the tool cannot be started, where stays empty and the last expectation fails.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[512];
    if (std::fgets(line, sizeof line, p)) where = line;
    ::pclose(p);
  }
  EXPECT_NE(where.find("settings_devices_test.cpp"), std::string::npos) << where;
}

// A command task that throws answers an error and leaves a record naming the command.
TEST(CrashLog, CommandTaskFailureIsRecorded) {
  FixtureHome home;
  Runtime rt({.task_threads = 1, .blocking_threads = 1});
  // The answer callback runs outside this thread, and the promise lets the test block until it has
  // come.
  std::promise<CommandAnswer> answered;
  rt.spawn_command([]() -> CommandAnswer { throw std::runtime_error("broken"); },
                   [&](CommandAnswer a) { answered.set_value(std::move(a)); }, "git_fetch");
  const CommandAnswer a = answered.get_future().get();
  // The answer is JSON, so the exception's text comes back as a quoted string.
  EXPECT_EQ(a.text(), "\"broken\"");
  // Read as soon as the answer is in, so the record has to be on disk before the callback is
  // called.
  const std::string text = testing::read_file(*crash_log_path());
  EXPECT_NE(text.find("] panic at command `git_fetch`: std::runtime_error: broken\n"), std::string::npos) << text;
}

TEST(CrashLog, RecordsAppendPrivately) {
  FixtureHome home;
  // An empty message becomes "unknown panic", so a record always has some text after its place.
  EXPECT_EQ(format_crash_record(12, "src/a.cpp:7", "", "  0: frame"), "[12] panic at src/a.cpp:7: unknown panic\n  0: frame\n\n");
  write_crash_record("a.cpp:1", "first");
  write_crash_record("b.cpp:2", "second");
  const auto path = *crash_log_path();
  EXPECT_EQ(path, home.config_dir() / "gui-crash.log");
  const std::string text = testing::read_file(path);
  const auto first = text.find("] panic at a.cpp:1: first\n"), second = text.find("] panic at b.cpp:2: second\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_GT(second, first);
  // The blank line that ends a record separates it from the next one appended.
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The log may hold private details, so only the user can read it; the folder checked next is
  // closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace nimbolux::desktop
