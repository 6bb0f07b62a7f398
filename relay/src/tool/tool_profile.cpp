/*
 * Maps a tool's kind string to one of five compile-time profiles, each made of the defaults plus
 * the fields that differ, and hands out a reference to a constant that lives as long as the
 * program.
 */
#include "nimbolux/relay/tool/tool_profile.hpp"

namespace nimbolux::relay {

namespace {

constexpr ToolProfile kOrdinaryTool{};

constexpr ToolProfile kShell = [] {
  ToolProfile p;
  p.clear_host = false;
  return p;
}();

constexpr ToolProfile kClaude = [] {
  ToolProfile p;
  p.ctrl_c_kills_at_once = true;
  return p;
}();

constexpr ToolProfile kCodex = [] {
  ToolProfile p;
  p.output_stages.normalise_welcome = true;
  p.output_stages.answer_queries = true;
  p.light_palette_fallback = true;
  p.drop_colour_hints = true;
  p.primary_screen_frames = true;
  p.diagnostics = true;
  p.startup_kick = false;
  p.min_cols = 53;
  return p;
}();

constexpr ToolProfile kOpencode = [] {
  ToolProfile p;
  p.output_stages.answer_queries = true;
  p.output_stages.track_mouse = true;
  p.primary_screen_frames = true;
  p.diagnostics = true;
  return p;
}();

}  // namespace

// The match is exact and case-sensitive; an empty or unknown kind falls through to the plain
// defaults, so the lookup cannot fail.
const ToolProfile& tool_profile(std::string_view kind) {
  if (kind == "codex") return kCodex;
  if (kind == "opencode") return kOpencode;
  if (kind == "claude") return kClaude;
  if (kind == "shell") return kShell;
  return kOrdinaryTool;
}

}  // namespace nimbolux::relay
