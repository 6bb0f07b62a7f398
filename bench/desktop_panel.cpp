// The desktop side panel: what the git runner adds to one git call beside a
// bare posix_spawn of `git --version` read to its end, the status view of a
// repository with 10,000 untracked files, and the preview of a 20 MiB PNG
// (read whole and turned into a data URL).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "nimbolux/desktop/git.hpp"
#include "nimbolux/desktop/panel.hpp"

// Times desktop panel operations on real processes and files. The two git version benchmarks run
// the same command, once by a hand-written spawn and once through the runner, so their difference
// is the runner's overhead. The status and preview benchmarks build their input in a scratch
// directory before the timed loop, check each result so that a failed or wrong answer is not
// reported as a fast one, and remove the directory afterwards.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace git = nimbolux::desktop::git;
namespace panel = nimbolux::desktop::panel;

// Name and process id keep concurrent runs apart. Leftovers under the same path are deleted first,
// since stray files would change the counts; the caller removes the directory when done.
fs::path scratch(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("nimbolux-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_BareSpawnGitVersion(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    // Close-on-exec keeps both original descriptors out of git. The copy that the dup2 action
    // makes on standard output lacks the flag and survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char arg0[] = "git";
    char arg1[] = "--version";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[256];
    // Reads until end of file, which arrives only once no write end is open; that is why the
    // parent closes its own copy first. Otherwise this loop would hang.
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    ::close(fds[0]);
    // Waiting reaps the child, so zombies don't pile up across iterations, and includes git's exit
    // in the measured time.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnGitVersion)->Unit(benchmark::kMicrosecond);

void BM_RunnerGitVersion(benchmark::State& state) {
  const auto dir = fs::temp_directory_path();
  for (auto _ : state) {
    auto out = git::runner::git_output_with_timeout(dir, {"--version"}, git::DEFAULT_GIT_TIMEOUT);
    if (!out || !out->success()) state.SkipWithError("git --version failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunnerGitVersion)->Unit(benchmark::kMicrosecond);

void BM_StatusView10kUntracked(benchmark::State& state) {
  const auto repo = scratch("status");
  std::system(("git init -q '" + repo.string() + "'").c_str());
  char name[32];
  for (int i = 0; i < 10000; ++i) {
    // 500 files per directory: i = 9999 gives "d19/file_09999.txt", so the files fill 20
    // directories, d00 to d19.
    std::snprintf(name, sizeof name, "d%02d/file_%05d.txt", i / 500, i);
    fs::create_directories((repo / name).parent_path());
    std::ofstream(repo / name) << i;
  }
  for (auto _ : state) {
    auto view = panel::git_workspace_status_impl(repo.string());
    // Requires one entry per file; a view that folded untracked directories together would list 20
    // and fail here.
    if (!view || view->changes.size() != 10000) state.SkipWithError("status view failed");
    benchmark::DoNotOptimize(view);
  }
  fs::remove_all(repo);
}
BENCHMARK(BM_StatusView10kUntracked)->Unit(benchmark::kMillisecond);

void BM_ReadWorkspaceFilePng20MiB(benchmark::State& state) {
  const auto dir = scratch("png");
  // The signature and header of a PNG; the preview takes the bytes as they are.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x10\0\0\0\x10\0\x08\x02\0\0\0", 29);
  // A fixed seed yields the same file contents on each run.
  std::mt19937 rng(7);
  // The filler stops exactly 4096 bytes below the image limit, keeping the file large but under
  // it.
  bytes.reserve(panel::kImageLimit);
  while (bytes.size() < panel::kImageLimit - 4096) bytes.push_back(static_cast<char>(rng()));
  // The temporary stream closes at the end of this statement, so the data is flushed before the
  // first read.
  std::ofstream(dir / "big.png", std::ios::binary) << bytes;
  for (auto _ : state) {
    auto file = panel::read_workspace_file_impl(dir.string(), "big.png", 0);
    if (!file || file->kind != "image") state.SkipWithError("not an image preview");
    benchmark::DoNotOptimize(file);
  }
  // Counts bytes of the file, not of the longer data URL made from them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadWorkspaceFilePng20MiB)->Unit(benchmark::kMillisecond);

}  // namespace
