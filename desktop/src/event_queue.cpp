#include "nimbolux/desktop/event_queue.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace nimbolux::desktop {
namespace {

// Each byte's decimal digits, so a batch's output is written without formatting each byte anew.
struct ByteDigits {
  std::array<std::array<char, 4>, 256> text{};  // digits, then their count in the last place
  ByteDigits() {
    for (int b = 0; b < 256; ++b) {
      auto& t = text[static_cast<std::size_t>(b)];
      const std::string s = std::to_string(b);
      std::memcpy(t.data(), s.data(), s.size());
      t[3] = static_cast<char>(s.size());
    }
  }
};

void append_byte_list(std::string& out, const std::uint8_t* bytes, std::size_t n, bool first) {
  static const ByteDigits digits;
  for (std::size_t k = 0; k < n; ++k) {
    if (k || !first) out += ',';
    const auto& t = digits.text[bytes[k]];
    out.append(t.data(), static_cast<std::size_t>(t[3]));
  }
}

}  // namespace

bool EventQueue::push(std::string_view name, const Json& payload) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const bool was_empty = entries_.empty();
  Entry entry;
  entry.name = std::string(name);
  entry.payload = payload;
  entries_.push_back(std::move(entry));
  return was_empty;
}

bool EventQueue::push_output(std::string_view session, std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(mu_);
  const std::string id(session);
  taken_.wait(lock, [&] { return closed_ || queued_[id] < limits_.session_bytes; });
  if (closed_) return false;
  const bool was_empty = entries_.empty();
  queued_[id] += bytes.size();
  // Joined to the last entry while nothing of it has gone: a batch cut from it only moves its
  // read offset, and a partly sent entry never grows (take() joins the two in the batch).
  if (!entries_.empty() && entries_.back().session == id && entries_.back().sent == 0) {
    auto& last = entries_.back().bytes;
    last.insert(last.end(), bytes.begin(), bytes.end());
    return was_empty;
  }
  Entry entry;
  entry.session = id;
  entry.bytes.assign(bytes.begin(), bytes.end());
  entries_.push_back(std::move(entry));
  return was_empty;
}

std::string EventQueue::take() {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return {};
  std::string out = "[";
  out.reserve(limits_.batch_bytes * 4 + 256);
  std::size_t room = limits_.batch_bytes;
  bool first = true;
  std::string open;  // the session whose output event is still open: its next entry continues it
  const auto close_open = [&] {
    if (open.empty()) return;
    out += "]}]";
    open.clear();
  };
  while (!entries_.empty() && room > 0) {
    Entry& e = entries_.front();
    if (e.session.empty()) {
      close_open();
      if (!first) out += ',';
      first = false;
      const std::string text = Json::array({e.name, e.payload}).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += text;
      room -= std::min(room, text.size());
      entries_.pop_front();
      continue;
    }
    const std::size_t n = std::min(room, e.bytes.size() - e.sent);
    const bool continues = open == e.session;
    if (!continues) {
      close_open();
      if (!first) out += ',';
      first = false;
      out += "[\"";
      out += kEventOutput;
      out += "\",{\"id\":";
      out += Json(e.session).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ",\"data\":[";
      open = e.session;
    }
    append_byte_list(out, e.bytes.data() + e.sent, n, !continues);
    e.sent += n;
    room -= n;
    auto& queued = queued_[e.session];
    queued -= n;
    if (e.sent == e.bytes.size()) {
      if (queued == 0) queued_.erase(e.session);
      entries_.pop_front();
    }
  }
  close_open();
  out += ']';
  taken_.notify_all();
  return out;
}

bool EventQueue::empty() const {
  std::lock_guard lock(mu_);
  return entries_.empty();
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    entries_.clear();
    queued_.clear();
  }
  taken_.notify_all();
}

}  // namespace nimbolux::desktop
