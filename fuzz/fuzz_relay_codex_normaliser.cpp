// Feeds arbitrary tool output through the codex welcome normaliser, whole and in chunks.
// Checks: no crash or undefined behaviour, the output (with what finish releases) does not depend
// on the split, the held card and line stay within their bounds, and output without a completed
// card is the input unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "nimbolux/relay/tool/codex_normaliser.hpp"

namespace {

using namespace nimbolux::relay;
using nimbolux::fuzz::check;

// Fragments an input is built from: each input byte below the table size picks one.
constexpr std::string_view kTokens[] = {
    "\xe2\x95\xad", "\xe2\x95\xae", "\xe2\x95\xb0", "\xe2\x95\xaf", "\xe2\x94\x82", "\xe2\x94\x80", "OpenAI Codex",
    "\r\n", "\n", "\x1b[2m", "\x1b[0m", "\x1b[H", "\x1b[1;1H", "\x1b[5;1H", "\x1b]0;t\x07", "\x1b", "\x1b[",
    "\xe4\xb8\xad", "\xcc\x81", "\xe2\x95", " ",
};
constexpr std::size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

void check_bounds(const CodexWelcomeNormalizer& n) {
  check(n.card.size() <= kMaxWelcomeCardBytes && n.line.size() <= kMaxTrackedLineBytes && n.prefix.size() <= 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto cols = static_cast<std::uint16_t>(data[0] % 100);
  std::uint32_t rng = data[1] * 2654435761u + 1;
  const bool tokens = data[2] & 1;
  data += 3;
  size -= 3;

  std::string stream;
  for (std::size_t i = 0; i < size; ++i) {
    if (tokens && data[i] < kTokenCount) {
      stream += kTokens[data[i]];
    } else {
      stream += static_cast<char>(data[i]);
    }
  }

  CodexWelcomeNormalizer whole(true);
  std::string all = whole.filter(stream, cols);
  check_bounds(whole);
  all += whole.finish();
  if (whole.normalized_cards == 0) check(all == stream);

  CodexWelcomeNormalizer chunked(true);
  std::string pieces;
  for (std::size_t pos = 0; pos < stream.size();) {
    rng = rng * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, (rng >> 16) % 12);
    pieces += chunked.filter(std::string_view(stream).substr(pos, n), cols);
    check_bounds(chunked);
    pos += n;
  }
  pieces += chunked.finish();
  check(pieces == all && chunked.normalized_cards == whole.normalized_cards);
  return 0;
}
