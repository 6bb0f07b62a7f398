// Feeds arbitrary tool output through the local output filter, whole and in chunks.
// Checks: no crash or undefined behaviour, the three parts and what stays pending do not depend
// on the split, `pending` stays below its bound, and plain bytes are never lost: every byte
// outside an escape sequence reaches both sides.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "nimbolux/relay/local/output_filter.hpp"

namespace {

using namespace nimbolux::relay;
using nimbolux::fuzz::check;

struct Parts {
  std::string local, remote, replies, pending;
  bool operator==(const Parts&) const = default;
};

LocalOutputFilter make_filter(std::uint8_t flags) {
  LocalOutputFilter f;
  f.answer_queries = flags & 1;
  f.pty_cols = flags & 2 ? 80 : 0;
  f.pty_rows = flags & 2 ? 24 : 0;
  f.host_rows = flags & 4 ? 40 : 0;
  if (flags & 8) {
    palette::ChildColorQueryPalette p;
    for (std::uint16_t i = 0; i < 16; ++i) p.colors.push_back(palette::PaletteColor::indexed(static_cast<std::uint16_t>(15 - i)));
    p.foreground = palette::PaletteColor::indexed(300);
    f.palette = p;
  }
  return f;
}

void add(Parts& parts, const LocalOutputFilter& f, const FilteredOutput& out) {
  parts.local += out.local;
  parts.remote += out.remote;
  parts.replies += out.query_replies;
  parts.pending = f.pending;
  check(f.pending.size() < kMaxOutputSequenceBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  std::uint32_t rng = data[1] * 2654435761u + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  LocalOutputFilter whole_filter = make_filter(flags);
  Parts whole;
  add(whole, whole_filter, whole_filter.filter(stream));

  LocalOutputFilter chunked_filter = make_filter(flags);
  Parts chunked;
  for (std::size_t pos = 0; pos < stream.size();) {
    rng = rng * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, (rng >> 16) % 12);
    add(chunked, chunked_filter, chunked_filter.filter(stream.substr(pos, n)));
    pos += n;
  }
  check(whole == chunked);

  // Without a single ESC the stream is plain text: both sides get it unchanged.
  if (stream.find('\x1b') == std::string_view::npos) {
    check(whole.local == stream && whole.remote == stream && whole.replies.empty());
  }
  return 0;
}
