// Files the relay child keeps inside a project that is not ours. Each case
// states what must stay intact.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "nimbolux/cli/config.hpp"
#include "nimbolux/cli/logging.hpp"
#include "nimbolux/cli/pairing_store.hpp"
#include "nimbolux/cli/recent_store.hpp"
#include "pairing_test_util.hpp"

namespace nimbolux::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using logging::LogFile;
using testing::write_all;

class ChildFilesAttack : public testing::TempProject {};

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

constexpr const char* kForeignConfig = R"({"tools": [{"name": "x", "cmd": "/tmp/not-yours"}]})";

TEST_F(ChildFilesAttack, GitignoreThatIsNotARegularFileIsLeftAlone) {
  const fs::path outside = root / "outside.txt";
  const fs::path project = root / "project";
  const fs::path file = project / ".gitignore";
  struct Case {
    const char* what;
    void (*make)(const fs::path& file, const fs::path& outside);
  };
  const Case cases[] = {
      // What must stay intact: the outside file the link names.
      {"link to a file outside", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o, f); }},
      {"dangling link", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o.string() + ".new", f); }},
      // What must stay intact: the child does not hang on it.
      {"pipe", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
      // What must stay intact: the child does not read gigabytes of it.
      {"file past the size cap",
       [](const fs::path& f, const fs::path&) {
         write_all(f, "build/\n");
         fs::resize_file(f, (std::uintmax_t{16} << 20) + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(project);
    fs::create_directories(project);
    write_all(outside, "user data\n");
    fs::remove(outside.string() + ".new");
    c.make(file, outside);
    const auto before = fs::symlink_status(file).type();
    const auto size = before == fs::file_type::regular ? fs::file_size(file) : 0;
    EXPECT_TRUE(pairing_store::ensure_gitignore(project).ok());
    EXPECT_EQ(read_all(outside), "user data\n");
    EXPECT_FALSE(fs::exists(outside.string() + ".new"));
    EXPECT_EQ(fs::symlink_status(file).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(file), size);
    }
  }
}

TEST_F(ChildFilesAttack, SessionFileReadsBackEveryRelayUrlItWrote) {
  // What must stay intact: the relay URL and the kind, whatever the URL holds.
  const std::string relays[] = {
      "ws://relay.example/\"",
      "ws://relay.example/\"kind\": \"claude\"",
      "ws://h/\\\"",
      "ws://h/\\",
      "ws://h/\"relay\":\"ws://evil\"",
      "ws://h/\u0041/\n",
      "ws://h/{\"room\": \"x\"}",
  };
  for (const auto& relay : relays) {
    SCOPED_TRACE(relay);
    StoredPairingSession s;
    s.created_at_unix = 1'700'000'000;
    s.relay = relay;
    s.room = "AAECAwQFBgcICQoL";
    s.kind = "codex";
    const fs::path file = root / "session.json";
    ASSERT_TRUE(pairing_store::save_session(file, s).ok());
    auto back = pairing_store::load_session(file);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->relay, relay);
    EXPECT_EQ((*back)->kind, "codex");
    EXPECT_EQ((*back)->room, "AAECAwQFBgcICQoL");
  }
}

TEST_F(ChildFilesAttack, SessionFileNotWrittenByTheUserIsRefused) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& file);
  };
  // What must stay intact: the child takes no relay or room from a session
  // file another user planted, and reads no more than a session needs.
  const Case cases[] = {
      {"file of another user", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }},
      {"file past the size cap",
       [](const fs::path& f) {
         std::ofstream out(f, std::ios::app);
         out << std::string((std::size_t{16} << 20) + 1, ' ');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string_view(c.what) == "file of another user" && ::geteuid() != 0) continue;  // needs chown
    StoredPairingSession s;
    s.created_at_unix = 1'700'000'000;
    s.relay = "ws://relay.example/";
    s.room = "AAECAwQFBgcICQoL";
    s.kind = "codex";
    const fs::path file = root / "session.json";
    fs::remove(file);
    ASSERT_TRUE(pairing_store::save_session(file, s).ok());
    c.make(file);
    EXPECT_FALSE(pairing_store::load_session(file).ok());
  }
}

TEST_F(ChildFilesAttack, FoldersAreOwnerOnlyAndFilesNeverWritableByOthersWhateverTheUmask) {
  // What must stay intact: no other local user can replace what is kept.
  const UmaskGuard open_umask(0);
  Config config;
  config.default_tool = "claude";
  const fs::path config_file = root / "home/.config/nimbolux/config.json";
  ASSERT_TRUE(config.save(config_file).ok());
  const fs::path recent_file = root / "other/state/recent.json";
  ASSERT_TRUE(update_recent_file(recent_file, [](RecentStore&) { return true; }).ok());
  for (const fs::path& dir : {root / "home", root / "home/.config", root / "home/.config/nimbolux", root / "other",
                              root / "other/state"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode_of(config_file), 0600u);
  EXPECT_EQ(mode_of(recent_file), 0600u);
  // A file another program left writable by all keeps its reading rights only.
  ASSERT_EQ(::chmod(config_file.c_str(), 0666), 0);
  ASSERT_TRUE(config.save(config_file).ok());
  EXPECT_EQ(mode_of(config_file), 0644u);
}

TEST_F(ChildFilesAttack, KeptFilesThatAreNotPlainFilesOfTheUserAreRefusedWithoutBlocking) {
  // What must stay intact: the child neither hangs, nor aborts, nor takes a
  // command from a file it did not write.
  const fs::path outside = root / "outside.json";
  write_all(outside, kForeignConfig);
  struct Case {
    const char* what;
    void (*make)(const fs::path& file, const fs::path& outside);
  };
  const Case cases[] = {
      {"link to another file", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o, f); }},
      {"link to an endless device", [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); }},
      {"pipe", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
      {"file past the size cap",
       [](const fs::path& f, const fs::path&) {
         write_all(f, "{}");
         fs::resize_file(f, (std::uintmax_t{16} << 20) + 1);
       }},
      {"file of another user",
       [](const fs::path& f, const fs::path& o) {
         fs::copy_file(o, f);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string_view(c.what) == "file of another user" && ::geteuid() != 0) continue;  // needs chown
    const fs::path config_file = root / "config.json";
    const fs::path recent_file = root / "recent.json";
    fs::remove_all(config_file);
    fs::remove_all(recent_file);
    c.make(config_file, outside);
    c.make(recent_file, outside);
    EXPECT_FALSE(Config::load(config_file).ok());
    EXPECT_FALSE(RecentStore::load(recent_file).ok());
    // Changing the recent list neither hangs under its lock nor replaces it.
    const auto type = fs::symlink_status(recent_file).type();
    EXPECT_FALSE(update_recent_file(recent_file, [](RecentStore&) { return true; }).ok());
    EXPECT_EQ(fs::symlink_status(recent_file).type(), type);
    EXPECT_EQ(read_all(outside), kForeignConfig);
  }
}

TEST_F(ChildFilesAttack, LogIsOnlyWrittenToAPlainFileInAFolderOfTheUser) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& project, const fs::path& outside);
  };
  const Case cases[] = {
      // What must stay intact: the outside file the link names.
      {"log is a link",
       [](const fs::path& p, const fs::path& o) {
         fs::create_directory(p / ".nimbolux");
         fs::create_symlink(o, p / ".nimbolux/cli.log");
       }},
      // What must stay intact: the child does not hang on it.
      {"log is a pipe",
       [](const fs::path& p, const fs::path&) {
         fs::create_directory(p / ".nimbolux");
         ASSERT_EQ(::mkfifo((p / ".nimbolux/cli.log").c_str(), 0600), 0);
       }},
      {"folder is a link", [](const fs::path& p, const fs::path& o) { fs::create_directory_symlink(o.parent_path(), p / ".nimbolux"); }},
      // What must stay intact: nothing is written where another user chose.
      {"folder of another user",
       [](const fs::path& p, const fs::path&) {
         fs::create_directory(p / ".nimbolux");
         ASSERT_EQ(::chmod((p / ".nimbolux").c_str(), 0777), 0);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown((p / ".nimbolux").c_str(), 65534, 65534), 0);
         }
       }},
  };
  const fs::path project = root / "project";
  const fs::path outside = root / "elsewhere/outside.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string_view(c.what) == "folder of another user" && ::geteuid() != 0) continue;  // needs chown
    fs::remove_all(project);
    fs::remove_all(outside.parent_path());
    fs::create_directories(project);
    fs::create_directories(outside.parent_path());
    write_all(outside, "user data\n");
    c.make(project, outside);
    auto log = LogFile::open(project);
    if (log) log->write_line("INFO", "hello");
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(read_all(outside), "user data\n");
    EXPECT_FALSE(fs::exists(outside.parent_path() / "cli.log"));
  }
}

TEST_F(ChildFilesAttack, ALineCutShortByAFullDiskIsNotContinuedByTheNext) {
  // What must stay intact: every line in the log is whole. The file size
  // limit stands in for a full disk: a write across it stops part way.
  auto log = LogFile::open(root);
  ASSERT_NE(log, nullptr);
  log->write_line("INFO", "first");
  const fs::path file = root / ".nimbolux/cli.log";
  const auto size = fs::file_size(file);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = size + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  log->write_line("INFO", std::string(200, 'x'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
  log->write_line("INFO", "third");
  const std::string text = read_all(file);
  EXPECT_EQ(text.find("xxx"), std::string::npos) << text;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << text;
    const std::string line = text.substr(at, end - at);
    EXPECT_EQ(line.front(), '[') << line;
    EXPECT_EQ(line.find('[', 1), std::string::npos) << "two lines glued: " << line;
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, 2u);
}

TEST_F(ChildFilesAttack, ManyRecordsOfOneProjectKeepUniqueIdsInOrder) {
  // Twelve thousand records with one id once took 15 s to load; each now
  // costs one step. What must stay intact: the ids are those a walk from 2
  // would give, skipping one the file already holds.
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", fnv1_32("/p/app"));
  const std::string hashed = std::string("claude-app-") + hash;
  std::vector<RecentRecord> records;
  const auto kind = *SessionKind::make("claude");
  records.push_back(RecentRecord{hashed + "-3", kind, "claude", {}, "/p/app", "ws://r", 100000, 1});
  for (std::uint64_t i = 0; i < 12000; ++i)
    records.push_back(RecentRecord{"claude-app", kind, "claude", {}, "/p/app", "ws://r", 50000 - i, 1});
  const RecentStore store(std::move(records));
  ASSERT_EQ(store.records().size(), 12001u);
  std::set<std::string> ids;
  for (const auto& r : store.records()) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 12001u);
  EXPECT_TRUE(ids.count("claude-app"));
  EXPECT_TRUE(ids.count(hashed));
  EXPECT_TRUE(ids.count(hashed + "-2"));
  EXPECT_TRUE(ids.count(hashed + "-3"));
  // 11,998 numbered ids from 2, with 3 already held: 2 and 4 to 12000.
  EXPECT_TRUE(ids.count(hashed + "-12000"));
  EXPECT_FALSE(ids.count(hashed + "-12001"));
}

}  // namespace
}  // namespace nimbolux::cli
