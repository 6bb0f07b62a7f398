// Where an escape sequence ends, for the byte filters of the relay child's own terminal.
// Each search looks no further than `max_len` bytes from the introducer, so a sequence that
// never ends costs a bounded scan and a bounded hold-back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbolux::relay::escape_scan {

inline constexpr char kEsc = '\x1b';
inline constexpr char kBel = '\x07';

enum class End : unsigned char {
  found,       // the sequence ends at `end` (one past its last byte)
  incomplete,  // the bytes run out first: wait for more
  too_long,    // no end within max_len bytes of the introducer: not a sequence
};

struct Scan {
  End kind;
  std::size_t end = 0;
};

inline bool is_final_byte(char c) { return c >= 0x40 && c <= 0x7e; }

// A control sequence ESC [ … F at p: F is the first byte of 0x40–0x7E from p + 2.
// `from` (≥ p + 2) skips bytes already known to hold no final byte.
inline Scan find_control_end(std::string_view b, std::size_t p, std::size_t from, std::size_t max_len) {
  const std::size_t limit = b.size() - p > max_len ? p + max_len : b.size();
  for (std::size_t i = from; i < limit; ++i) {
    if (is_final_byte(b[i])) return {End::found, i + 1};
  }
  return {b.size() - p >= max_len ? End::too_long : End::incomplete};
}

// A string sequence (ESC and one introducer byte) at p, ended by BEL or ESC "\"; an ESC followed
// by any other byte belongs to the string.
inline Scan find_string_end(std::string_view b, std::size_t p, std::size_t from, std::size_t max_len) {
  const std::size_t limit = b.size() - p > max_len ? p + max_len : b.size();
  for (std::size_t i = from; i < limit; ++i) {
    if (b[i] == kBel) return {End::found, i + 1};
    if (b[i] == kEsc && i + 1 < limit && b[i + 1] == '\\') return {End::found, i + 2};
  }
  return {b.size() - p >= max_len ? End::too_long : End::incomplete};
}

// The bytes a filter holds back between chunks, joined with the next chunk.
// `pending` is the filter's held sequence (and what followed it); `scanned` how
// many of its bytes are known to hold no end, so a long held sequence is neither
// rescanned nor copied again on every chunk.
class HeldJoin {
 public:
  HeldJoin(std::string& pending, std::size_t& scanned, std::string_view chunk)
      : pending_(pending), scanned_(scanned), bytes_(chunk) {
    if (!pending_.empty()) {
      joined_ = std::move(pending_);
      joined_.append(chunk);
      bytes_ = joined_;
      resume_ = scanned_;
    }
    pending_.clear();
    scanned_ = 0;
  }
  HeldJoin(const HeldJoin&) = delete;
  HeldJoin& operator=(const HeldJoin&) = delete;

  std::string_view bytes() const { return bytes_; }
  // Where the scan of a sequence starting at p may begin (past what is known).
  std::size_t scan_from(std::size_t p) const { return std::max(p + 2, p == 0 ? resume_ : 0); }

  // Holds everything from p on for the next chunk. The last byte may be an ESC
  // whose pair is still to come, so it is looked at again.
  void hold(std::size_t p) {
    const std::size_t size = bytes_.size();
    if (bytes_.data() == joined_.data()) {
      joined_.erase(0, p);
      pending_ = std::move(joined_);
    } else {
      pending_.assign(bytes_.substr(p));
    }
    scanned_ = size > p + 2 ? size - p - 1 : 0;
  }

 private:
  std::string& pending_;
  std::size_t& scanned_;
  std::string joined_;
  std::string_view bytes_;
  std::size_t resume_ = 0;
};

}  // namespace nimbolux::relay::escape_scan
