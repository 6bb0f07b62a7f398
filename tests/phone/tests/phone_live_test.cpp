// The simulated phone against the test relay and a desktop side assembled from
// the landed pieces: pairing material, the secure join, the secure session and
// a terminal core whose messages the phone applies.
#include "nimbolux/phone/simulated_phone.hpp"

#include <gtest/gtest.h>

#include "desktop_side.hpp"
#include "nimbolux/relay/engine/negotiation.hpp"
#include "nimbolux/terminal/terminal_core.hpp"
#include "test_relay_process.hpp"

namespace nimbolux::phone {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSide;

PairingLink link_of(const DesktopSide& desktop) {
  auto link = parse_pairing_url(desktop.pairing_url());
  EXPECT_TRUE(link);
  return *link;
}

// A test relay with the desktop side already in its room.
class PhoneLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.join());
    ASSERT_TRUE(relay_server.wait_for("joined cli " + desktop.material().room));
  }

  relay::testing::TestRelayProcess relay_server;
  DesktopSide desktop{relay_server.ws_url()};
};

TEST_F(PhoneLive, JoinsDerivesTheDesktopsKeysAndTalksBothWays) {
  PhoneOptions options;
  options.input_stream_id = "phone-test";
  SimulatedPhone phone(link_of(desktop), options);
  auto connected = phone.connect();
  ASSERT_TRUE(connected) << connected.error().chain();
  ASSERT_TRUE(phone.wait_for_session(60s)) << phone.state().close_reason;
  auto accepted = desktop.await_phone();
  ASSERT_TRUE(accepted) << accepted.error().chain();

  // Phone → desktop: the hello offers every capability and is answered.
  ASSERT_TRUE(phone.send_hello());
  auto hello = desktop.next_of<protocol::HelloV2>();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->protocol_versions, std::vector<std::uint16_t>{2});
  EXPECT_EQ(hello->capabilities, all_capabilities());
  ASSERT_TRUE(desktop.send(std::get<protocol::HelloAckV2>(relay::negotiation::hello_ack_for(*hello))));
  ASSERT_TRUE(phone.wait_until([](const PhoneState& s) { return s.hello_ack.has_value(); }, 60s));
  EXPECT_EQ(phone.state().hello_ack->selected_protocol_version, 2);

  // Desktop → phone: a terminal run's snapshot and patches land on the phone's screen,
  // and the phone acknowledges what it rendered.
  terminal::TerminalCore core(terminal::TerminalCoreConfig{"run-1", 64, 40, 6});
  auto snapshot = core.snapshot_messages(true);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(desktop.send_all(*snapshot));
  const std::string output = "hello phone\r\nsecond line";
  auto batch = core.feed_vt_bytes_transport_batch(
      std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()));
  ASSERT_TRUE(batch);
  const auto patches = std::move(*batch).into_messages();
  ASSERT_FALSE(patches.empty());
  ASSERT_TRUE(desktop.send_all(patches));
  ASSERT_TRUE(phone.wait_until([&](const PhoneState& s) { return s.terminal.state_seq == core.state_seq(); }, 60s))
      << phone.screen_text();
  EXPECT_EQ(phone.state().screen_lines()[0], "hello phone");
  EXPECT_EQ(phone.state().screen_lines()[1], "second line");
  auto render_ack = desktop.next_of<protocol::RenderAckV2>();
  ASSERT_TRUE(render_ack);
  EXPECT_EQ(render_ack->terminal_run_id, "run-1");

  // Numbered input is kept until acknowledged, and resent with its number.
  auto seq = phone.send_input("ls\r");
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 1u);
  auto input = desktop.next_of<protocol::InputEventV2>();
  ASSERT_TRUE(input);
  EXPECT_EQ(*input, (protocol::InputEventV2{"phone-test", 1, {'l', 's', '\r'}}));
  EXPECT_EQ(phone.state().unacknowledged.size(), 1u);
  ASSERT_TRUE(phone.resend_unacknowledged());
  auto again = desktop.next_of<protocol::InputEventV2>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->input_seq, 1u);
  ASSERT_TRUE(desktop.send(protocol::InputAckV2{"phone-test", 1}));
  ASSERT_TRUE(phone.wait_until([](const PhoneState& s) { return s.unacknowledged.empty(); }, 60s));
  EXPECT_EQ(phone.state().last_input_ack, 1u);

  // Resize and resume carry the input acknowledged and the view held.
  ASSERT_TRUE(phone.send_resize(100, 30));
  auto resize = desktop.next_of<protocol::ResizeEventV2>();
  ASSERT_TRUE(resize);
  EXPECT_EQ(*resize, (protocol::ResizeEventV2{1, 100, 30, "phone-test", 1}));
  ASSERT_TRUE(phone.send_resume());
  auto resume = desktop.next_of<protocol::ResumeV2>();
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->terminal_run_id, std::optional<std::string>("run-1"));
  EXPECT_EQ(resume->last_applied_state_seq, core.state_seq());
  EXPECT_EQ(resume->last_snapshot_id, std::optional<std::uint64_t>(core.snapshot_id()));
  EXPECT_EQ(resume->last_input_ack, 1u);

  // A workspace request is answered by its request id.
  auto request_id = phone.send_workspace_request("project-1", protocol::WorkspaceRequest{});
  ASSERT_TRUE(request_id);
  auto request = desktop.next_of<protocol::WorkspaceRequestEnvelope>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request_id, *request_id);
  EXPECT_EQ(request->project_id, "project-1");
  protocol::WorkspaceResponseEnvelope response;
  response.request_id = *request_id;
  response.project_id = "project-1";
  ASSERT_TRUE(desktop.send(response));
  auto answer = phone.await_workspace_response(*request_id, 60s);
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, response);

  EXPECT_TRUE(phone.state().errors.empty()) << phone.state().errors.front();
}

TEST_F(PhoneLive, AWrongProofIsRefusedByTheDesktopSide) {
  SimulatedPhone phone(link_of(desktop));
  auto join = app_join_frame(phone.link(), phone.identity());
  (*join.pairing_token_proof)[0] ^= 1;
  ASSERT_TRUE(phone.connect_with(join));
  auto accepted = desktop.await_phone();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().chain(), "invalid pairing token proof");
}

TEST_F(PhoneLive, AWrongAdmissionIsRejectedByTheRelay) {
  SimulatedPhone phone(link_of(desktop));
  auto join = app_join_frame(phone.link(), phone.identity());
  (*join.relay_admission)[0] ^= 1;
  // The relay closes right after its answer, which may cut the join's send short.
  (void)phone.connect_with(join);
  ASSERT_TRUE(phone.wait_until([](const PhoneState& s) { return !s.connected; }, 60s));
  const PhoneState s = phone.state();
  EXPECT_FALSE(s.session);
  ASSERT_EQ(s.relay_event_count("error admission_rejected"), 1u);
  EXPECT_TRUE(relay_server.wait_for("rejected app " + desktop.material().room));
}

TEST_F(PhoneLive, RejoiningWithTheSameIdentityKeepsTheKeysAndSequence) {
  SimulatedPhone phone(link_of(desktop));
  ASSERT_TRUE(phone.connect());
  ASSERT_TRUE(phone.wait_for_session(60s));
  ASSERT_TRUE(desktop.await_phone());
  const crypto::SessionKeys first = desktop.keys();
  ASSERT_TRUE(phone.send_heartbeat());
  ASSERT_TRUE(desktop.next_of<protocol::PlainMsgHeartbeat>());

  phone.disconnect();
  ASSERT_TRUE(relay_server.wait_for("left app"));
  ASSERT_TRUE(phone.reconnect());
  ASSERT_TRUE(phone.wait_for_session(60s));
  ASSERT_TRUE(desktop.await_phone());
  EXPECT_TRUE(desktop.keys() == first);
  EXPECT_EQ(phone.state().sessions_opened, 1u);
  // The desktop side kept its session: the next frame continues the numbers.
  ASSERT_TRUE(phone.send_heartbeat());
  ASSERT_TRUE(desktop.next_of<protocol::PlainMsgHeartbeat>());
}

}  // namespace
}  // namespace nimbolux::phone
