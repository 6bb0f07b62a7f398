// Files the relay child keeps inside a project that is not ours. Each case
// states what must stay intact.
#include <sys/stat.h>
#include <unistd.h>

#include "nimbolux/cli/pairing_store.hpp"
#include "pairing_test_util.hpp"

namespace nimbolux::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

class ChildFilesAttack : public testing::TempProject {};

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(project);
    fs::create_directories(project);
    write_all(outside, "user data\n");
    fs::remove(outside.string() + ".new");
    c.make(file, outside);
    const auto before = fs::symlink_status(file).type();
    EXPECT_TRUE(pairing_store::ensure_gitignore(project).ok());
    EXPECT_EQ(read_all(outside), "user data\n");
    EXPECT_FALSE(fs::exists(outside.string() + ".new"));
    EXPECT_EQ(fs::symlink_status(file).type(), before);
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

}  // namespace
}  // namespace nimbolux::cli
