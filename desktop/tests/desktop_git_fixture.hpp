// Helpers for the desktop git tests over the workspace tests' GitRepo fixture
// (temporary HOME, no system or global git configuration).
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "git_fixture.hpp"
#include "nimbolux/desktop/git.hpp"

namespace nimbolux::desktop::testing {

using workspace::testing::GitRepo;

// The error text of a result, "" on success.
template <class R>
std::string error_text(const R& r) {
  return r.ok() ? std::string() : r.error().message;
}

// A fake `git` first on PATH for the repository's lifetime: a shell script
// with the given body.
inline void fake_git(GitRepo& repo, const std::string& name, const std::string& body) {
  const auto dir = repo.tmp() / ("fake-" + name);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "git") << "#!/bin/sh\n" << body;
  ::chmod((dir / "git").c_str(), 0755);
  const char* path = std::getenv("PATH");
  repo.env().set("PATH", dir.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

}  // namespace nimbolux::desktop::testing
