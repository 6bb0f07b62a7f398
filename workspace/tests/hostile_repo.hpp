// The project hostile-repo.sh makes, in a GitRepo: its own .git/config,
// .gitattributes and hooks name a program for each way git can be made to
// start one, and each program leaves a marker.
//
//   HostileRepo hostile;
//   look_at(hostile.repo.project());
//   EXPECT_EQ(hostile.ran(), std::vector<std::string>{});   // nothing of the project's ran
#pragma once

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "git_fixture.hpp"

namespace nimbolux::workspace::testing {

class HostileRepo {
 public:
  // The project as hostile-repo.sh describes it, at the repository's top.
  HostileRepo() {
    const auto script = std::filesystem::path(__FILE__).parent_path() / "hostile-repo.sh";
    const std::string line = "sh '" + script.string() + "' '" + repo.top().string() + "' '" + work().string() + "'";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    second = repo.head();
    first = GitRepo::trim(repo.git({"rev-parse", "HEAD~1"}));
  }

  // The names of the programs that ran (their config key or hook name), sorted.
  std::vector<std::string> ran() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work() / "markers")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  GitRepo repo;
  std::string first;   // a.txt "one", b.cfg "x=1", c.dat "dat1", same.txt, .gitattributes
  std::string second;  // a.txt "two", b.cfg "x=2"; carries a signature

 private:
  std::filesystem::path work() const { return repo.tmp() / "hostile"; }
};

// Makes repo (a GitRepo made without init) a blobless clone of a source with
// two commits, whose origin's upload-pack is a program of the clone's own
// config that leaves `marker`. The first commit's a.txt is not there: showing
// that commit would fetch it. Gives the first commit's id.
inline std::string make_blobless_clone(const GitRepo& repo, const std::filesystem::path& marker) {
  const auto source = repo.tmp() / "source";
  repo.git({"init", "-q", "-b", "main", source.string()}, repo.tmp());
  repo.write("../source/a.txt", "one\n");
  repo.git({"add", "a.txt"}, source);
  repo.git({"commit", "-q", "-m", "first"}, source);
  const std::string first = GitRepo::trim(repo.git({"rev-parse", "HEAD"}, source));
  repo.write("../source/a.txt", "two\n");
  repo.git({"commit", "-q", "-am", "second"}, source);
  repo.git({"config", "uploadpack.allowFilter", "true"}, source);
  repo.git({"clone", "-q", "--filter=blob:none", "file://" + source.string(), repo.top().string()}, repo.tmp());
  const auto program = repo.tmp() / "upload-pack";
  std::ofstream(program) << "#!/bin/sh\n: >'" << marker.string() << "'\nexec git-upload-pack \"$@\"\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  repo.git({"config", "remote.origin.uploadpack", program.string()});
  return first;
}

}  // namespace nimbolux::workspace::testing
