/*
 * Holds the rules for local keys and for switching between local and remote mode. A switch flips
 * the shared mode under its guard, then collects the consequences in a SwitchEffects: log lines,
 * ordered terminal controls, sizes and signals. Nothing is sent or resized here; the result only
 * describes it, and the order of its controls matters.
 */
#include "nimbolux/relay/local/local_input.hpp"

#include <algorithm>

#include "nimbolux/relay/session/input_rules.hpp"

namespace nimbolux::relay::local_input {

namespace {
constexpr std::uint16_t kMaxSide = 4096;
constexpr std::uint32_t kMaxCells = 262'144;
}  // namespace

bool CtrlCRule::should_kill(const ToolProfile& tool, Clock::time_point now) {
  if (tool.ctrl_c_kills_at_once) return true;
  // The window runs from the recorded press, which a kill does not renew. A later press outside
  // it, or a time before it, becomes the new first press.
  if (last_ && now >= *last_ && now - *last_ <= window_) return true;
  last_ = now;
  return false;
}

FilteredInput take_ctrl_g(std::span<const std::uint8_t> bytes) {
  FilteredInput out;
  out.forward.reserve(bytes.size());
  for (const std::uint8_t b : bytes) {
    if (b == 0x07) ++out.ctrl_g;
    else out.forward.push_back(b);
  }
  return out;
}

WindowSize clamp_local_size(WindowSize size) {
  size.cols = std::clamp<std::uint16_t>(size.cols, 1, kMaxSide);
  size.rows = std::clamp<std::uint16_t>(size.rows, 1, kMaxSide);
  // Columns are already at least 1, so the division is defined. 4096 columns leave at most 64
  // rows, and 80 columns at most 3276.
  size.rows = static_cast<std::uint16_t>(std::min<std::uint32_t>(size.rows, kMaxCells / size.cols));
  return size;
}

namespace {

std::string size_text(const WindowSize& s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }

void enter_local(SwitchEffects& fx, const SwitchContext& ctx) {
  fx.entered = WorkMode::LocalMode;
  const WindowSize local = clamp_local_size(ctx.local.value_or(ctx.initial));
  fx.info_lines.push_back("size: entering LocalMode from Ctrl-G; applied PTY resize to " + size_text(local));
  fx.controls.push_back(TerminalV2Control{TerminalV2Control::EnterLocalMode{}});
  // The freeze precedes the resize and the thaw is scheduled after it, so the resize falls between
  // them.
  fx.controls.push_back(TerminalV2Control{TerminalV2Control::FreezeScrollback{}});
  fx.pipe_notice = WindowSize{};
  fx.remote_size = local;
  fx.controls.push_back(TerminalV2Control{TerminalV2Control::LocalResize{local}});
  fx.controls.push_back(TerminalV2Control{TerminalV2Control::ScheduleScrollbackThaw{}});
}

void enter_remote(SwitchEffects& fx, Guarded<PtyWorkMode>& work_mode, const SwitchContext& ctx) {
  fx.entered = WorkMode::RemoteMode;
  // A missing result from the guard is treated like a missing cached size.
  const auto cached = work_mode.with([](PtyWorkMode& m) { return m.cached_app_size; }).value_or(std::nullopt);
  std::optional<input_rules::AppSize> shown;
  if (cached) shown = input_rules::AppSize{cached->first, cached->second};
  fx.info_lines.push_back("size: entering RemoteMode from Ctrl-G; cached app size=" +
                          input_rules::cached_size_text(shown));
  fx.controls.push_back(TerminalV2Control{TerminalV2Control::FreezeScrollback{}});
  if (cached) {
    // The cached pair is columns then rows, while WindowSize begins with rows, hence the swap.
    WindowSize size{cached->second, cached->first, 0, 0};
    // The minimum is applied before the local limit, so the local terminal has the last word:
    // cached 40, minimum 60 and local 50 give 50 columns.
    size.cols = std::max(size.cols, ctx.min_cols);
    if (ctx.local) {
      size.cols = std::min(size.cols, ctx.local->cols);
      size.rows = std::min(size.rows, ctx.local->rows);
    }
    size = clamp_local_size(size);
    // A size that is too small is skipped without a resize or notice; the switch to remote mode
    // still goes ahead.
    if (input_rules::app_size_large_enough({size.cols, size.rows})) {
      fx.clear_host = ctx.clear_host_on;
      fx.pipe_notice = size;
      fx.remote_size = size;
      protocol::ResizeEventV2 event;
      event.input_stream_id = "remote-mode";
      event.cols = size.cols;
      event.rows = size.rows;
      fx.controls.push_back(TerminalV2Control{TerminalV2Control::Resize{std::move(event), size}});
    }
  }
  fx.controls.push_back(TerminalV2Control{TerminalV2Control::ScheduleScrollbackThaw{}});
  fx.controls.push_back(TerminalV2Control{TerminalV2Control::EnterRemoteMode{}});
  fx.reconnect_signal = true;
}

}  // namespace

SwitchEffects switch_work_mode(Guarded<PtyWorkMode>& work_mode, const SwitchContext& context) {
  const auto entered = work_mode.with([](PtyWorkMode& m) {
    if (m.mode == WorkMode::RemoteMode) {
      m.mode = WorkMode::LocalMode;
    } else {
      // The app's size has to be waited for only if none was cached earlier.
      m.awaiting_app_size = !m.cached_app_size.has_value();
      m.mode = WorkMode::RemoteMode;
    }
    return m.mode;
  });
  SwitchEffects fx;
  // If the guard yields no value, the remote branch is taken.
  if (entered.value_or(WorkMode::RemoteMode) == WorkMode::LocalMode) enter_local(fx, context);
  else enter_remote(fx, work_mode, context);
  return fx;
}

std::array<Clock::time_point, 2> startup_kick_instants(Clock::time_point start) {
  const Clock::time_point first = start + kStartupKickFirst;
  // The second delay counts from the first instant, not from `start`.
  return {first, first + kStartupKickSecond};
}

}  // namespace nimbolux::relay::local_input
