/*
 * Exercises the project log from its text helpers up to several processes writing one file. The
 * tests open a LogFile in a temporary folder, set the size limit and retention through environment
 * variables, and read back both the live file and its compressed archives. Archives are finished
 * by background workers, so a test calls wait_for_workers before it inspects them. The scenario
 * tests number every line by writer and sequence, which lets them find torn, doubled or missing
 * lines after many rotations.
 */
#include "nimbolux/cli/logging.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <regex>
#include <thread>

#include "cli_test_support.hpp"

namespace nimbolux::cli::logging {
namespace {

using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Splits at each newline and leaves the newline out. After the loop start is just past the last
// newline, so it equals the size only when the text is empty or ends with a whole line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(start, text.size()) << "text ends in the middle of a line";
  return out;
}

// The loop ends at end of file and on a read error alike, so a damaged archive gives shortened
// text, not a failure. gzread also passes through files that are not compressed, so success here
// does not prove compression.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

std::vector<std::string> archives(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (is_archive_name(e.path().filename().string())) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes comparisons stable and, for names with a time
  // stamp, puts the oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

void set_mtime(const fs::path& p, std::time_t t) {
  // The two entries are access and modification time, both set to t with no fraction of a second.
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(LogHelpers, EnvNumbers) {
  // Surrounding blanks and a leading plus are accepted. Anything else that is not a whole number
  // gives no value, and so does 18446744073709551616, which is one more than 64 bits can hold.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {" 1048576\t", 1048576}, {"+100", 100},          {"0", 0},
      {"-1", std::nullopt},   {"abc", std::nullopt},   {"", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"18446744073709551615", UINT64_MAX},
      {std::nullopt, std::nullopt}, {"1 2", std::nullopt}, {"\xff", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EnvGuard g("NIMBOLUX_TEST_U64", value);
    EXPECT_EQ(env_u64("NIMBOLUX_TEST_U64"), expected) << value.value_or("<unset>");
  }
}

TEST(LogHelpers, DebugSwitch) {
  // Blanks around the value and letter case do not matter, but the word must be one of those
  // accepted: "y" and "2" leave debugging off.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {" TRUE ", true}, {"on", true}, {"Yes", true}, {"1", true},
      {"y", false},          {"2", false},     {"", false},
  };
  for (const auto& [value, expected] : cases) {
    EnvGuard g("NIMBOLUX_DEBUG", value);
    EXPECT_EQ(debug_enabled(), expected) << value.value_or("<unset>");
  }
}

TEST(LogHelpers, TextForms) {
  // One byte more than a preview shows, so the same data covers both the full and the cut form.
  std::vector<std::uint8_t> bytes(33);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  std::string preview32 = format_byte_preview(std::span(bytes).first(32));
  // Two digits for each of 32 bytes and 31 spaces between them make 95 characters.
  EXPECT_EQ(preview32.size(), 32u * 3 - 1);
  EXPECT_EQ(preview32.substr(0, 8), "00 01 02");
  EXPECT_EQ(format_byte_preview(bytes), preview32 + " ...");
  const std::uint8_t lf[] = {0x0A}, esc[] = {0x1B, 0x5B, 0x41};
  EXPECT_EQ(format_byte_preview(lf), "0A");
  EXPECT_EQ(format_byte_preview(esc), "1B 5B 41");
  EXPECT_EQ(format_byte_preview({}), "");

  // The blank becomes a hyphen and the colons go, which leaves a stamp fit for a file name. Text
  // not shaped like a date and time comes back unchanged.
  EXPECT_EQ(rotation_stamp("2024-05-06 07:08:09"), "2024-05-06-070809");
  EXPECT_EQ(rotation_stamp("-1712345678"), "-1712345678");

  // Line breaks and control characters become visible escapes, so a message cannot start a new log
  // line or steer a terminal. The tab and the Chinese character are kept.
  EXPECT_EQ(escape_message("a\nb\r\x1b[31m\tok \xc2\x9b 中"), "a\\nb\\r\\x1b[31m\tok \\u{9b} 中");

  // The name must begin with "cli-" and end in .log or .log.gz. What lies between need not be a
  // date, so cli-notes.log counts and can be pruned.
  const std::pair<const char*, bool> names[] = {
      {"cli-2024-05-06-070809.log", true}, {"cli-2024-05-06-070809-3.log.gz", true}, {"cli-notes.log", true},
      {"cli.log", false}, {"cli.log.gz", false}, {"cli-notes.txt", false}, {"xcli-a.log", false}, {"cli-\xff.log", false},
  };
  for (auto [name, expected] : names) EXPECT_EQ(is_archive_name(name), expected) << name;
}

TEST(LogFile, CreatesPrivateFilesAndWritesWholeLines) {
  TempDir dir;
  EnvGuard debug("NIMBOLUX_DEBUG", std::nullopt);
  auto log = LogFile::open(dir.path() / "proj");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->path(), dir.path() / "proj" / ".nimbolux" / "cli.log");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "proj" / ".nimbolux").c_str(), &st), 0);
  // The wide mask takes in the set-id and sticky bits as well, so the mode has to be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(log->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  log->write_line("INFO", "hello");
  log->write_line("DEBUG", "hidden");
  // Only the upper-case level is held back when debugging is off; "debug" in lower case is
  // written.
  log->write_line("debug", "shown");
  log->write_line("WARN", "peer says\n[2024-01-01 00:00:00] ERROR nimbolux: forged");
  {
    EnvGuard on("NIMBOLUX_DEBUG", "true");
    // The same open log now writes DEBUG, so the switch is read at each write and not just once at
    // opening.
    log->write_line("DEBUG", "now shown");
  }
  auto lines = lines_of(read_file(log->path()));
  // Of five calls one was held back, and the message with a line break in it takes up a single
  // line.
  ASSERT_EQ(lines.size(), 4u);
  std::regex form(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (INFO|WARN|DEBUG|debug) nimbolux: .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  EXPECT_NE(lines[0].find("INFO nimbolux: hello"), std::string::npos);
  EXPECT_NE(lines[1].find("debug nimbolux: shown"), std::string::npos);
  EXPECT_NE(lines[2].find("forged"), std::string::npos);
  EXPECT_NE(lines[3].find("DEBUG nimbolux: now shown"), std::string::npos);
}

TEST(LogFile, RefusesLinkedFolderOrFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directories(dir.path() / "a");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "a" / ".nimbolux");
  EXPECT_FALSE(LogFile::open(dir.path() / "a"));
  fs::create_directories(dir.path() / "b" / ".nimbolux");
  // The link's target does not exist, so an open that followed the link would create it; the last
  // check would then find it.
  fs::create_symlink(dir.path() / "elsewhere" / "target", dir.path() / "b" / ".nimbolux" / "cli.log");
  EXPECT_FALSE(LogFile::open(dir.path() / "b"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "target"));
}

TEST(LogFile, RotationAtTheLimit) {
  TempDir dir;
  EnvGuard limit("NIMBOLUX_LOG_MAX_BYTES", "100");
  auto folder = dir.path() / ".nimbolux";
  fs::create_directories(folder);
  // Exactly at the limit: archived before the first line.
  write_file(folder / "cli.log", std::string(99, 'x') + "\n");
  {
    auto log = LogFile::open(dir.path());
    ASSERT_TRUE(log);
    // The compressed archive is made by a worker, so reading it earlier could find it unfinished.
    log->wait_for_workers();
    EXPECT_EQ(fs::file_size(log->path()), 0u);
    auto names = archives(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(gunzip(folder / names[0]), std::string(99, 'x') + "\n");
  }
  fs::remove_all(folder);
  fs::create_directories(folder);
  // One byte below: the first line is appended, the second starts a new file.
  write_file(folder / "cli.log", std::string(98, 'x') + "\n");
  auto log = LogFile::open(dir.path());
  // The file holds 99 bytes, below the limit of 100, so this line still goes in and carries the
  // file past it. The check comes before a write, which is why the next line causes the rotation.
  log->write_line("INFO", "first");
  EXPECT_TRUE(archives(folder).empty());
  log->write_line("INFO", "second");
  log->wait_for_workers();
  ASSERT_EQ(archives(folder).size(), 1u);
  EXPECT_NE(gunzip(folder / archives(folder)[0]).find("first"), std::string::npos);
  EXPECT_NE(read_file(log->path()).find("second"), std::string::npos);
}

TEST(LogFile, RotationNeverReplacesAnArchive) {
  TempDir dir;
  // With a limit of one byte any content is enough, so each line after the first rotates the file.
  EnvGuard limit("NIMBOLUX_LOG_MAX_BYTES", "1");
  auto folder = dir.path() / ".nimbolux";
  fs::create_directories(folder);
  // Take the plain names of this second and the next, one compressed and one not.
  std::time_t now = std::time(nullptr);
  std::vector<std::pair<fs::path, std::string>> taken;
  // The clock may tick between this point and the rotation, so the names of the following second
  // are taken too.
  for (std::time_t t : {now, now + 1}) {
    std::tm tm{};
    char buf[32];
    ::localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string stamp = rotation_stamp(buf);
    // The plain name is taken by its compressed form and "-1" by its uncompressed form. Both must
    // count as used, which makes "-2" the first free number.
    taken.push_back({folder / ("cli-" + stamp + ".log.gz"), "old gz " + stamp});
    taken.push_back({folder / ("cli-" + stamp + "-1.log"), "old log " + stamp});
  }
  for (const auto& [p, text] : taken) write_file(p, text);
  {
    auto log = LogFile::open(dir.path());
    log->write_line("INFO", "one");
    log->write_line("INFO", "two");  // rotates "one" away
    log->wait_for_workers();
  }
  for (const auto& [p, text] : taken) EXPECT_EQ(read_file(p), text) << p;
  bool found = false;
  for (const auto& name : archives(folder)) {
    if (name.find("-2.log.gz") != std::string::npos) {
      found = true;
      EXPECT_NE(gunzip(folder / name).find("INFO nimbolux: one"), std::string::npos);
    }
  }
  EXPECT_TRUE(found);
}

TEST(LogPruning, KeepsTenNewestWithinRetention) {
  TempDir dir;
  std::time_t now = std::time(nullptr);
  for (int i = 0; i < 12; ++i) {
    auto p = dir.path() / ("cli-2024-01-01-0000" + std::to_string(10 + i) + ".log.gz");
    write_file(p, "x");
    // Modification times rise with i, so the files ending in 10 and 11 are the oldest. With twelve
    // files and ten kept, those two go and 12 becomes the first.
    set_mtime(p, now - 1000 + i);
  }
  write_file(dir.path() / "cli.log", "live");
  write_file(dir.path() / "cli.log.gz", "not an archive");
  write_file(dir.path() / "cli-notes.txt", "not an archive");
  {
    // Unset, so that a value from the surrounding environment cannot change the retention under
    // test.
    EnvGuard keep("NIMBOLUX_LOG_RETAIN_DAYS", std::nullopt);
    prune_log_archives(dir.path());
  }
  auto left = archives(dir.path());
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(left.front(), "cli-2024-01-01-000012.log.gz");  // the two oldest went
  EXPECT_TRUE(fs::exists(dir.path() / "cli.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "cli.log.gz"));
  EXPECT_TRUE(fs::exists(dir.path() / "cli-notes.txt"));

  // Zero days: every archive from the past goes, one from the future stays.
  write_file(dir.path() / "cli-notes.log", "counts");
  auto future = dir.path() / "cli-2099-01-01-000000.log";
  write_file(future, "y");
  set_mtime(future, now + 3600);
  EnvGuard zero("NIMBOLUX_LOG_RETAIN_DAYS", "0");
  prune_log_archives(dir.path());
  // cli-notes.log has no date in its name and is removed all the same, so a file's age does not
  // depend on its name.
  EXPECT_EQ(archives(dir.path()), std::vector<std::string>{"cli-2099-01-01-000000.log"});
}

struct Written {
  int writer;
  int seq;
};

// Every surviving line is whole, and what survives of each writer is an
// unbroken run up to its last line: pruning only ever drops the oldest lines.
// Without pruning (`all_kept`) every line of every writer is there exactly once.
void check_scenario(const fs::path& folder, int writers, int per_writer, bool all_kept) {
  auto names = archives(folder);
  EXPECT_LE(names.size(), kMaxArchives);
  std::string all;
  for (const auto& name : names) {
    // The ending is seven characters long; the length test comes first so that the subtraction
    // cannot wrap.
    ASSERT_TRUE(name.size() > 7 && name.substr(name.size() - 7) == ".log.gz") << name << " was not compressed";
    // gzip -t checks the stored checksum and length, which catches a damaged archive that gunzip
    // above would return in part.
    std::string cmd = "gzip -t '" + (folder / name).string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
    all += gunzip(folder / name);
  }
  // The live file holds the newest lines. The order of joining does not matter, since each
  // writer's numbers are sorted below.
  all += read_file(folder / "cli.log");
  std::map<int, std::vector<int>> seen;
  std::regex form(R"(\[[-0-9 :]+\] INFO nimbolux: writer (\d+) line (\d+) padding-padding)");
  for (const auto& line : lines_of(all)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << "torn line: " << line;
    seen[std::stoi(m[1])].push_back(std::stoi(m[2]));
  }
  if (all_kept) {
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(writers));
    for (auto& [w, seqs] : seen) EXPECT_EQ(seqs.size(), static_cast<std::size_t>(per_writer)) << "writer " << w;
  }
  // Without this an empty result would pass, as the loop below would have nothing to check.
  ASSERT_FALSE(seen.empty());
  for (auto& [w, seqs] : seen) {
    std::sort(seqs.begin(), seqs.end());
    ASSERT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "writer " << w << " duplicated a line";
    EXPECT_EQ(seqs.back(), per_writer - 1) << "writer " << w << " lost its newest line";
    // With no duplicates, a run has no gap when its span equals its count: 3 to 124 must be 122
    // numbers.
    EXPECT_EQ(seqs.back() - seqs.front() + 1, static_cast<int>(seqs.size())) << "writer " << w << " has a gap";
  }
}

void write_from_threads(LogFile& log, int first_writer, int threads, int per_thread) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        log.write_line("INFO", "writer " + std::to_string(first_writer + t) + " line " + std::to_string(i) +
                                   " padding-padding");
    });
  for (auto& t : pool) t.join();
  // Waiting comes after the joins, since a thread still writing could rotate the file and start
  // another worker.
  log.wait_for_workers();
}

// 500 lines of about 72 bytes: with a 200-byte limit about 125 rotations,
// so pruning is at work; with 4000 bytes fewer than ten, so nothing may be missing.
const std::pair<const char*, bool> kLimits[] = {{"200", false}, {"4000", true}};

TEST(LogScenario, FourThreads) {
  for (auto [limit_text, all_kept] : kLimits) {
    TempDir dir;
    EnvGuard limit("NIMBOLUX_LOG_MAX_BYTES", limit_text);
    auto log = LogFile::open(dir.path());
    ASSERT_TRUE(log);
    // Four threads with 125 lines each give the 500 lines that the limits are worked out for.
    write_from_threads(*log, 0, 4, 125);
    check_scenario(dir.path() / ".nimbolux", 4, 125, all_kept);
  }
}

TEST(LogScenario, TwoProcessesShareOneFile) {
  for (auto [limit_text, all_kept] : kLimits) {
  TempDir dir;
  EnvGuard limit("NIMBOLUX_LOG_MAX_BYTES", limit_text);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the log after the fork, so the two share the file on disk but no LogFile
      // object.
      auto log = LogFile::open(dir.path());
      if (!log) ::_exit(2);
      // The first child's writers are 0 and 1, the second's 2 and 3, so no two of them use the
      // same number.
      write_from_threads(*log, p * 2, 2, 125);
      // _exit runs no destructors, so the log is closed by hand. Skipping them also keeps the
      // child from removing the temporary folder that the parent still needs.
      log.reset();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The last worker of one process may have pruned before the other's finished.
  prune_log_archives(dir.path() / ".nimbolux");
  check_scenario(dir.path() / ".nimbolux", 4, 125, all_kept);
  }
}

TEST(LogProcessWide, SetOnceAndSilentBefore) {
  TempDir dir;
  // Must run before any init_log_file in this process, as the log can be set once and then stays
  // set.
  write_log_line("INFO", "before init is dropped");
  auto first = init_log_file(dir.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir.path() / ".nimbolux" / "cli.log");
  // The second call is refused, and the next line still goes to the first file.
  EXPECT_FALSE(init_log_file(dir.path() / "other"));
  write_log_line("ERROR", "after");
  auto lines = lines_of(read_file(*first));
  // One line means that the early message was dropped and not held back until the log existed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR nimbolux: after"), std::string::npos);
}

}  // namespace
}  // namespace nimbolux::cli::logging
