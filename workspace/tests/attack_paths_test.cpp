// A project folder swapped for a link to outside while the phone works on a
// path through it. A helper thread swaps without pause; each case states
// what must stay intact. Before the descriptor-based opens about half of
// the reads returned the outside file and discard deleted outside files;
// the attempts below run well past the point where that showed every time.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "git_fixture.hpp"
#include "nimbolux/workspace/file_service.hpp"
#include "nimbolux/workspace/git_files.hpp"

namespace nimbolux::workspace {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::TempDir;

constexpr auto kRaceTime = std::chrono::milliseconds(1500);

// Swaps `dir` between a real folder and a link to `outside` until stopped.
class Swapper {
 public:
  Swapper(fs::path dir, fs::path outside) : dir_(std::move(dir)), outside_(std::move(outside)) {
    link_ = dir_.string() + ".link";
    fs::create_directory_symlink(outside_, link_);
    thread_ = std::thread([this] {
      while (!stop_) {
        // The folder and the link trade names, then trade back.
        ::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
        ::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
      }
    });
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  fs::path dir_, outside_, link_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(AttackPaths, ReadsThroughASwappedFolderNeverReturnOutsideFiles) {
  TempDir outside;
  outside.write("f.txt", "OUTSIDE\n");
  TempDir project;
  project.write("d/f.txt", "inside\n");
  const FileService files(ProjectRoot(project.path()), "p");
  int inside = 0, leaked = 0;
  {
    Swapper swap(project.path() / "d", outside.path());
    const auto until = std::chrono::steady_clock::now() + kRaceTime;
    while (std::chrono::steady_clock::now() < until) {
      auto r = files.read_with_limits("d/f.txt", 65536, protocol::ImageVariant::original, kWorkspacePreviewLimits);
      if (!r.ok()) continue;
      const auto* text = std::get_if<protocol::TextPreview>(&*r);
      if (text == nullptr) continue;
      if (text->content == "OUTSIDE\n") ++leaked;
      if (text->content == "inside\n") ++inside;
    }
  }
  // What must stay intact: the outside file is never shown.
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(inside, 0);  // the race ran with the folder in place part of the time
}

TEST(AttackPaths, ListingsThroughASwappedFolderNeverShowOutsideEntries) {
  TempDir outside;
  outside.write("secret.txt", "s");
  TempDir project;
  project.write("d/mine.txt", "m");
  const FileService files(ProjectRoot(project.path()), "p");
  int leaked = 0;
  {
    Swapper swap(project.path() / "d", outside.path());
    const auto until = std::chrono::steady_clock::now() + kRaceTime;
    while (std::chrono::steady_clock::now() < until) {
      auto page = files.list("d", 0, 100);
      if (!page.ok()) continue;
      for (const auto& e : page->entries) leaked += e.name == "secret.txt";
    }
  }
  EXPECT_EQ(leaked, 0);
}

TEST(AttackPaths, SearchesThroughASwappedFolderNeverFindOutsideEntries) {
  TempDir outside;
  outside.write("secret.txt", "s");
  TempDir project;
  project.write("d/secret-inside.txt", "m");
  const FileService files(ProjectRoot(project.path()), "p");
  int leaked = 0, found = 0;
  {
    Swapper swap(project.path() / "d", outside.path());
    const auto until = std::chrono::steady_clock::now() + kRaceTime;
    while (std::chrono::steady_clock::now() < until) {
      auto page = files.search("secret", 100);
      if (!page.ok()) continue;
      // What must stay intact: no name from outside the project is shown.
      for (const auto& e : page->entries) {
        leaked += e.name == "secret.txt";
        found += e.name == "secret-inside.txt";
      }
    }
  }
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(found, 0);
}

TEST(AttackPaths, DiscardThroughASwappedFolderNeverDeletesOutside) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  TempDir outside;
  const auto git = repo.service();
  int removed = 0;
  {
    Swapper swap(repo.top() / "d", outside.path());
    fs::create_directories(repo.top() / "d");
    const auto until = std::chrono::steady_clock::now() + kRaceTime;
    // On a loaded machine every try may meet the link; it goes on (a while)
    // until one discard went through.
    const auto latest = until + 4 * kRaceTime;
    for (auto now = std::chrono::steady_clock::now(); now < until || (removed == 0 && now < latest);
         now = std::chrono::steady_clock::now()) {
      // Both sides hold v.txt again before each try.
      std::ofstream(outside.path() / "v.txt") << "outside";
      std::error_code ec;
      if (fs::is_directory(repo.top() / "d.link", ec) && !fs::is_symlink(repo.top() / "d.link", ec)) {
        std::ofstream(repo.top() / "d.link/v.txt") << "inside";
      } else if (!fs::is_symlink(repo.top() / "d", ec)) {
        std::ofstream(repo.top() / "d/v.txt") << "inside";
      }
      if (git.discard(std::vector<std::string>{"d/v.txt"}).ok()) ++removed;
      // What must stay intact: the file outside the project.
      ASSERT_TRUE(fs::exists(outside.path() / "v.txt")) << "after " << removed << " discards";
    }
  }
  EXPECT_GT(removed, 0);
}

// The project root itself renamed away and a link to outside put in its
// place after the service opened it: removals keep to the folder the root
// handle names. Before they walked from the root's path, and each of these
// deleted the outside entry.
TEST(AttackPaths, DiscardAfterTheRootItselfIsSwappedStaysInTheOpenedRoot) {
  const std::string cases[] = {"v.txt", "d", "d/v.txt"};
  for (const auto& path : cases) {
    TempDir base;
    base.write("proj/v.txt", "inside");
    base.write("proj/d/v.txt", "inside");
    base.write("outside/v.txt", "outside");
    base.write("outside/d/v.txt", "outside");
    const ProjectRoot root(base.path() / "proj");
    ASSERT_GE(root.fd(), 0);
    fs::rename(base.path() / "proj", base.path() / "proj.moved");
    fs::create_directory_symlink(base.path() / "outside", base.path() / "proj");

    EXPECT_TRUE(check_untracked_path(root, path).ok()) << path;
    EXPECT_TRUE(remove_untracked_path(root, path).ok()) << path;
    // What must stay intact: everything outside; the entry went where the
    // service opened the project.
    EXPECT_TRUE(fs::exists(base.path() / "outside" / path)) << path;
    EXPECT_TRUE(fs::exists(base.path() / "outside/d/v.txt")) << path;
    EXPECT_FALSE(fs::exists(base.path() / "proj.moved" / path)) << path;
  }
}

}  // namespace
}  // namespace nimbolux::workspace
