// The probe on workspace requests: both orders of "op" and "args", the held
// reading of argument records and enumerations, and sizes.
#include <gtest/gtest.h>

#include "registry.hpp"

namespace nimbolux::wire_probe {
namespace {

std::string request_run(std::vector<std::string> args) {
  Registry reg;
  add_workspace_request_types(reg);
  std::string out, err;
  const int status = run_probe(reg, args, out, err);
  return status == 0 ? out : "status " + std::to_string(status) + ": " + err;
}

TEST(WireProbeWorkspaceRequest, Vectors) {
  // {"op": "git_reset", "args": {"oid": "abc", "mode": "hard"}} and its args-first twin.
  const std::string reset_args = "82a36f6964a3616263a46d6f6465a468617264";
  const std::string op_first = "82a26f70a9676974 5f7265736574 a461726773" + reset_args;
  const std::string args_first = "82a461726773" + reset_args + "a26f70a9676974 5f7265736574";
  const std::string canonical = "ok 82a26f70a9676974" "5f7265736574" "a461726773" + reset_args + "\n";
  EXPECT_EQ(request_run({"decode", "WorkspaceRequest", op_first}), canonical);
  EXPECT_EQ(request_run({"decode", "WorkspaceRequest", args_first}), canonical);
  EXPECT_EQ(request_run({"size", "WorkspaceRequest", op_first}), "38\n");
  EXPECT_EQ(request_run({"decode", "WorkspaceRequest", "91aa7368656c6c5f6c697374"}),
            "err invalid length 1, expected adjacently tagged enum WorkspaceRequest\n");
  EXPECT_NE(request_run({"decode", "WorkspaceRequest", op_first, "--held"}).find("has no held reading"), std::string::npos);

  // The mode as a bare index: read from bytes, refused when held.
  EXPECT_EQ(request_run({"decode", "GitResetMode", "02"}), "ok a468617264\n");
  EXPECT_EQ(request_run({"decode", "GitResetMode", "02", "--held"}),
            "err invalid type: integer `2`, expected string or map\n");
  EXPECT_EQ(request_run({"decode", "WorkspaceRequest::ShellInput", "83 00a178 0107 02c4026869", "--held"}),
            "err invalid type: byte array, expected a sequence\n");
  EXPECT_EQ(request_run({"decode", "WorkspaceRequest::ShellInput", "83 00a178 0107 02c4026869"}),
            "ok 83a87368656c6c5f6964a178a9696e7075745f73657107a5627974657" "3c4026869\n");
  EXPECT_EQ(request_run({"decode", "GitDiffTarget", "92a6636f6d6d6974a3616263", "--held"}),
            "ok 82a46b696e64a6636f6d6d6974a36f6964a3616263\n");
  EXPECT_EQ(request_run({"decode", "WorkspaceRequestEnvelope", "90"}),
            "err invalid length 0, expected struct WorkspaceRequestEnvelope with 5 elements\n");
}

}  // namespace
}  // namespace nimbolux::wire_probe
