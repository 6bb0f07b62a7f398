// The stages every read of the tool's output passes in the PTY reader, on recorded output of
// real programs (bench/data/*.vt), in reads of 8192 bytes as the reader makes them: the codex
// welcome normaliser, the mouse-mode tracker, the local output filter, and the three in a row as
// the reader runs them (ToolOutputStages with every switch on, its lock and byte buffers included).
// MB/s is terminal output per second of the stage (each trace played back to back to 512 KiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nimbolux/relay/tool/codex_normaliser.hpp"
#include "nimbolux/relay/tool/mouse_wheel.hpp"
#include "nimbolux/relay/local/output_filter.hpp"
#include "nimbolux/relay/tool/tool_output_stages.hpp"

namespace {

using namespace nimbolux::relay;

constexpr std::size_t kStageStreamBytes = 512 * 1024;
constexpr std::size_t kStageReadBytes = 8192;

struct StageTrace {
  std::string name;
  std::string stream;  // the recording played back to back up to kStageStreamBytes
};

std::vector<StageTrace> load_stage_traces() {
  std::vector<StageTrace> out;
  const std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "data";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".vt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.empty()) continue;
    StageTrace t{entry.path().stem().string(), {}};
    while (t.stream.size() < kStageStreamBytes) t.stream += bytes;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const StageTrace& a, const StageTrace& b) { return a.name < b.name; });
  return out;
}

enum class Stage { normaliser, mouse_modes, output_filter, all };
constexpr const char* kStageNames[] = {"normaliser", "mouse_modes", "output_filter", "all"};

LocalOutputFilter bench_output_filter() {
  LocalOutputFilter f;
  f.answer_queries = true;
  f.pty_cols = 80;
  f.pty_rows = 24;
  f.host_rows = 40;
  palette::ChildColorQueryPalette p;
  for (std::uint16_t i = 0; i < 16; ++i) p.colors.push_back(palette::PaletteColor::indexed(i));
  f.palette = p;
  return f;
}

void bm_stage(benchmark::State& state, const StageTrace* trace, Stage stage) {
  const std::string_view stream = trace->stream;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    CodexWelcomeNormalizer normaliser(true);
    MouseReportModes modes;
    LocalOutputFilter filter = bench_output_filter();
    auto shared_modes = std::make_shared<MouseModesSlot>();
    ToolOutputStages stages(ToolStageSwitches{.normalise_welcome = true, .answer_queries = true, .track_mouse = true},
                            filter.palette, shared_modes, {}, [](std::string_view, std::string_view) {});
    const StageSizes sizes{.pty_cols = 80, .pty_rows = 24, .host_rows = 40};
    for (std::size_t pos = 0; pos < stream.size(); pos += kStageReadBytes) {
      const std::string_view read = stream.substr(pos, kStageReadBytes);
      switch (stage) {
        case Stage::normaliser: out_bytes += normaliser.filter(read, 80).size(); break;
        case Stage::mouse_modes: modes.observe_output(read); break;
        case Stage::output_filter: out_bytes += filter.filter(read).local.size(); break;
        case Stage::all: {
          const OutputSplit parts = stages.filter(
              std::span(reinterpret_cast<const std::uint8_t*>(read.data()), read.size()), sizes);
          out_bytes += parts.local.size() + parts.remote.size();
          break;
        }
      }
    }
    benchmark::DoNotOptimize(out_bytes);
    benchmark::DoNotOptimize(modes.encoding());
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(stream.size()) * static_cast<double>(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

const int kStagesRegistered = [] {
  static const std::vector<StageTrace> traces = load_stage_traces();
  for (Stage stage : {Stage::normaliser, Stage::mouse_modes, Stage::output_filter, Stage::all})
    for (const StageTrace& t : traces)
      benchmark::RegisterBenchmark(
          (std::string("relay_output_stages/") + kStageNames[static_cast<int>(stage)] + "/" + t.name).c_str(),
          bm_stage, &t, stage)
          ->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
