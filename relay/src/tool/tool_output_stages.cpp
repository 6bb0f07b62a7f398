/*
 * Runs a tool's output through its stages and fits the app's wheel input to the mouse modes seen
 * in that output. filter normalises the chunk first, then feeds the mouse modes, the observer and
 * the splitting filter with that same text; finish releases what the normaliser still holds.
 * wheel_rewrite_hook serves the input side and meets the output side only in the shared mouse
 * modes slot, which is used through its lock.
 */
#include "nimbolux/relay/tool/tool_output_stages.hpp"

#include <string>
#include <utility>

#include "nimbolux/relay/engine/session_log.hpp"

namespace nimbolux::relay {

namespace {

// Both casts borrow the caller's bytes, so the views must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

// mouse_modes and observe may be empty; filter then skips their steps.
ToolOutputStages::ToolOutputStages(ToolStageSwitches switches, std::optional<palette::ChildColorQueryPalette> palette,
                                   std::shared_ptr<MouseModesSlot> mouse_modes, ToolOutputObserver observe,
                                   StageLog log)
    : switches_(switches),
      normaliser_(switches.normalise_welcome),
      mouse_modes_(std::move(mouse_modes)),
      observe_(std::move(observe)),
      log_(std::move(log)) {
  filter_.palette = std::move(palette);
  filter_.answer_queries = switches.answer_queries;
}

OutputSplit ToolOutputStages::split(std::string_view normalised, const StageSizes& sizes) {
  // The sizes are set on every call, before any byte is filtered, so a resize takes effect with
  // the next chunk.
  filter_.pty_cols = sizes.pty_cols;
  filter_.pty_rows = sizes.pty_rows;
  filter_.host_rows = sizes.host_rows;
  FilteredBytes parts = filter_.filter_bytes(normalised);
  return OutputSplit{.replies = std::move(parts.query_replies),
                     .local = std::move(parts.local),
                     .remote = std::move(parts.remote)};
}

OutputSplit ToolOutputStages::filter(std::span<const std::uint8_t> chunk, const StageSizes& sizes) {
  // Without the normaliser the chunk goes on as it is, uncopied.
  std::string normalised_text;
  std::string_view normalised = as_text(chunk);
  if (switches_.normalise_welcome) {
    normalised_text = normaliser_.filter(normalised, sizes.pty_cols);
    normalised = normalised_text;
  }
  // Reading the count also resets it, so each redrawn card is logged once.
  if (const std::size_t cards = std::exchange(normaliser_.normalized_cards, 0); cards != 0) {
    write_session_log(log_, "INFO",
              "codex welcome: normalized " + std::to_string(cards) + " card(s) to " + std::to_string(sizes.pty_cols) +
                  " columns");
  }
  // A broken lock skips the feed; the reader goes on.
  if (switches_.track_mouse && mouse_modes_) {
    (void)mouse_modes_->with([&](MouseReportModes& modes) { modes.observe_output(normalised); });
  }
  // The observer sees the text before it is split, and is not called when the normaliser has held
  // back the whole chunk.
  if (observe_ && !normalised.empty()) observe_(as_span(normalised));
  return split(normalised, sizes);
}

OutputSplit ToolOutputStages::finish(const StageSizes& sizes) {
  const std::string held = normaliser_.finish();
  // With nothing held, the result is an empty split and the filter is not run.
  if (held.empty()) return {};
  return split(held, sizes);
}

std::unique_ptr<ToolOutputStages> tool_output_stages_for(const ToolProfile& tool,
                                                         const palette::LocalTerminalPalette& detected,
                                                         std::shared_ptr<MouseModesSlot> mouse_modes,
                                                         ToolOutputObserver observe, StageLog log) {
  return std::make_unique<ToolOutputStages>(tool.output_stages, palette::child_color_query_palette(detected, tool),
                                            std::move(mouse_modes), std::move(observe), std::move(log));
}

std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> wheel_rewrite_hook(
    std::shared_ptr<MouseModesSlot> mouse_modes, StageLog log) {
  // The returned function owns its share of the slot and the log, so it can outlive this call.
  return [mouse_modes = std::move(mouse_modes), log = std::move(log)](std::vector<std::uint8_t> input) {
    // Only the encoding is taken under the lock; the rewrite runs outside it.
    const MouseReportEncoding encoding =
        mouse_modes ? mouse_modes->with([](MouseReportModes& m) { return m.encoding(); }).value_or(MouseReportEncoding::sgr)
                    : MouseReportEncoding::sgr;
    WheelRewrite rewritten = mouse_wheel::rewrite_app_wheel_reports(as_text(input), encoding);
    // Tests the count, not the bytes: with reporting disabled, input made up of wheel reports
    // alone gives empty bytes, and that empty result must be returned instead of the input.
    if (rewritten.reports == 0) return input;
    write_session_log(log, "INFO",
              "terminal_input_wheel_rewrite encoding=" + std::string(mouse_report_encoding_name(encoding)) +
                  " reports=" + std::to_string(rewritten.reports) + " bytes=" + std::to_string(rewritten.bytes.size()));
    return as_bytes(rewritten.bytes);
  };
}

}  // namespace nimbolux::relay
