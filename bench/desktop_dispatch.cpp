// Front-end command round trips through the dispatcher: a main-thread command
// answered before dispatch returns, and a task answered from a runtime thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "nimbolux/desktop/dispatcher.hpp"

namespace {

using namespace nimbolux::desktop;

void BM_DesktopFindCommand(benchmark::State& state) {
  const std::string_view names[] = {"open_url", "git_unstage_paths", "check_relay_compatibility", "render_qr ",
                                    "unknown_command"};
  for (auto _ : state)
    for (auto n : names) benchmark::DoNotOptimize(find_command(n));
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_DesktopFindCommand);

void BM_DesktopInvokeMainThread(benchmark::State& state) {
  CommandServices services;
  for (auto _ : state) {
    CommandAnswer answer;
    dispatch_command(services, "default_project", CommandPayload::from_json_text("{}"),
                     [&](CommandAnswer a) { answer = std::move(a); });
    benchmark::DoNotOptimize(answer.value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DesktopInvokeMainThread);

// A task that refuses at once ("blocked url"): what remains is the hop to the
// blocking pool and back to a task thread.
void BM_DesktopInvokeTask(benchmark::State& state) {
  Runtime runtime;
  CommandServices services;
  services.runtime = &runtime;
  std::mutex m;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    dispatch_command(services, "open_url", CommandPayload::from_json_text(R"({"url":"http://x"})"),
                     [&](CommandAnswer) {
                       std::lock_guard lock(m);
                       done = true;
                       cv.notify_one();
                     });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DesktopInvokeTask)->UseRealTime();

}  // namespace
