// The workspace types in the probe: both paths where a type has them, sizes,
// and the direct-only envelopes.
#include <gtest/gtest.h>

#include "registry.hpp"

namespace nimbolux::wire_probe {
namespace {

struct ProbeResult {
  int status;
  std::string out, err;
};

ProbeResult records_run(std::vector<std::string> args) {
  Registry reg;
  add_workspace_record_types(reg);
  ProbeResult r;
  r.status = run_probe(reg, args, r.out, r.err);
  return r;
}

TEST(WireProbeWorkspace, BothPathsSizesAndDirectOnlyTypes) {
  // A descriptor keyed by uint 16 index 2: a field on the direct path, refused when held.
  const std::string desc = "8700a17301a174cd0002500318040005c206c0";
  EXPECT_EQ(records_run({"decode", "ShellDescriptor", desc}).out,
            "ok 87a87368656c6c5f6964a173a57469746c65a174a4636f6c7350a4726f777318af6c6173745f6f75747075745f73657100"
            "a6657869746564c2a9657869745f636f6465c0\n");
  EXPECT_EQ(records_run({"decode", "ShellDescriptor", desc, "--held"}).out,
            "err invalid type: integer `2`, expected field identifier\n");
  EXPECT_EQ(records_run({"size", "ShellDescriptor", desc}).out, "68\n");

  // The ack response and the timeout error result.
  EXPECT_EQ(records_run({"decode", "WorkspaceResponse", "81a46b696e64a361636b"}).out, "ok 81a46b696e64a361636b\n");
  EXPECT_EQ(records_run({"size", "WorkspaceResult", "81a345727283a4636f6465a774696d656f7574a76d657373616765a0a9726574727961626c65c3"}).out,
            "39\n");
  const ProbeResult held_envelope = records_run({"decode", "WorkspaceResponseEnvelope", "c0", "--held"});
  EXPECT_EQ(held_envelope.status, 2);
  EXPECT_NE(held_envelope.err.find("has no held reading"), std::string::npos);

  // A preview's empty array lacks its kind on both paths.
  EXPECT_EQ(records_run({"decode", "FilePreview", "90"}).out, "err missing field `kind`\n");
  EXPECT_EQ(records_run({"decode", "FilePreview", "90", "--held"}).out, "err missing field `kind`\n");

  const std::string types = records_run({"types"}).out;
  for (const char* name : {"DirectoryEntry", "GitStatus", "ShellSnapshot", "WorkspaceEventEnvelope",
                           "WorkspaceResponseEnvelope", "WorkspaceErrorCode", "FilePreview"})
    EXPECT_NE(types.find(std::string(name) + "\n"), std::string::npos) << name;
}

}  // namespace
}  // namespace nimbolux::wire_probe
