// The terminal records through the probe's command line.
#include <gtest/gtest.h>

#include "registry.hpp"

namespace nimbolux::wire_probe {
namespace {

// Demands status 0, so it suits results and decoding errors but not usage errors. The check is
// non-fatal: a failed run still returns whatever was printed.
std::string run(std::vector<std::string> args) {
  Registry reg;
  add_terminal_types(reg);
  std::string out, err;
  EXPECT_EQ(run_probe(reg, args, out, err), 0) << err;
  return out;
}

// The ack is already canonical, so it comes back unchanged and its size equals its own 75 bytes.
// Shorter inputs grow: the 4-byte row 93 05 c2 90 counts as 26. TerminalColor is tried on both
// paths with one expected output, since its direct and held readers are separate code.
TEST(WireProbeTerminal, DecodeAndSize) {
  const std::string ack =
      "82b973656c65637465645f70726f746f636f6c5f76657273696f6e02ac6361706162696c697469657392ae7465726d696e616c5f73746174"
      "65b1736e617073686f745f7265636f76657279";
  EXPECT_EQ(run({"decode", "HelloAckV2", ack}), "ok " + ack + "\n");
  EXPECT_EQ(run({"size", "HelloAckV2", ack}), "75\n");
  EXPECT_EQ(run({"decode", "HelloAckV2", "91 02"}),
            "err invalid length 1, expected struct HelloAckV2 with 2 elements\n");
  EXPECT_EQ(run({"decode", "PatchOp", "09"}), "ok a462656c6c\n");
  EXPECT_EQ(run({"size", "TerminalRow", "93 05 c2 90"}), "26\n");
  EXPECT_EQ(run({"decode", "TerminalColor", "81 01 05"}), "ok 81a7696e646578656405\n");
  EXPECT_EQ(run({"decode", "TerminalColor", "81 01 05", "--held"}), "ok 81a7696e646578656405\n");
}

// This list is kept by hand, so a new type in add_terminal_types is covered once its name is added
// here.
TEST(WireProbeTerminal, EveryTypeRegistered) {
  Registry reg;
  add_terminal_types(reg);
  for (const char* name :
       {"HelloV2", "HelloAckV2", "ProtocolRejectV2", "TerminalColor", "CellAttr", "TerminalCell", "CellRun",
        "TerminalRow", "CursorState", "TerminalModes", "PaletteState", "TerminalSnapshotV2", "TerminalPatchV2",
        "PatchOp", "InputEventV2", "InputAckV2", "ResizeEventV2", "ResizeAckV2", "TerminalTranscriptEntryV2",
        "RequestTranscriptV2", "TranscriptChunkV2", "ResumeV2", "ResumeAcceptedV2", "RenderAckV2",
        "RequestSnapshotV2", "TerminalStreamV2", "TerminalStreamMessageV2", "CliStatus", "CliMetadata"}) {
    const ProbeType* t = reg.find(name);
    // Must be the fatal form, because the next check dereferences t.
    ASSERT_NE(t, nullptr) << name;
    // An empty std::function tests false, so this fails for a type built without a size.
    EXPECT_TRUE(t->size) << name;
  }
}

}  // namespace
}  // namespace nimbolux::wire_probe
