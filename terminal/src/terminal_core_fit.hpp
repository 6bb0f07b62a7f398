// Fitting helpers shared by the terminal core's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "nimbolux/protocol/encoded_size.hpp"
#include "nimbolux/terminal/terminal_core.hpp"

namespace nimbolux::terminal::core {

// MessagePack array header size for n elements.
inline std::uint64_t array_header_len(std::size_t n) { return n < 16 ? 1 : n < 65536 ? 3 : 5; }

// Largest count in [1, left] for which fits(count) holds, 0 when none does. Sizes grow with the
// count, so bisection finds it; the whole rest is tried first since it usually fits.
template <class Fits>
std::size_t largest_fitting(std::size_t left, Fits&& fits) {
  if (left == 0) return 0;
  if (fits(left)) return left;
  std::size_t lo = 1, hi = left - 1, best = 0;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

// What measure() gives for `ops`, with the line of each replace_row operation whose encoded
// size is known (line_lens[k]; 0: not known) left out while it measures and counted by that
// size: a patch's lines are measured once however often the patch is probed.
template <class Measure>
std::uint64_t measure_with_known_lines(std::span<protocol::PatchOp> ops, std::span<const std::uint64_t> line_lens,
                                       Measure&& measure) {
  if (line_lens.size() != ops.size()) return measure();
  std::vector<std::pair<std::size_t, protocol::TerminalRow>> held;
  std::uint64_t known = 0;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    auto* replace = std::get_if<protocol::PatchOp::ReplaceRow>(&ops[k].value);
    if (replace == nullptr || line_lens[k] == 0) continue;
    held.emplace_back(k, std::move(replace->line));
    replace->line = protocol::TerminalRow{};
    known = saturating_add(known, line_lens[k]);
  }
  if (held.empty()) return measure();
  const std::uint64_t len = measure();
  for (auto& [k, line] : held) std::get<protocol::PatchOp::ReplaceRow>(ops[k].value).line = std::move(line);
  if (len == protocol::kCannotEncode) return len;
  // Each left-out line was measured as an empty row.
  const std::uint64_t empty = protocol::terminal_row_v2_encoded_len(protocol::TerminalRow{});
  return saturating_add(len - empty * held.size(), known);
}

}  // namespace nimbolux::terminal::core
