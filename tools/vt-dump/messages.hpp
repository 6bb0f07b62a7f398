// vt-dump --messages: the messages a terminal core sends for a stream of terminal output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace nimbolux::vt_dump {

struct MessagesOptions {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::size_t batch = 0;  // bytes per batch; 0 feeds the whole input as one batch
};

// Starts with the view a phone receives first (its bootstrap), then feeds the input in batches
// and writes, per batch, a "# batch K: N bytes" line and one line per message:
//   terminal_snapshot_v2 snapshot_id=S state_seq=Q bytes=B hex=...
//   terminal_patch_v2 base_snapshot_id=S state_seq=F..T ops=N bytes=B hex=...
// Returns 0, or 1 with the core's error in `err`.
int dump_messages(std::span<const std::uint8_t> input, const MessagesOptions& options, std::string& out,
                  std::string& err);

}  // namespace nimbolux::vt_dump
