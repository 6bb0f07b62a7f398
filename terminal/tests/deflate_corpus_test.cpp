// The compressed payloads the relay sends, checked on the messages real programs' output makes
// (bench/data/*.vt, and a file and `yes` streamed as cat would), framed as the relay frames them
// (a long payload's stream made in halves): each inflates to its message, the
// phone decodes the same message as from zlib's stream at the same level, and the streams are
// about as small as zlib's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nimbolux/protocol/compression.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/terminal/terminal_core.hpp"

namespace nimbolux::terminal {
namespace {

namespace compression = protocol::compression;
using protocol::PlainMsg;

struct CorpusTrace {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<CorpusTrace> corpus_traces() {
  std::vector<CorpusTrace> out;
  const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "bench" / "data";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".vt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.push_back({entry.path().stem().string(), {std::istreambuf_iterator<char>(in), {}}});
  }
  std::string lines;
  for (int n = 0; lines.size() < 1'500'000; ++n) {
    std::string line = "line " + std::to_string(n) + " the quick brown fox jumps over the lazy dog 0123456789 ";
    line.resize(79, '.');
    lines += line + "\r\n";
  }
  out.push_back({"text file", {lines.begin(), lines.end()}});
  std::string yes;
  while (yes.size() < 1'000'000) yes += "y\r\n";
  out.push_back({"yes", {yes.begin(), yes.end()}});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// The trace's messages as the relay makes them: fed in reads of 8192 bytes, in batches of up
// to 256 KiB, then the full view a phone asking for it gets.
std::vector<PlainMsg> messages_of(const CorpusTrace& trace) {
  TerminalCore core(TerminalCoreConfig{"corpus", kDefaultRetainedPatchLimit, 80, 24});
  core.set_incremental_attrs(std::make_shared<std::atomic<bool>>(true));
  std::vector<PlainMsg> out;
  const std::span<const std::uint8_t> bytes(trace.bytes);
  for (std::size_t at = 0; at < bytes.size(); at += 262'144) {
    auto batch = core.feed_vt_bytes_transport_batch(bytes.subspan(at, std::min<std::size_t>(262'144, bytes.size() - at)));
    EXPECT_TRUE(batch.ok());
    if (!batch.ok()) return out;
    for (auto& m : std::move(*batch).into_messages()) out.push_back(std::move(m));
  }
  auto snapshot = core.snapshot_messages(false);
  EXPECT_TRUE(snapshot.ok());
  if (snapshot.ok()) out.insert(out.end(), snapshot->begin(), snapshot->end());
  return out;
}

// The stream zlib writes at the payload's level: what the relay sent before.
std::vector<std::uint8_t> zlib_stream(std::span<const std::uint8_t> payload) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, compression::kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&s, payload.size()));
  s.next_in = const_cast<Bytef*>(payload.data());
  s.avail_in = static_cast<uInt>(payload.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

// The payload framed as the relay's compressor frames it: a long one in halves made at once.
std::vector<std::uint8_t> relay_framing(std::span<const std::uint8_t> payload) {
  const std::size_t cut = compression::halves_cut(payload.size());
  if (cut == 0) return compression::frame_payload(payload, true);
  std::vector<std::uint8_t> stream;
  compression::DeflateRoom room;
  const bool made = compression::deflate_part(payload.first(cut), false, stream, room) &&
                    compression::deflate_part(payload.subspan(cut), true, stream, room);
  EXPECT_TRUE(made);
  return compression::frame_deflated(payload, made ? &stream : nullptr);
}

std::vector<std::uint8_t> decoded_again(std::span<const std::uint8_t> framed) {
  auto payload = compression::unframe_payload(framed);
  EXPECT_TRUE(payload.ok());
  if (!payload.ok()) return {};
  auto message = protocol::decode_plain_msg(payload->bytes());
  EXPECT_TRUE(message.ok());
  if (!message.ok()) return {};
  return protocol::encode_plain_msg(*message);
}

TEST(DeflateCorpus, EveryMessageInflatesAndDecodesAsFromZlibsStreamAtAboutItsSize) {
  const auto traces = corpus_traces();
  ASSERT_GE(traces.size(), 4u);
  for (const CorpusTrace& trace : traces) {
    SCOPED_TRACE(trace.name);
    const auto messages = messages_of(trace);
    ASSERT_FALSE(messages.empty());
    std::size_t compressed = 0;
    std::size_t ours = 0;
    std::size_t zlib = 0;
    for (const PlainMsg& m : messages) {
      const std::vector<std::uint8_t> payload = protocol::encode_plain_msg(m);
      const std::vector<std::uint8_t> framed = relay_framing(payload);
      std::vector<std::uint8_t> before = zlib_stream(payload);
      before.insert(before.begin(), compression::kMarkerDeflate);
      const std::vector<std::uint8_t> again = decoded_again(framed);
      EXPECT_EQ(again, payload) << m.wire_name();
      EXPECT_EQ(again, decoded_again(before)) << m.wire_name();
      if (framed.front() != compression::kMarkerDeflate) continue;
      ++compressed;
      ours += framed.size();
      zlib += before.size();
    }
    // Each trace has compressed messages, and all of them together are within 5 % of zlib's (the
    // halves of a long payload cost a few per cent on text that repeats line after line).
    EXPECT_GT(compressed, 0u);
    EXPECT_LE(static_cast<double>(ours), 1.05 * static_cast<double>(zlib)) << ours << " vs " << zlib;
  }
}

}  // namespace
}  // namespace nimbolux::terminal
