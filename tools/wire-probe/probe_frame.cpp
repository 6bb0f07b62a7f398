// The relay frame, the inner message, and the payload marker commands.
#include <string>
#include <vector>

#include "nimbolux/protocol/compression.hpp"
#include "nimbolux/protocol/frame.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "registry.hpp"

namespace nimbolux::wire_probe {

// Passing nullptr as the held reader makes make_type leave has_held false, so run_probe answers
// --held for these two names with a usage error before any decoding starts.
void add_frame_types(Registry& reg) {
  // Both are read whole from the start of the bytes, exactly as the relay
  // session reads them (no held form).
  reg.add(make_type<protocol::OuterFrame>(
      "OuterFrame", [](protocol::Reader& r) { return protocol::decode_frame(r.input().subspan(r.position())); },
      nullptr, [](auto& w, const protocol::OuterFrame& f) { protocol::write_frame(w, f); }));
  reg.add(make_type<protocol::PlainMsg>(
      "PlainMsg", [](protocol::Reader& r) { return protocol::decode_plain_msg(r.input().subspan(r.position())); },
      nullptr, [](auto& w, const protocol::PlainMsg& m) { protocol::PlainMsg::serialize(w, m); }));
}

namespace {

const char kPayloadUsage[] =
    "usage: wire-probe frame-payload HEX [--no-compression]\n"
    "       wire-probe unframe-payload HEX\n";

int payload_usage(std::string& err, const std::string& why) {
  err += "wire-probe: " + why + "\n";
  err += kPayloadUsage;
  return 2;
}

}  // namespace

// Gets the arguments ahead of run_probe. The -1 for other commands leaves out and err untouched,
// so the caller can pass the same strings on to run_probe.
int run_payload_command(const std::vector<std::string>& args, std::string& out, std::string& err) {
  if (args.empty() || (args[0] != "frame-payload" && args[0] != "unframe-payload")) return -1;
  const bool framing = args[0] == "frame-payload";
  bool allow = true;
  std::string hex_text;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The flag has meaning while framing; under unframe-payload it is joined to the hex text,
    // which parse_hex then refuses. Other arguments are concatenated, so the hex may be split: 81
    // a9 reads as 81a9.
    if (framing && args[i] == "--no-compression") allow = false;
    else hex_text += args[i];
  }
  if (args.size() < 2) return payload_usage(err, "missing HEX");
  auto bytes = protocol::parse_hex(hex_text);
  if (!bytes) return payload_usage(err, "not hexadecimal: " + hex_text);
  if (framing) {
    out += "ok " + protocol::to_hex(protocol::compression::frame_payload(*bytes, allow)) + "\n";
    return 0;
  }
  // A payload that fails to unframe is still an answer: its message goes to out after "err" and
  // the status stays 0, while status 2 is kept for a misused command line.
  auto res = protocol::compression::unframe_payload(*bytes);
  out += res.ok() ? "ok " + protocol::to_hex(res->bytes()) : "err " + res.error().message;
  out += "\n";
  return 0;
}

}  // namespace nimbolux::wire_probe
