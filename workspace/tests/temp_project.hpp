// A canonical temporary directory, removed with everything in it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace nimbolux::workspace::testing {

class TempDir {
 public:
  TempDir() {
    // Tells directories of one process apart, while the pid separates processes running at once:
    // the first two of process 4711 end in 4711-0 and 4711-1.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("nimbolux-ws-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Pids are reused, so a directory left by an earlier process may have this name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    // Must come after the creation, since canonical fails on a missing path.
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    // Errors are collected here and ignored, because a destructor must not throw.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Creates missing parent directories and replaces an existing file.
  std::filesystem::path write(const std::string& rel, const std::string& content = "") const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path mkdir(const std::string& rel) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbolux::workspace::testing
