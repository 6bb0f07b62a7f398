/*
 * Drives a holder that keeps one idle libdeflate compressor between loans, then payload framing on
 * several threads at once. A loan takes the kept compressor if it is free and a new one if not,
 * and ending the loan hands it back. The order in which loans end matters, because the first one
 * back is the one kept. The thread test compares frames made in parallel with those made by one
 * thread alone.
 */
#include "nimbolux/protocol/spare_compressor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "nimbolux/protocol/compression.hpp"

namespace nimbolux::protocol::compression {
namespace {

using Buf = std::vector<std::uint8_t>;

TEST(SpareCompressor, TheFirstCompressorBackIsLentAgainAndASecondBorrowerGetsItsOwn) {
  SpareCompressor spare(7);
  libdeflate_compressor* kept = nullptr;
  {
    const CompressorLoan first = spare.lend();
    ASSERT_NE(first.get(), nullptr);
    EXPECT_FALSE(first.was_spare()) << "nothing is kept before the first loan ends";
    kept = first.get();
  }
  {
    std::optional<CompressorLoan> again(spare.lend());
    EXPECT_TRUE(again->was_spare());
    EXPECT_EQ(again->get(), kept);
    // Lent out: the next borrower gets one made for it, and the spare's return keeps the spare.
    const CompressorLoan second = spare.lend();
    ASSERT_NE(second.get(), nullptr);
    EXPECT_FALSE(second.was_spare());
    EXPECT_NE(second.get(), kept);
    // Ends this loan while second still lives, so kept goes back first. Left to the closing brace,
    // second would be destroyed before again, because locals die in reverse order.
    again.reset();
  }
  {
    const CompressorLoan after = spare.lend();
    EXPECT_TRUE(after.was_spare());
    EXPECT_EQ(after.get(), kept);
    spare.release();  // lent out: nothing to free, and its return keeps it
  }
  // The temporary loan ends with this statement, so the compressor is back when release() runs.
  EXPECT_TRUE(spare.lend().was_spare());
  spare.release();
  const CompressorLoan made = spare.lend();
  ASSERT_NE(made.get(), nullptr);
  EXPECT_FALSE(made.was_spare()) << "released: the next loan makes one";
}

// Compressible, and distinct per thread and round: a stream made from another's payload would not match.
Buf text_payload(std::size_t thread, std::size_t round) {
  Buf out(20000 + 997 * round);
  // The letter depends on thread and round: thread 1 in round 0 starts at offset 7, 'h', where
  // thread 0 starts at 'a'.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>('a' + (i / 41 + thread * 7 + round * 3 + i % 5) % 26);
  return out;
}

TEST(SpareCompressor, ThreadsFramingAtOnceEachGetTheirOwnPayloadsStream) {
  constexpr std::size_t kThreads = 6;
  constexpr std::size_t kRounds = 12;
  // One thread first: what each payload's frame is when nothing else compresses.
  std::vector<std::vector<Buf>> alone(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t)
    for (std::size_t r = 0; r < kRounds; ++r) alone[t].push_back(frame_payload(text_payload(t, r), true));

  std::vector<std::vector<Buf>> framed(kThreads, std::vector<Buf>(kRounds));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread writes its
    // own row of framed, sized beforehand, so no lock is needed.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t r = 0; r < kRounds; ++r) framed[t][r] = frame_payload(text_payload(t, r), true);
    });
  }
  for (auto& thread : threads) thread.join();

  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t r = 0; r < kRounds; ++r) {
      const Buf& f = framed[t][r];
      ASSERT_FALSE(f.empty());
      EXPECT_EQ(f[0], kMarkerDeflate) << t << "/" << r;
      auto back = unframe_payload(f);
      ASSERT_TRUE(back.ok()) << t << "/" << r << ": " << back.error().message;
      EXPECT_EQ(Buf(back->bytes().begin(), back->bytes().end()), text_payload(t, r)) << t << "/" << r;
      EXPECT_EQ(f, alone[t][r]) << "the stream depends on which compressor made it: " << t << "/" << r;
    }
  }
}

}  // namespace
}  // namespace nimbolux::protocol::compression
