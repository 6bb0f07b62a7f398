// One log line through the per-project log (format, escape, folder lock,
// rotation check, append) beside a bare O_APPEND write of the same bytes:
// the cost of keeping several relay children on one file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "nimbolux/cli/logging.hpp"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("nimbolux-bench-log-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

const std::string kMessage = "workspace_request op=list_directory elapsed_ms=3 response_bytes=18234 error_code=none";

void BM_RawAppend(benchmark::State& state) {
  Folder folder;
  int fd = ::open((folder.path / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::string line = "[2024-05-06 07:08:09] INFO nimbolux: " + kMessage + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_RawAppend);

void BM_LogWriteLine(benchmark::State& state) {
  Folder folder;
  ::setenv("NIMBOLUX_LOG_MAX_BYTES", "1099511627776", 1);  // no rotation inside the loop
  auto log = nimbolux::cli::logging::LogFile::open(folder.path);
  if (!log) state.SkipWithError("log did not open");
  for (auto _ : state) log->write_line("INFO", kMessage);
  ::unsetenv("NIMBOLUX_LOG_MAX_BYTES");
}
BENCHMARK(BM_LogWriteLine);

}  // namespace
