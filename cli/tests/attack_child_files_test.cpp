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

}  // namespace
}  // namespace nimbolux::cli
