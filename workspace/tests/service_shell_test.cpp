/*
 * Exercises the shell of a workspace both through shell requests and through direct calls on the
 * service, and shows that the two routes act on the same shell. While a shell is open, a further
 * create or ensure call answers with its id, and once it is closed the list is empty again.
 */
#include "nimbolux/workspace/service.hpp"

#include <gtest/gtest.h>

#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

namespace op = protocol::request_op;
using protocol::WorkspaceErrorCode;
using protocol::WorkspaceResponse;
using testing::TempDir;

constexpr const char* kProject = "0123456789abcdef0123456789abcdef";

// No key is sent, so the second create below is handled by the service and not replayed from its
// cache.
protocol::WorkspaceResponseEnvelope run(WorkspaceService& s, protocol::WorkspaceRequest operation) {
  return s.execute({"r", kProject, UINT64_MAX, std::nullopt, std::move(operation)});
}
// Returns a reference into the envelope. With a temporary from run it is valid until the end of
// the full expression, so callers copy whatever they keep. An error result makes it throw.
const WorkspaceResponse& ok(const protocol::WorkspaceResponseEnvelope& r) {
  return std::get<WorkspaceResponse>(r.result);
}

TEST(ServiceShells, CreateListsOneShellAndASecondCreateAnswersItWithoutStartingAnother) {
  TempDir dir;
  WorkspaceService service(dir.path(), kProject);
  // Alternative 11 of the response variant is the shell list and 12 is a shell snapshot.
  EXPECT_TRUE(std::get<11>(ok(run(service, op::ShellList{}))).empty());

  const auto created = run(service, op::ShellCreate{100, 30});
  ASSERT_EQ(protocol::response_kind(ok(created)), protocol::WorkspaceResponseKind::shell_created);
  const protocol::ShellSnapshot first = std::get<12>(ok(created));
  EXPECT_EQ(first.descriptor.cols, 100);
  EXPECT_EQ(first.descriptor.rows, 30);

  const auto again = run(service, op::ShellCreate{80, 24});
  const protocol::ShellSnapshot second = std::get<12>(ok(again));
  EXPECT_EQ(second.descriptor.shell_id, first.descriptor.shell_id);
  // The repeated create sends no output: the bytes are empty and both ends of the range stand at
  // the shell's latest sequence number, so the snapshot tells where the stream is without carrying
  // the screen.
  EXPECT_EQ(second.first_output_seq, second.descriptor.last_output_seq);
  EXPECT_EQ(second.last_output_seq, second.descriptor.last_output_seq);
  EXPECT_TRUE(second.bytes.empty());
  EXPECT_FALSE(second.complete_screen);

  const auto listed = std::get<11>(ok(run(service, op::ShellList{})));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].shell_id, first.descriptor.shell_id);

  // The direct call finds the shell that the request created, although it asks for yet another
  // size.
  auto shared = service.ensure_workspace_shell(120, 40);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->shell_id, first.descriptor.shell_id);

  EXPECT_EQ(protocol::response_kind(ok(run(service, op::ShellClose{first.descriptor.shell_id}))),
            protocol::WorkspaceResponseKind::ack);
  EXPECT_TRUE(std::get<11>(ok(run(service, op::ShellList{}))).empty());
}

TEST(ServiceShells, WorkspaceShellIsCreatedOnceAndClosedOnce) {
  TempDir dir;
  WorkspaceService service(dir.path(), kProject);
  EXPECT_TRUE(service.close_workspace_shell().ok());  // nothing to close
  auto shell = service.ensure_workspace_shell(80, 24);
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  EXPECT_EQ(service.shells().active_shell_id(), shell->shell_id);
  EXPECT_TRUE(service.close_workspace_shell().ok());
  // The active id and the list are separate views, and closing has to clear both.
  EXPECT_EQ(service.shells().active_shell_id(), std::nullopt);
  EXPECT_TRUE(service.shells().list().empty());
}

TEST(ServiceShells, CloseAllAnswersAckAndUnknownShellIsAnError) {
  TempDir dir;
  WorkspaceService service(dir.path(), kProject);
  ASSERT_TRUE(service.ensure_workspace_shell(80, 24).ok());
  EXPECT_EQ(protocol::response_kind(ok(run(service, op::ShellCloseAll{}))), protocol::WorkspaceResponseKind::ack);
  EXPECT_TRUE(service.shells().list().empty());
  // Closing by an unknown id is an error, unlike close_workspace_shell, which succeeds when
  // nothing is open.
  const auto missing = run(service, op::ShellClose{"no-such-shell"});
  ASSERT_TRUE(std::holds_alternative<protocol::WorkspaceError>(missing.result));
}

}  // namespace
}  // namespace nimbolux::workspace
