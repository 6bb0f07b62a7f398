// Repositories built with the git command line in a temporary directory, for
// the tests of GitService. The user's own git configuration is never read:
// HOME points into the temporary directory, the global and system files are
// switched off and a fixed identity comes from the environment. Everything
// the fixture changes in the environment is restored when it goes away.
//
//   GitRepo repo;                       // git init -b main in <tmp>/repo
//   repo.write("a.txt", "one\n");
//   std::string oid = repo.commit_all("first");
//   GitService git = repo.service();    // project root = repository top
//
//   GitRepo nested("sub");              // project root = <tmp>/repo/sub
//   repo.record_commands();             // log every git the service runs
//   ... ; repo.commands()               // {{"status", ...}, ...} in order
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "env_guard.hpp"
#include "nimbolux/workspace/git.hpp"
#include "temp_project.hpp"

namespace nimbolux::workspace::testing {

inline std::filesystem::path find_real_git() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/git";
}

class GitRepo {
 public:
  // project_subdir: the project root inside the repository ("" = its top).
  explicit GitRepo(const std::string& project_subdir = "", bool init = true)
      : real_git_(find_real_git()) {
    home_ = tmp_.mkdir("home");
    bin_ = tmp_.mkdir("bin");
    top_ = tmp_.mkdir("repo");
    project_ = project_subdir.empty() ? top_ : tmp_.mkdir("repo/" + project_subdir);
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CEILING_DIRECTORIES", tmp_.path().string());
    env_.set("GIT_AUTHOR_NAME", "Ada Tester");
    env_.set("GIT_AUTHOR_EMAIL", "ada@example.com");
    env_.set("GIT_COMMITTER_NAME", "Ada Tester");
    env_.set("GIT_COMMITTER_EMAIL", "ada@example.com");
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                             "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_PREFIX"}) {
      env_.set(name, std::nullopt);
    }
    if (init) git({"init", "-q", "-b", "main"});
  }
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  const std::filesystem::path& tmp() const { return tmp_.path(); }
  const std::filesystem::path& top() const { return top_; }
  const std::filesystem::path& project() const { return project_; }
  const std::filesystem::path& real_git() const { return real_git_; }
  EnvGuard& env() { return env_; }

  // The service over the project root.
  GitService service(GitTimeouts timeouts = {}) const {
    return GitService(ProjectRoot(project_), "0123456789abcdef0123456789abcdef", timeouts);
  }

  // Runs git (not the service) in dir, top by default.
  GitOutput run(std::vector<std::string> args, std::optional<std::filesystem::path> dir = std::nullopt,
                std::optional<std::string> input = std::nullopt) const {
    GitCommand c;
    c.args = std::move(args);
    c.cwd = dir ? *dir : top_;
    c.input = std::move(input);
    auto out = run_git(c);
    if (!out) {
      ADD_FAILURE() << "git could not run: " << out.error().message;
      return {};
    }
    return std::move(out).value();
  }
  // Runs git in the repository top and expects success; gives stdout.
  std::string git(std::vector<std::string> args, std::optional<std::filesystem::path> dir = std::nullopt) const {
    std::string line;
    for (const auto& a : args) line += " " + a;
    auto out = run(std::move(args), std::move(dir));
    if (!out.success()) ADD_FAILURE() << "git" << line << " failed: " << out.err;
    return out.out;
  }

  // A file relative to the repository top.
  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    auto p = top_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(top_ / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Stages everything and commits; gives the new HEAD.
  std::string commit_all(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message});
    return head();
  }
  std::string head() const { return trim(git({"rev-parse", "HEAD"})); }

  // A bare repository in the temporary directory named name.git, added as a
  // remote of this one under the same name.
  std::filesystem::path add_bare_remote(const std::string& name = "origin") const {
    auto bare = tmp_.path() / (name + ".git");
    git({"init", "-q", "--bare", "-b", "main", bare.string()}, tmp_.path());
    git({"remote", "add", name, bare.string()});
    return bare;
  }

  // From now on every git started through PATH (the service's included) is
  // logged; commands() gives their argument lists in order.
  void record_commands() {
    log_ = tmp_.path() / "git-commands.log";
    const auto wrapper = bin_ / "git";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" << log_.string() << "'\n"
                           << "printf '\\036' >> '" << log_.string() << "'\n"
                           << "exec '" << real_git_.string() << "' \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    clear_commands();
  }
  // From now on git answers the subcommand `sub` with printf_format (a
  // printf(1) format, so "\\0" is a NUL byte) and success, without running.
  void answer_with(const std::string& sub, const std::string& printf_format) {
    const auto bin = tmp_.path() / ("fake-" + sub);
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "git") << "#!/bin/sh\n"
                               << "if [ \"$1\" = '" << sub << "' ]; then printf '" << printf_format
                               << "'; exit 0; fi\n"
                               << "exec '" << real_git_.string() << "' \"$@\"\n";
    ::chmod((bin / "git").c_str(), 0755);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  void clear_commands() const { std::ofstream(log_, std::ios::trunc); }
  std::vector<std::vector<std::string>> commands() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string all = s.str();
    std::vector<std::vector<std::string>> out;
    std::size_t start = 0;
    while (start < all.size()) {
      auto end = all.find('\x1e', start);
      if (end == std::string::npos) end = all.size();
      std::vector<std::string> args;
      std::size_t a = start;
      while (a < end) {
        auto sep = all.find('\x1f', a);
        if (sep == std::string::npos || sep > end) sep = end;
        args.push_back(all.substr(a, sep - a));
        a = sep + 1;
      }
      out.push_back(std::move(args));
      start = end + 1;
    }
    return out;
  }

  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  TempDir tmp_;
  EnvGuard env_;
  std::filesystem::path real_git_;
  std::filesystem::path home_;
  std::filesystem::path bin_;
  std::filesystem::path top_;
  std::filesystem::path project_;
  std::filesystem::path log_;
};

}  // namespace nimbolux::workspace::testing
