// Diagnostics, the log tail and the report; the save and URL commands.
#include <dirent.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "nimbolux/desktop/diagnostics.hpp"
#include "nimbolux/desktop/files.hpp"
#include "nimbolux/desktop/startup.hpp"

namespace nimbolux::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FixtureHome;

// A limit counts bytes from the end of the file, and the cut may fall inside a character. The file
// is 15 bytes long and ends in the bytes c3 a9. A limit of 0 still reads one byte, a9, which
// decodes to the replacement character; a limit of 3 reads the space and the whole character.
TEST(ReadLogTail, LimitsAndDecoding) {
  testing::TempDir dir;
  const fs::path log = dir.path() / ".nimbolux" / "cli.log";
  fs::create_directories(log.parent_path());
  testing::write_file(log, "line one\nend \xc3\xa9");  // ends in a two-byte character
  const struct {
    std::uint64_t max;
    std::string expected;
  } cases[] = {
      {0, "\xef\xbf\xbd"},  // the last byte alone is half a character
      {3, " \xc3\xa9"},
      {4, "d \xc3\xa9"},
      {5000000, "line one\nend \xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(*read_log_tail(log.string(), c.max), c.expected) << c.max;
  // A log that does not exist yet reads as empty text and counts as success, so a caller needs no
  // special case for a session that has written nothing.
  EXPECT_EQ(*read_log_tail((dir.path() / "missing" / ".nimbolux" / "cli.log").string(), 10), "");
  // The request for 5000000 bytes is cut down to kLogTailMaxBytes. The file is ten bytes longer
  // than that cap, so a result of exactly the cap's size shows that the cap, not the file's end,
  // set the length.
  testing::write_file(log, std::string(kLogTailMaxBytes + 10, 'x'));
  EXPECT_EQ(read_log_tail(log.string(), 5000000)->size(), kLogTailMaxBytes);
}

// A path is accepted by its shape: a file called exactly cli.log directly inside a folder called
// exactly .nimbolux. Each refused path breaks one part of that, by a different file name, an added
// suffix or a folder name without its dot.
TEST(ReadLogTail, OnlySessionLogsAreRead) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "secret.txt", "key");
  fs::create_directories(dir.path() / ".nimbolux");
  // The link has an accepted path, so the check on names alone would let it through to secret.txt.
  // Opening it has to fail instead, and error 40 is what Linux reports when a link is met where
  // none may be followed.
  fs::create_symlink(dir.path() / "secret.txt", dir.path() / ".nimbolux" / "cli.log");
  for (const std::string& path : {(dir.path() / "secret.txt").string(), std::string("/etc/passwd"),
                                 (dir.path() / ".nimbolux" / "cli.log.bak").string(),
                                 (dir.path() / "nimbolux" / "cli.log").string()})
    EXPECT_FALSE(read_log_tail(path, 100).ok()) << path;
  // A link named like a log is not followed.
  EXPECT_EQ(read_log_tail((dir.path() / ".nimbolux" / "cli.log").string(), 100).error().message,
            "Too many levels of symbolic links (os error 40)");
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end after "a". A C call would likewise see only the part before the NUL and could open another
  // file than the one named.
  EXPECT_EQ(read_file_tail(std::string("a\0b", 3), 1).error().message, "file name contained an unexpected NUL byte");
}

TEST(DiagnosticsReport, BlocksAndPaths) {
  FixtureHome home;
  // With XDG_CONFIG_HOME unset by the fixture, both paths must fall back to .config under the
  // temporary HOME.
  const auto info = collect_diagnostics();
  EXPECT_EQ(diagnostics_dto(info).dump(),
            Json({{"relay_engine", "in-process (linked nimbolux-cli)"},
                  {"gui_exe", info.gui_exe},
                  {"cli_version", "0.1.3"},
                  {"config_path", (home.config_dir() / "config.json").string()},
                  {"recent_path", (home.config_dir() / "recent.json").string()}})
                .dump());
  // The comparison above takes gui_exe from the same info object, because the path depends on
  // where the test binary lies. An empty value would pass there, so it is ruled out here.
  EXPECT_FALSE(info.gui_exe.empty());

  const fs::path log = home.root() / "p" / ".nimbolux" / "cli.log";
  fs::create_directories(log.parent_path());
  testing::write_file(log, "[2024] INFO nimbolux: started");
  const std::string report = build_diagnostics_report("0.1.7", "2024-05-06", log.string());
  // The whole text is compared, so a change to a heading, a blank line or the order of blocks has
  // to be made here too. Paths under HOME appear with ~, and the executable's path goes through
  // redact_report since it may itself hold the home folder or a long token. The log was written
  // without a final newline, yet the report ends in one.
  EXPECT_EQ(report,
            "Nimbolux GUI Diagnostics Report\nGenerated: 2024-05-06\nApp version: 0.1.7\nCLI version: 0.1.3\n"
            "OS: linux / x86_64\n\n[Environment]\nRelay engine: in-process (linked nimbolux-cli)\n"
            "GUI executable: " + redact_report(info.gui_exe) + "\nConfig file: ~/.config/nimbolux/config.json\n"
            "Recents file: ~/.config/nimbolux/recent.json\n\n[Crash log]\n(none)\n\n\n[Active session log]\n"
            "[2024] INFO nimbolux: started\n");

  // Cuts off everything up to and including the heading, which is 21 characters long with its
  // newline, so the cases below compare only the last block.
  const auto tail_of = [](const std::string& r) { return r.substr(r.find("[Active session log]\n") + 21); };
  EXPECT_EQ(tail_of(build_diagnostics_report("v", "t", std::nullopt)), "(no active relay session)\n");
  // An empty path means the same as no path. A path that is given but yields no text is reported
  // as "(empty)" instead, whether the log is missing or the path is refused; the report is still
  // built in both cases.
  EXPECT_EQ(tail_of(build_diagnostics_report("v", "t", std::string())), "(no active relay session)\n");
  EXPECT_EQ(tail_of(build_diagnostics_report("v", "t", (home.root() / "x" / ".nimbolux" / "cli.log").string())),
            "(empty)\n\n");
  EXPECT_EQ(tail_of(build_diagnostics_report("v", "t", "/etc/passwd")), "(empty)\n\n");  // not a session log
  // A log of nothing but white space also counts as empty, here with one newline fewer after the
  // word than for a missing log.
  testing::write_file(log, "  \n");
  EXPECT_EQ(tail_of(build_diagnostics_report("v", "t", log.string())), "(empty)\n");

  write_crash_record("a.cpp:1", "boom");
  const std::string with_crash = build_diagnostics_report("v", "t", std::nullopt);
  // The record opens with a bracketed prefix that is not known beforehand, so the text before it
  // and the text after it are looked for separately.
  EXPECT_NE(with_crash.find("[Crash log]\n[" ), std::string::npos);
  EXPECT_NE(with_crash.find("] panic at a.cpp:1: boom\n"), std::string::npos);
}

TEST(DiagnosticsReport, Redaction) {
  testing::EnvGuard home("HOME", "/home/ada");
  // A home folder of "/" must not be replaced, or every slash in the report would turn into ~. The
  // first case holds both a real home path and a lone slash to show the difference.
  testing::EnvGuard profile("USERPROFILE", "/");
  // Redaction keeps what helps in reading a report: the ? or # that starts the hidden part, the
  // closing bracket after a URL, the host behind the user name, and the port. Runs of 40 hex or
  // base64 characters are hidden while one of 31 stays. Four dotted numbers count as an address,
  // even when they were meant as a version; three do not.
  const std::pair<std::string, std::string> cases[] = {
      {"see /home/ada/p and /", "see ~/p and /"},
      {"GET https://r.example/ws?token=abc&x=1 done", "GET https://r.example/ws?[REDACTED] done"},
      {"(https://r.example/a#frag) [u?q]", "(https://r.example/a#[REDACTED]) [u?[REDACTED]]"},
      {"wss://user:pw@relay.example/ws", "wss://[REDACTED]@relay.example/ws"},
      {"hash 0123456789abcdef0123456789abcdef01234567 end", "hash [REDACTED] end"},
      {"key QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk== end", "key [REDACTED] end"},
      {"short 0123456789abcdef0123456789abcde ok", "short 0123456789abcdef0123456789abcde ok"},
      {"from 192.168.1.20:8787 at", "from [REDACTED-IP]:8787 at"},
      {"version 0.1.3 and 1.2.3.4", "version 0.1.3 and [REDACTED-IP]"},
      {"digits \u0661\u0662.\u0661.\u0661.\u0661 too", "digits [REDACTED-IP] too"},  // Unicode digits count
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_report(in), out) << in;
}

TEST(OpenUrl, OnlyTheProductsPages) {
  const UrlPolicy policy;
  // The match is exact and case-sensitive: https in lower case, a listed host without user, port
  // or trailing dot, and no spaces or control characters. On github.com just the project's own
  // page passes, and even a slash added to it is refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://nimbolux.app", true},
      {"https://nimbolux.app?x=1", true},
      {"https://docs.nimbolux.app/guide#a", true},
      {"https://github.com/nimbolux/nimbolux", true},
      {"http://nimbolux.app", false},
      {"HTTPS://nimbolux.app", false},
      {"https://nimbolux.app:443/", false},
      {"https://user@nimbolux.app/", false},
      {"https://NIMBOLUX.app/", false},
      {"https://nimbolux.app./", false},
      {"https://github.com/nimbolux/nimbolux/", false},
      {"https://github.com/other", false},
      {"https://nimbolux.app/a b", false},
      {"https://nimbolux.app/\n", false},
      {"https://nimbolux.app/\x7f", false},
      {"file:///etc/passwd", false},
      {"https:/", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(url_allowed(policy, url), allowed) << url;
}

// The number of zombie children of this process.
int zombie_children() {
  int zombies = 0;
  const std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    // Entries of /proc that are not processes, and processes that have gone since the listing,
    // give no usable stat text and are skipped by the npos check.
    const std::string stat = testing::read_file(fs::path("/proc") / e->d_name / "stat");
    // The command name stands in parentheses and may itself contain spaces or a ")", so the fields
    // are counted from the last one. For "42 (a) b) Z 7 1" the rest is "Z 7 1": state Z, parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) ++zombies;
  }
  ::closedir(d);
  return zombies;
}

TEST(OpenUrl, StartsTheOpenerAndReapsIt) {
  testing::TempDir dir;
  const fs::path record = dir.path() / "opened.txt";
  const fs::path opener = dir.path() / "opener";
  // The script records its argument count and first argument in a temporary file and then renames
  // it, so that the record is complete as soon as it exists and the wait below cannot read half of
  // it.
  testing::write_file(opener, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() + ".tmp'\nmv '" +
                                  record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(opener, fs::perms::owner_all);
  // The & and $(x) would be acted on if the URL ever passed through a shell. It must arrive as one
  // argument, unchanged.
  const std::string url = "https://nimbolux.app/a?b=c&d=$(x)";
  ASSERT_TRUE(open_url(UrlPolicy{}, opener.string(), url).ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The opener runs on after open_url returns, so both its record and its reaping have to be
  // waited for. The deadline turns a hang into failed expectations.
  while ((!fs::exists(record) || zombie_children() > 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(testing::read_file(record), "1|" + url);
  EXPECT_EQ(zombie_children(), 0);
  // A refused URL is reported as blocked although the opener exists, and an opener that cannot be
  // started is an error of open_url itself, not a silent failure in the child.
  EXPECT_EQ(open_url(UrlPolicy{}, opener.string(), "https://evil.example").error().message, "blocked url");
  EXPECT_EQ(open_url(UrlPolicy{}, (dir.path() / "missing").string(), "https://nimbolux.app").error().message,
            "No such file or directory (os error 2)");
}

TEST(WriteTextFile, OnlyTheDialogsPathOnceAndAtomically) {
  testing::TempDir dir;
  SaveGrants grants;
  const fs::path report = dir.path() / "report.txt";
  EXPECT_EQ(write_text_file(grants, report.string(), "x").error().message,
            "the path was not chosen in the save dialog");
  grants.grant(report);
  ASSERT_TRUE(write_text_file(grants, report.string(), "first\u00e9").ok());
  EXPECT_EQ(testing::read_file(report), "first\u00e9");
  EXPECT_FALSE(write_text_file(grants, report.string(), "again").ok()) << "a grant is good for one write";
  // The old content is longer than the new, so a write that did not replace the whole file would
  // leave its end behind "new".
  testing::write_file(report, "old content that is longer");
  grants.grant(report);
  ASSERT_TRUE(write_text_file(grants, report.string(), "new").ok());
  EXPECT_EQ(testing::read_file(report), "new");
  const fs::path missing = dir.path() / "no-such-folder" / "r.txt";
  // A grant covers writing the file, not creating its folder: the save fails and the folder stays
  // absent.
  grants.grant(missing);
  EXPECT_EQ(write_text_file(grants, missing.string(), "x").error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  // A failed save keeps the old file: the target is a folder, which a file cannot replace.
  fs::create_directories(dir.path() / "taken" / "inner");
  grants.grant(dir.path() / "taken");
  EXPECT_FALSE(write_text_file(grants, (dir.path() / "taken").string(), "x").ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inner"));
  // The iterator does not descend, so the two entries are report.txt and taken. A temporary file
  // left by either failed save would make it three.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace nimbolux::desktop
