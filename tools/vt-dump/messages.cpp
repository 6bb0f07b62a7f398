/*
 * Runs a byte stream through a terminal core and writes the resulting messages as text lines. The
 * core's opening snapshot messages come first; the input then goes in slice by slice, and each
 * slice's messages are printed under a numbered header before the next is fed. One core serves the
 * whole run, so the order of slices matters. Text is appended to `out`, which keeps the earlier
 * lines when a later step fails.
 */
#include "messages.hpp"

#include <variant>
#include <vector>

#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/protocol/hex.hpp"
#include "nimbolux/protocol/plain_msg.hpp"

namespace nimbolux::vt_dump {
namespace {

// Encodes the message itself, so the size and hex are those of the encoded bytes; kinds other than
// snapshot and patch get no number fields.
void describe(const protocol::PlainMsg& msg, std::string& out) {
  using std::to_string;
  const std::vector<std::uint8_t> bytes = protocol::encode_plain_msg(msg);
  out += msg.wire_name();
  if (const auto* s = std::get_if<protocol::TerminalSnapshotV2>(&msg.value)) {
    out += " snapshot_id=" + to_string(s->snapshot_id) + " state_seq=" + to_string(s->state_seq);
  } else if (const auto* p = std::get_if<protocol::TerminalPatchV2>(&msg.value)) {
    out += " base_snapshot_id=" + to_string(p->base_snapshot_id) + " state_seq=" + to_string(p->from_state_seq) +
           ".." + to_string(p->to_state_seq) + " ops=" + to_string(p->ops.size());
  }
  out += " bytes=" + to_string(bytes.size()) + " hex=" + protocol::to_hex(bytes) + "\n";
}

}  // namespace

int dump_messages(std::span<const std::uint8_t> input, const MessagesOptions& options, std::string& out,
                  std::string& err) {
  terminal::TerminalCore core(terminal::TerminalCoreConfig{"vt-dump", terminal::kDefaultRetainedPatchLimit, options.cols, options.rows});
  auto first = core.snapshot_messages(false);
  if (!first.ok()) {
    err = first.error().message;
    return 1;
  }
  out += "# bootstrap\n";
  for (const protocol::PlainMsg& m : *first) describe(m, out);

  // Empty input makes the step 0, but the loop below then never runs, so it cannot spin.
  const std::size_t step = options.batch == 0 ? input.size() : options.batch;
  std::size_t k = 0;
  for (std::size_t at = 0; at < input.size(); at += step) {
    // The last slice may be short: 13 bytes in batches of 5 give 5, 5 and 3.
    const std::span<const std::uint8_t> bytes = input.subspan(at, std::min(step, input.size() - at));
    out += "# batch " + std::to_string(++k) + ": " + std::to_string(bytes.size()) + " bytes\n";
    auto batch = core.feed_vt_bytes_transport_batch(bytes);
    if (!batch.ok()) {
      err = batch.error().message;
      return 1;
    }
    for (const protocol::PlainMsg& m : std::move(*batch).into_messages()) describe(m, out);
  }
  return 0;
}

}  // namespace nimbolux::vt_dump
