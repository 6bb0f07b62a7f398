// The file browser on large trees: a name search over 100,000 files beside
// `rg --files` piped into a substring filter on the same tree, and one page
// of a 10,000-entry directory.
//
// The search walks at most 20,000 entries by design; ripgrep lists all of
// them. speed_vs_rg is ripgrep's time divided by the search's (>= 0.8 is the
// goal); rg_seconds is one ripgrep pipeline run, the median of five.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "nimbolux/workspace/file_service.hpp"

namespace {

namespace fs = std::filesystem;
using nimbolux::workspace::FileService;
using nimbolux::workspace::ProjectRoot;

void touch(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// 100 modules x 10 parts x 100 files, and one directory of 10,000 entries.
struct Tree {
  fs::path root;
  Tree() {
    root = fs::temp_directory_path() / ("nimbolux-bench-files-" + std::to_string(::getpid()));
    fs::remove_all(root);
    char name[64];
    for (int m = 0; m < 100; ++m) {
      for (int p = 0; p < 10; ++p) {
        std::snprintf(name, sizeof name, "module_%03d/Part_%02d", m, p);
        const fs::path dir = root / "tree" / name;
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) {
          std::snprintf(name, sizeof name, "file_%05d.txt", (m * 10 + p) * 100 + f);
          touch(dir / name);
        }
      }
    }
    const fs::path flat = root / "flat";
    fs::create_directories(flat / "big");
    for (int i = 0; i < 10000; ++i) {
      std::snprintf(name, sizeof name, "Entry_%05d.dat", i);
      touch(flat / "big" / name);
    }
    root = fs::canonical(root);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

constexpr const char* kNeedle = "part_07/file_0";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run of `rg --files` over the tree, filtered the way the search matches
// (case-insensitive substring of the relative path); negative when rg fails.
double ripgrep_seconds(const fs::path& dir) {
  const std::string cmd = "cd '" + dir.string() + "' && rg --files --no-ignore --hidden | grep -iF '" + kNeedle +
                          "' >/dev/null";
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = seconds_since(start);
  // grep answers 1 when nothing matched; that is still a run.
  return (rc == 0 || (WIFEXITED(rc) && WEXITSTATUS(rc) == 1)) ? s : -1;
}

double median_ripgrep_seconds(const fs::path& dir) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(ripgrep_seconds(dir));
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

void BM_SearchFiles100k(benchmark::State& state) {
  const fs::path dir = tree().root / "tree";
  const FileService files(ProjectRoot(dir), "bench");
  std::size_t hits = 0;
  bool capped = false;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto page = files.search(kNeedle, 100);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    hits = page->entries.size();
    capped = page->capped;
    benchmark::DoNotOptimize(page);
  }
  const double ours = seconds_since(start) / static_cast<double>(state.iterations());
  const double rg = median_ripgrep_seconds(dir);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["capped"] = capped ? 1 : 0;
  if (rg > 0) {
    state.counters["rg_seconds"] = rg;
    state.counters["speed_vs_rg"] = rg / ours;
  }
}
BENCHMARK(BM_SearchFiles100k)->Unit(benchmark::kMillisecond);

void BM_RipgrepFilesFilter100k(benchmark::State& state) {
  const fs::path dir = tree().root / "tree";
  for (auto _ : state) {
    if (ripgrep_seconds(dir) < 0) {
      state.SkipWithError("rg --files | grep failed");
      return;
    }
  }
}
BENCHMARK(BM_RipgrepFilesFilter100k)->Unit(benchmark::kMillisecond);

void BM_ListDirectory10k(benchmark::State& state) {
  const FileService files(ProjectRoot(tree().root / "flat"), "bench");
  for (auto _ : state) {
    auto page = files.list("big", 0, 100);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["entries"] = 10000;
}
BENCHMARK(BM_ListDirectory10k)->Unit(benchmark::kMillisecond);

}  // namespace
