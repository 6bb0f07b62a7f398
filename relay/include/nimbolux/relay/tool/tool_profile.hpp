// What the relay does differently for each kind of tool, in one record per kind: looked up once
// when the session starts and read by every part that differs. A kind's text is compared whole:
// "codexx" and "Codex" get the record of an ordinary tool.
//
//   const ToolProfile& profile = tool_profile(target.kind.str());
//   cols = std::max(cols, profile.min_cols);   // codex keeps its 53 columns
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbolux::relay {

// The stages of the tool's output in the PTY reader that the kind turns on.
struct ToolStageSwitches {
  bool normalise_welcome = false;  // codex: its welcome card redrawn for the PTY's width
  bool answer_queries = false;     // codex, opencode: colour and terminal queries answered locally
  bool track_mouse = false;        // opencode: mouse modes followed, the phone's wheel rewritten to them
  bool operator==(const ToolStageSwitches&) const = default;
};

struct ToolProfile {
  ToolStageSwitches output_stages;
  bool light_palette_fallback = false;  // codex: colour queries answered from the light palette when the terminal was silent
  bool drop_colour_hints = false;       // codex: NIMBOLUX_TERMINAL_THEME and COLORFGBG kept from its environment
  bool primary_screen_frames = false;   // codex, opencode: the phone's model frames the primary screen
  bool diagnostics = false;             // codex, opencode: terminal diagnostics in the log without the debug variable
  bool startup_kick = true;             // all but codex: an accepted app size kicks the tool's size at start-up
  bool clear_host = true;               // all but shell: the local terminal cleared around a remote clamp
  bool ctrl_c_kills_at_once = false;    // claude: one local Ctrl-C ends the tool
  std::uint16_t min_cols = 0;           // codex: 53, narrower sizes are widened to it
  bool operator==(const ToolProfile&) const = default;
};

const ToolProfile& tool_profile(std::string_view kind);

}  // namespace nimbolux::relay
