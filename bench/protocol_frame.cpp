// Relay frame throughput: encode and decode of data frames whose ciphertext
// is 64 KiB and 1 MiB, and the size prediction made before each one is sent.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "nimbolux/protocol/encoded_size.hpp"
#include "nimbolux/protocol/frame.hpp"

namespace {

using namespace nimbolux::protocol;

OuterFrame data_frame(std::size_t ciphertext_len) {
  FrameData d;
  d.room_id = "0123456789abcdef0123456789abcdef";
  d.direction = Direction::cli_to_app;
  d.seq = 123456;
  // The cast keeps the low byte, so the nonce is the same on each run.
  for (std::size_t i = 0; i < d.nonce.size(); ++i) d.nonce[i] = static_cast<std::uint8_t>(i * 37);
  d.ciphertext.resize(ciphertext_len);
  // 131 is odd, so the low byte takes all 256 values before it repeats; i = 2 gives 269, stored as
  // 13.
  for (std::size_t i = 0; i < ciphertext_len; ++i) d.ciphertext[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return d;
}

void BM_FrameEncodeData(benchmark::State& state) {
  const OuterFrame f = data_frame(static_cast<std::size_t>(state.range(0)));
  // Taken from the encoded frame, so the rate covers the header fields as well as the ciphertext.
  std::size_t n = 0;
  for (auto _ : state) {
    // A new vector per pass: its allocation and release are timed too.
    std::vector<std::uint8_t> bytes = encode_frame(f);
    n = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_FrameEncodeData)->Arg(64 << 10)->Arg(1 << 20);

void BM_FrameDecodeData(benchmark::State& state) {
  // Encoded once before the loop, so building the frame stays out of the decode time.
  const std::vector<std::uint8_t> bytes = encode_frame(data_frame(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto f = decode_frame(bytes);
    // Marks the run as failed, so a decode error is not reported as a speed.
    if (!f.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FrameDecodeData)->Arg(64 << 10)->Arg(1 << 20);

void BM_FrameDataSize(benchmark::State& state) {
  const FrameNonce nonce{};
  for (auto _ : state) {
    // Takes the ciphertext's length alone, so no payload is built. Room, direction and sequence
    // number match data_frame, and the result is a time per call without a byte rate.
    benchmark::DoNotOptimize(outer_data_frame_encoded_len("0123456789abcdef0123456789abcdef", Direction::cli_to_app,
                                                          123456, nonce, static_cast<std::uint64_t>(state.range(0))));
  }
}
BENCHMARK(BM_FrameDataSize)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
