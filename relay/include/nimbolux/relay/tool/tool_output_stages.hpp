// The stages of the tool's output in the PTY reader, chosen by the session
// kind, in this order: the codex welcome normaliser, the mouse-mode tracker
// (opencode), the local output filter (queries answered for codex and
// opencode). The mouse modes the tracker follows are shared with the input
// task, which rewrites the phone's wheel reports into the tool's encoding.
//
//   auto modes = std::make_shared<MouseModesSlot>();
//   in.stages = std::make_unique<ToolOutputStages>(tool_profile(kind).output_stages, palette, modes);
//   input.hooks.rewrite_wheel = wheel_rewrite_hook(modes);          // opencode only
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nimbolux/relay/tool/codex_normaliser.hpp"
#include "nimbolux/relay/local/color_query_palette.hpp"
#include "nimbolux/relay/tool/mouse_wheel.hpp"
#include "nimbolux/relay/tool/tool_profile.hpp"
#include "nimbolux/relay/local/output_filter.hpp"
#include "nimbolux/relay/local/palette.hpp"
#include "nimbolux/relay/session/pty_output.hpp"
#include "nimbolux/relay/session/session_state.hpp"

namespace nimbolux::relay {

using MouseModesSlot = Guarded<MouseReportModes>;
using StageLog = std::function<void(std::string_view level, std::string_view line)>;
using ToolOutputObserver = std::function<void(std::span<const std::uint8_t>)>;


class ToolOutputStages final : public OutputStages {
 public:
  // `mouse_modes` is fed only while tracking is on. `observe` sees each chunk as the
  // tool wrote it (after the normaliser, before the filter): the status bar learns the
  // tool's window titles there, which the filter keeps off the local terminal.
  // `log` empty: the session log.
  ToolOutputStages(ToolStageSwitches switches, std::optional<palette::ChildColorQueryPalette> palette,
                   std::shared_ptr<MouseModesSlot> mouse_modes, ToolOutputObserver observe = {}, StageLog log = {});

  OutputSplit filter(std::span<const std::uint8_t> chunk, const StageSizes& sizes) override;
  // The normaliser's held card through the filter (the tracker is not fed);
  // what the filter itself still holds is never shown.
  OutputSplit finish(const StageSizes& sizes) override;

 private:
  OutputSplit split(std::string_view normalised, const StageSizes& sizes);

  ToolStageSwitches switches_;
  CodexWelcomeNormalizer normaliser_;
  LocalOutputFilter filter_;
  std::shared_ptr<MouseModesSlot> mouse_modes_;
  ToolOutputObserver observe_;
  StageLog log_;
};

// The session's stages for the tool; its colour queries are answered from
// what the local terminal answered (codex: the light fallback; others: none).
std::unique_ptr<ToolOutputStages> tool_output_stages_for(const ToolProfile& tool,
                                                         const palette::LocalTerminalPalette& detected,
                                                         std::shared_ptr<MouseModesSlot> mouse_modes,
                                                         ToolOutputObserver observe = {}, StageLog log = {});

// The input task's rewrite of the phone's accepted input: wheel reports in
// the encoding the tool's output last set (a broken lock: SGR), one INFO line
// per input that had any. `log` empty: the session log.
std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> wheel_rewrite_hook(
    std::shared_ptr<MouseModesSlot> mouse_modes, StageLog log = {});

}  // namespace nimbolux::relay
