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

}  // namespace
}  // namespace nimbolux::workspace
