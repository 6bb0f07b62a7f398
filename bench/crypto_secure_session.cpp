// The secure session on 64 KiB inner messages beside raw libsodium
// ChaCha20-Poly1305 over the same payload bytes: sealing plus framing, and
// frame decoding plus opening (trial decryption, unframing, message decode).
// The worst case of trial decryption is a frame of the kind tried last.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "crypto_bench.hpp"
#include "nimbolux/cli/secure.hpp"

namespace {

namespace c = nimbolux::crypto;
namespace p = nimbolux::protocol;
using nimbolux::cli::SecureBytes;
using nimbolux::cli::SecureSession;
using nimbolux::cli::SecureSessionState;

constexpr std::size_t kBody = 64 * 1024;
using nimbolux::bench::bench_keys;
constexpr std::string_view kRoom = nimbolux::bench::kBenchRoom;
constexpr std::uint64_t kLimit = p::kMaxRelayMessageBytes;

// A terminal patch (the first kind tried on frames to the phone) that is one 64 KiB title.
p::PlainMsg patch_message() {
  p::TerminalPatchV2 patch;
  patch.terminal_run_id = "run-1";
  patch.ops.resize(1);
  patch.ops[0].value.emplace<p::PatchOp::SetTitle>(p::PatchOp::SetTitle{std::string(kBody, 'a')});
  return p::PlainMsg{std::move(patch)};
}

// Phone input: the first kind tried on frames from the phone.
p::PlainMsg input_message() { return p::PlainMsg{p::InputEventV2{"stream-1", 1, std::vector<std::uint8_t>(kBody, 0x5a)}}; }

std::size_t payload_size(const p::PlainMsg& m) { return p::encode_plain_msg(m).size(); }

void BM_SecureRawSeal64K(benchmark::State& state) {
  nimbolux::bench::raw_libsodium_seal(state, payload_size(patch_message()), "terminal_patch_v2");
}
BENCHMARK(BM_SecureRawSeal64K);

void BM_SecureRawOpen64K(benchmark::State& state) {
  nimbolux::bench::raw_libsodium_open(state, payload_size(patch_message()), "terminal_patch_v2");
}
BENCHMARK(BM_SecureRawOpen64K);

// encode_wire: message writing, size prediction, sealing into the frame.
void seal_frame(benchmark::State& state, const p::PlainMsg& message) {
  SecureSession session(std::string(kRoom), bench_keys(), p::Direction::app_to_cli);
  for (auto _ : state) {
    auto wire = session.encode_wire(p::Direction::cli_to_app, message, kLimit);
    if (!wire) state.SkipWithError(wire.error().chain().c_str());
    benchmark::DoNotOptimize(wire->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size(message)));
}

void BM_SecureSealFrame64K(benchmark::State& state) { seal_frame(state, patch_message()); }
BENCHMARK(BM_SecureSealFrame64K);

// Where the decoded frames come from: already decoded, decode_frame over the
// received bytes, or decode_frame_borrowed over them (no ciphertext copy).
enum class From { frame, bytes, borrowed };

// SecureSession::decode (behind decode_frame or decode_frame_borrowed if asked)
// over frames with rising numbers; a fresh receiving session every kRing frames. Beside it as
// the anchor, raw libsodium opens of the same ciphertext length ("x raw open":
// raw open time over ours; 1 would be decoding for free), as many as frames right after each
// ring of them, so a machine whose speed drifts during the run weighs on both alike.
// `d` is the direction the message travels in, the one the receiving session admits.
void decode_frames(benchmark::State& state, const p::PlainMsg& message, p::Direction d, From from) {
  constexpr std::size_t kRing = 32;
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  SecureSession sender(std::string(kRoom), bench_keys(), p::Direction::cli_to_app);
  std::vector<SecureBytes> wires;
  std::vector<p::OuterFrame> frames;
  for (std::size_t i = 0; i < kRing; ++i) {
    wires.push_back(*sender.encode_wire(d, message, kLimit));
    frames.push_back(*p::decode_frame(wires.back()));
  }
  const std::size_t n = payload_size(message);
  nimbolux::bench::RawOpen raw_open(n, message.wire_name());
  std::optional<SecureSession> receiver;
  std::size_t i = 0;
  double ours = 0, raw = 0;
  double ring_start = nimbolux::bench::thread_cpu_seconds();
  // Closes a ring of `count` frames: its time, then as many raw opens timed.
  auto close_ring = [&](std::size_t count) {
    ours += nimbolux::bench::thread_cpu_seconds() - ring_start;
    const double start = nimbolux::bench::thread_cpu_seconds();
    for (std::size_t k = 0; k < count; ++k) benchmark::DoNotOptimize(raw_open());
    raw += nimbolux::bench::thread_cpu_seconds() - start;
  };
  for (auto _ : state) {
    if (i == 0) receiver.emplace(std::string(kRoom), bench_keys(), d);
    auto got = from == From::borrowed ? receiver->decode(*p::decode_frame_borrowed(wires[i]))
               : from == From::bytes  ? receiver->decode(*p::decode_frame(wires[i]))
                                      : receiver->decode(frames[i]);
    if (!got || !got->has_value()) state.SkipWithError("frame did not decode");
    benchmark::DoNotOptimize(got);
    i = (i + 1) % kRing;
    if (i == 0) {
      state.PauseTiming();
      close_ring(kRing);
      state.ResumeTiming();
      ring_start = nimbolux::bench::thread_cpu_seconds();
    }
  }
  if (i != 0) close_ring(i);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["raw open MB/s"] = static_cast<double>(state.iterations() * n) / 1e6 / raw;
  state.counters["x raw open"] = raw / ours;
}

void BM_SecureDecode64K(benchmark::State& state) { decode_frames(state, patch_message(), p::Direction::cli_to_app, From::frame); }
BENCHMARK(BM_SecureDecode64K);

void BM_SecureFrameDecode64K(benchmark::State& state) { decode_frames(state, patch_message(), p::Direction::cli_to_app, From::bytes); }
BENCHMARK(BM_SecureFrameDecode64K);

void BM_SecureBorrowedDecode64K(benchmark::State& state) { decode_frames(state, patch_message(), p::Direction::cli_to_app, From::borrowed); }
BENCHMARK(BM_SecureBorrowedDecode64K);

void BM_SecureDecodeInput64K(benchmark::State& state) { decode_frames(state, input_message(), p::Direction::app_to_cli, From::frame); }
BENCHMARK(BM_SecureDecodeInput64K);

void BM_SecureBorrowedDecodeInput64K(benchmark::State& state) {
  decode_frames(state, input_message(), p::Direction::app_to_cli, From::borrowed);
}
BENCHMARK(BM_SecureBorrowedDecodeInput64K);

// The kind tried last: a process exit, 22 failed authentications first.
void BM_SecureDecodeKindLast(benchmark::State& state) {
  decode_frames(state, p::PlainMsg{p::PlainMsg::ProcessExit{0}}, p::Direction::cli_to_app, From::frame);
}
BENCHMARK(BM_SecureDecodeKindLast);

// The same trial cost over a 64 KiB ciphertext sealed under the last kind:
// every failed try is a Poly1305 pass over the whole ciphertext.
void BM_SecureTrialKindLast64K(benchmark::State& state) {
  SecureSessionState st;
  st.room_id = std::string(kRoom);
  st.keys = bench_keys();
  const SecureBytes wire =
      *nimbolux::cli::secure::seal_wire(st, p::Direction::app_to_cli, "process_exit", SecureBytes(kBody, 0x5a), kLimit);
  const p::FrameData frame = std::get<p::FrameData>(p::decode_frame(wire)->value);
  SecureBytes plain;
  for (auto _ : state) {
    std::size_t tries = 0;
    for (const std::string_view kind : nimbolux::cli::secure::kTrialOrder) {
      ++tries;
      if (nimbolux::cli::secure::open_as(st.keys, frame, kind, plain)) break;
    }
    benchmark::DoNotOptimize(tries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_SecureTrialKindLast64K);

}  // namespace
