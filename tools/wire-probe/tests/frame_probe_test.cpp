// The frame and inner-message types and the payload commands of the probe.
#include <gtest/gtest.h>

#include "registry.hpp"

namespace nimbolux::wire_probe {
namespace {

struct ProbeRun {
  int status;
  std::string out;
  std::string err;
};

// Follows the same dispatch as main: payload commands first, then run_probe when the status is
// negative. A fresh registry for each call keeps the cases independent.
ProbeRun probe(std::vector<std::string> args) {
  Registry reg;
  add_frame_types(reg);
  ProbeRun r;
  r.status = run_payload_command(args, r.out, r.err);
  if (r.status < 0) r.status = run_probe(reg, args, r.out, r.err);
  return r;
}

TEST(WireProbeFrame, Table) {
  // Expected text includes the final newline. Index 0x17 is 23, one past the last PlainMsg
  // variant, 22. The 600 hex digits stand for 300 bytes of 0xaa, enough repetition to shrink to 8
  // bytes with the leading 01; with --no-compression the same bytes follow a 00. Input 81a9 has
  // neither lead byte and is returned unchanged.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"decode", "OuterFrame", "07"}, "ok a470696e67\n"},
      {{"decode", "OuterFrame", "81a470696e6700"}, "err wrong msgpack marker FixPos(0)\n"},
      {{"size", "OuterFrame", "a470696e67"}, "5\n"},
      {{"decode", "PlainMsg", "8111c0"}, "ok a9686561727462656174\n"},
      {{"decode", "PlainMsg", "8117c0"}, "err invalid value: integer `23`, expected variant index 0 <= i < 23\n"},
      {{"size", "PlainMsg", "a9686561727462656174"}, "10\n"},
      {{"frame-payload", "81a9"}, "ok 0081a9\n"},
      {{"frame-payload", std::string(600, 'a')}, "ok 015bb56a14100b00\n"},
      {{"frame-payload", std::string(600, 'a'), "--no-compression"}, "ok 00" + std::string(600, 'a') + "\n"},
      {{"unframe-payload", "0081a9"}, "ok 81a9\n"},
      {{"unframe-payload", "81a9"}, "ok 81a9\n"},
      {{"unframe-payload", "015bb56a14100b00"}, "ok " + std::string(600, 'a') + "\n"},
      {{"unframe-payload", "01ff"}, "err invalid DEFLATE payload: deflate decompression error\n"},
      {{"unframe-payload", "01"}, "err truncated DEFLATE stream\n"},
  };
  for (const auto& [args, want] : cases) {
    ProbeRun r = probe(args);
    // Status 0 is right for the err rows too, since a decoding error is printed as a result.
    EXPECT_EQ(r.status, 0) << args[0] << " " << r.err;
    EXPECT_EQ(r.out, want) << args[0] << " " << args[1];
  }
}

TEST(WireProbeFrame, PayloadUsage) {
  // The command alone fails the argument count; zz in the next line gets past it and fails in
  // parse_hex.
  EXPECT_EQ(probe({"unframe-payload"}).status, 2);
  EXPECT_EQ(probe({"frame-payload", "zz"}).status, 2);
}

}  // namespace
}  // namespace nimbolux::wire_probe
