#include "nimbolux/desktop/event_queue.hpp"

#include <algorithm>
#include <charconv>

namespace nimbolux::desktop {
namespace {

// Output as the page takes it: the session's id and its bytes, nothing else.
bool output_parts(std::string_view name, const Json& payload, std::string& id, std::vector<std::uint8_t>& bytes) {
  if (name != kEventOutput || !payload.is_object() || payload.size() != 2) return false;
  const auto i = payload.find("id");
  const auto d = payload.find("data");
  if (i == payload.end() || d == payload.end() || !i->is_string() || !d->is_array()) return false;
  bytes.reserve(d->size());
  for (const auto& b : *d) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      bytes.clear();
      return false;
    }
    bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  id = i->get<std::string>();
  return true;
}

void append_output_json(std::string& out, const std::string& id, const std::uint8_t* bytes, std::size_t n) {
  out += "[\"";
  out += kEventOutput;
  out += "\",{\"id\":";
  out += Json(id).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ",\"data\":[";
  char digits[4];
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out += ',';
    const auto end = std::to_chars(digits, digits + sizeof digits, bytes[k]).ptr;
    out.append(digits, end);
  }
  out += "]}]";
}

}  // namespace

bool EventQueue::push(std::string_view name, const Json& payload) {
  Entry entry;
  const bool output = output_parts(name, payload, entry.session, entry.bytes);
  std::unique_lock lock(mu_);
  if (output) {
    taken_.wait(lock, [&] { return closed_ || queued_[entry.session] < limits_.session_bytes; });
  }
  if (closed_) return false;
  const bool was_empty = entries_.empty();
  if (output) {
    queued_[entry.session] += entry.bytes.size();
    if (!entries_.empty() && !entries_.back().session.empty() && entries_.back().session == entry.session) {
      auto& last = entries_.back().bytes;
      last.insert(last.end(), entry.bytes.begin(), entry.bytes.end());
      return was_empty;
    }
  } else {
    entry.name = std::string(name);
    entry.payload = payload;
  }
  entries_.push_back(std::move(entry));
  return was_empty;
}

std::string EventQueue::take() {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return {};
  std::string out = "[";
  std::size_t room = limits_.batch_bytes;
  bool first = true;
  while (!entries_.empty() && room > 0) {
    Entry& e = entries_.front();
    if (!first) out += ',';
    first = false;
    if (e.session.empty()) {
      const std::string text = Json::array({e.name, e.payload}).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += text;
      room -= std::min(room, text.size());
      entries_.pop_front();
      continue;
    }
    const std::size_t n = std::min(room, e.bytes.size());
    append_output_json(out, e.session, e.bytes.data(), n);
    room -= n;
    auto& queued = queued_[e.session];
    queued -= n;
    if (n == e.bytes.size()) {
      if (queued == 0) queued_.erase(e.session);
      entries_.pop_front();
    } else {
      e.bytes.erase(e.bytes.begin(), e.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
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
