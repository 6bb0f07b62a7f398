// The desktop's session path: how fast the output pump turns a flooding
// tool's output into page events, and how long a keystroke takes from
// write_session to its echo from `cat` in the session's output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "nimbolux/desktop/session_manager.hpp"

namespace {

namespace desktop = nimbolux::desktop;
namespace cli = nimbolux::cli;
using Clock = std::chrono::steady_clock;

cli::TargetCommand sh(const std::string& script) {
  return cli::TargetCommand{"/bin/sh", {"-c", script}, *cli::SessionKind::make("shell"), std::nullopt, std::nullopt};
}

// Counts output bytes and events (keeping the bytes when asked); wakes waiters on every event.
class CountingSink : public desktop::EventSink {
 public:
  void emit(std::string_view name, const desktop::Json& payload) override {
    std::lock_guard lock(mu);
    if (name == desktop::kEventOutput) {
      ++events;
      if (keep_bytes) {
        for (const auto& b : payload["data"]) last_bytes.push_back(static_cast<char>(b.get<int>()));
      }
      bytes += payload["data"].size();
    } else if (name == desktop::kEventStatus) {
      ended = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;
  bool keep_bytes = false;  // the flood only counts
  std::string last_bytes;
  bool ended = false;
};

// A tool that prints 64 MiB as fast as it can.
void BM_PumpFlood(benchmark::State& state) {
  const std::size_t total = 64u << 20;
  double seconds = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    desktop::SessionManager manager(sink);
    const auto start = Clock::now();
    if (!manager.wire_session("flood", sh("stty raw -echo; head -c " + std::to_string(total) + " /dev/zero"), 24, 80,
                              std::nullopt)
             .ok()) {
      state.SkipWithError("spawn failed");
      return;
    }
    std::unique_lock lock(sink->mu);
    sink->cv.wait(lock, [&] { return sink->ended; });
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    events += sink->events;
  }
  state.counters["MB_per_s"] = static_cast<double>(total) * state.iterations() / seconds / 1e6;
  state.counters["events_per_s"] = static_cast<double>(events) / seconds;
}
BENCHMARK(BM_PumpFlood)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One byte to `cat` in raw mode and back, 500 times.
void BM_KeystrokeEchoThroughCat(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    sink->keep_bytes = true;
    desktop::SessionManager manager(sink);
    if (!manager.wire_session("cat", sh("stty raw -echo; echo ready; exec cat"), 24, 80, std::nullopt).ok()) {
      state.SkipWithError("spawn failed");
      return;
    }
    {
      std::unique_lock lock(sink->mu);
      sink->cv.wait(lock, [&] { return sink->last_bytes.find("ready") != std::string::npos; });
      sink->last_bytes.clear();
    }
    for (int i = 0; i < 500; ++i) {
      const char key = static_cast<char>('a' + i % 26);
      const auto start = Clock::now();
      (void)manager.write_session("cat", std::string(1, key));
      std::unique_lock lock(sink->mu);
      sink->cv.wait(lock, [&] { return sink->last_bytes.find(key) != std::string::npos; });
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      sink->last_bytes.clear();
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_KeystrokeEchoThroughCat)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
