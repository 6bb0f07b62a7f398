/*
 * Filters what the local terminal sends before it goes on to the tool: BEL bytes are counted as
 * mode toggles, terminal reports and string sequences are removed, and other input passes.
 * filter() takes input in chunks of any size; a sequence cut off at the end of one chunk is kept
 * in `pending` and joined to the next, and flush() gives up whatever is still held.
 */
#include "nimbolux/relay/local/input_filter.hpp"

#include <algorithm>
#include <utility>

#include "escape_scan.hpp"

namespace nimbolux::relay {
namespace {

using escape_scan::End;
using escape_scan::kBel;
using escape_scan::kEsc;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The terminal's reports that never reach the tool.
bool is_terminal_report(std::string_view s) {
  if (s == "\x1b[I" || s == "\x1b[O") return true;  // focus in, focus out
  // `s` must be a complete control sequence of at least three bytes; `params` is what lies between
  // ESC [ and the final byte.
  const char final_byte = s.back();
  const std::string_view params = s.substr(2, s.size() - 3);
  if (final_byte == 'c' && (params.starts_with('?') || params.starts_with('>'))) return true;  // device attributes
  if (final_byte == 'y' && params.starts_with('?')) return true;                               // mode reports
  if (final_byte == 't' && !params.empty()) {                                                  // window reports
    return std::all_of(params.begin(), params.end(), [](char c) { return is_digit(c) || c == ';'; });
  }
  if (final_byte == 'x' && !params.empty()) {  // terminal parameters
    return std::all_of(params.begin(), params.end(), [](char c) {
      return is_digit(c) || c == ' ' || c == '!' || c == '"' || c == '$' || c == '\'' || c == ';' || c == '>' ||
             c == '?';
    });
  }
  return false;
}

bool is_string_introducer(char c) { return c == 'P' || c == ']' || c == '^' || c == '_'; }

}  // namespace

FilteredInput LocalInputFilter::filter(std::string_view chunk) {
  // This empties `pending` and may own the joined bytes that `b` views, so it has to outlive `b`.
  escape_scan::HeldJoin held(pending, pending_scanned_, chunk);
  const std::string_view b = held.bytes();

  FilteredInput out;
  out.bytes.reserve(b.size());
  std::size_t p = 0;
  while (p < b.size()) {
    const char c = b[p];
    // A BEL that ends a string sequence is consumed with that sequence below and does not count as
    // a toggle.
    if (c == kBel) {
      ++out.mode_toggles;
      ++p;
      continue;
    }
    if (c != kEsc) {
      out.bytes += c;
      ++p;
      continue;
    }
    if (p + 1 == b.size()) {
      // A lone ESC may be the start of a sequence whose next byte has yet to arrive, so it waits
      // for the next chunk or flush().
      held.hold(p);
      break;
    }
    const char kind = b[p + 1];
    if (!is_string_introducer(kind) && kind != '[') {
      // Only the ESC is passed on, and the next byte is examined afresh: in ESC ESC [ A the second
      // ESC starts a sequence.
      out.bytes += c;
      ++p;
      continue;
    }
    const std::size_t from = held.scan_from(p);
    const escape_scan::Scan scan = kind == '['
                                       ? escape_scan::find_control_end(b, p, from, kMaxInputSequenceBytes)
                                       : escape_scan::find_string_end(b, p, from, kMaxInputSequenceBytes);
    if (scan.kind == End::incomplete) {
      held.hold(p);
      break;
    }
    if (scan.kind == End::too_long) {
      // Not a sequence after all: the introducer is typed text, scanning resumes after it.
      out.bytes.append(b.substr(p, 2));
      p += 2;
      continue;
    }
    const std::string_view s = b.substr(p, scan.end - p);
    // Strings are dropped whole. An arrow key such as ESC [ A is no report and goes through.
    if (kind == '[' && !is_terminal_report(s)) out.bytes += s;
    p = scan.end;
  }
  return out;
}

std::string LocalInputFilter::flush() {
  // The count describes the bytes in `pending`, so both are reset together. The held bytes come
  // back unfiltered.
  pending_scanned_ = 0;
  return std::exchange(pending, {});
}

}  // namespace nimbolux::relay
