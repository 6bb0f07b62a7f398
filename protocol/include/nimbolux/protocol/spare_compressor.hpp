// The DEFLATE compressor behind frame_payload: one is kept between payloads and
// lent to whichever thread compresses next; a thread that finds it lent out
// makes one of its own for that payload and frees it afterwards. Payloads are
// compressed on a few threads but seldom at once, so a process keeps one
// compressor's tables (a few hundred KB) instead of one per thread that ever
// compressed.
//
//   SpareCompressor spare(7);
//   CompressorLoan loan = spare.lend();
//   if (loan.get() != nullptr) libdeflate_deflate_compress(loan.get(), ...);
//   // the loan's end gives the compressor back (or frees it when a spare is kept already)
#pragma once

#include <atomic>

struct libdeflate_compressor;

namespace nimbolux::protocol::compression {

class SpareCompressor;

// One compressor for one payload on the borrowing thread.
class CompressorLoan {
 public:
  CompressorLoan(CompressorLoan&& other) noexcept;
  CompressorLoan& operator=(CompressorLoan&&) = delete;
  ~CompressorLoan();

  // Null when no compressor could be made.
  libdeflate_compressor* get() const { return compressor_; }
  // True when this is the kept compressor, false when one was made for this loan.
  bool was_spare() const { return was_spare_; }

 private:
  friend class SpareCompressor;
  CompressorLoan(SpareCompressor* owner, libdeflate_compressor* compressor, bool was_spare)
      : owner_(owner), compressor_(compressor), was_spare_(was_spare) {}
  SpareCompressor* owner_;
  libdeflate_compressor* compressor_;
  bool was_spare_;
};

class SpareCompressor {
 public:
  // Compressors of this libdeflate level; none is made before the first loan.
  explicit SpareCompressor(int level) : level_(level) {}
  SpareCompressor(const SpareCompressor&) = delete;
  SpareCompressor& operator=(const SpareCompressor&) = delete;
  // Frees the kept one; no loan may outlive it.
  ~SpareCompressor();

  // The kept compressor if it is free, else a new one. Any thread.
  CompressorLoan lend();
  // Frees the kept compressor, unless it is lent out (then it is kept on its return).
  void release();

 private:
  friend class CompressorLoan;
  void give_back(libdeflate_compressor* compressor);

  int level_;
  std::atomic<libdeflate_compressor*> spare_{nullptr};
};

}  // namespace nimbolux::protocol::compression
