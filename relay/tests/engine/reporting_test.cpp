/*
 * Pins down the texts and decisions the relay engine produces without a network: error
 * descriptions and log lines, the mapping of terminal state words, reconnect delays and version
 * negotiation. The cases mostly sit in tables of inputs and exact expected values that a loop
 * passes to the function under test, so a changed wording or rule fails at the row that states it.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "nimbolux/relay/engine/limits.hpp"
#include "nimbolux/relay/engine/negotiation.hpp"
#include "nimbolux/relay/engine/reporting.hpp"

namespace nimbolux::relay {
namespace {

using protocol::Capability;
using protocol::RelayErrorCode;
namespace gb = cli::gui_bridge;

TEST(RelayError, DescriptionAndCodeTable) {
  struct Case {
    std::optional<RelayErrorCode> code;
    const char* description;
    const char* name;
    bool retryable;
  };
  // The word retryable stands inside the parentheses exactly in the rows whose flag is true, so
  // text and flag have to change together. Without a code the parentheses disappear and the name
  // falls back to unknown, which is not retryable.
  const Case cases[] = {
      {std::nullopt, "relay rejected connection: m", "unknown", false},
      {RelayErrorCode::invalid_room_id, "relay rejected connection (invalid_room_id): m", "invalid_room_id", false},
      {RelayErrorCode::server_at_capacity, "relay rejected connection (server_at_capacity retryable): m",
       "server_at_capacity", true},
      {RelayErrorCode::join_timeout, "relay rejected connection (join_timeout retryable): m", "join_timeout", true},
      {RelayErrorCode::frame_too_large, "relay rejected connection (frame_too_large): m", "frame_too_large", false},
      {RelayErrorCode::invalid_join, "relay rejected connection (invalid_join): m", "invalid_join", false},
      {RelayErrorCode::join_room_role_mismatch, "relay rejected connection (join_room_role_mismatch): m",
       "join_room_role_mismatch", false},
      {RelayErrorCode::peer_not_registered, "relay rejected connection (peer_not_registered): m",
       "peer_not_registered", false},
      {RelayErrorCode::admission_rejected, "relay rejected connection (admission_rejected): m", "admission_rejected",
       false},
      {RelayErrorCode::join_notification_failed,
       "relay rejected connection (join_notification_failed retryable): m", "join_notification_failed", true},
      {RelayErrorCode::heartbeat_timeout, "relay rejected connection (heartbeat_timeout retryable): m",
       "heartbeat_timeout", true},
      {RelayErrorCode::rate_limited, "relay rejected connection (rate_limited retryable): m", "rate_limited", true},
      {RelayErrorCode::room_expired, "relay rejected connection (room_expired): m", "room_expired", false},
      {RelayErrorCode::app_session_taken, "relay rejected connection (app_session_taken): m", "app_session_taken",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_error_description("m", c.code), c.description);
    const auto info = relay_error_code_info(c.code);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.retryable, c.retryable) << c.name;
  }
}

TEST(RelayError, ControlCharactersLeaveTheLogTheReportAndTheDescription) {
  // The one-byte controls (newline, return, escape, 0x7f) and the two-byte U+0085 must all go. The
  // no-break space later on starts with the same byte 0xc2 yet stays, so the filter has to judge
  // whole UTF-8 characters. Dropping the escape byte leaves its tail, [31m, as plain text.
  const std::string message = "bad\nline\r\x1b[31m\x7f\xc2\x85x \xc2\xa0\xe4\xb8\xad";
  EXPECT_EQ(relay_display_message(message), "badline[31mx \xc2\xa0\xe4\xb8\xad");
  // The description is printed by the child onto the desktop's terminal: no control character either.
  EXPECT_EQ(relay_error_description(message, std::nullopt), "relay rejected connection: badline[31mx \xc2\xa0\xe4\xb8\xad");
  EXPECT_EQ(relay_error_log_line(message, RelayErrorCode::rate_limited, std::nullopt),
            "relay error code=rate_limited retryable=true message=badline[31mx \xc2\xa0\xe4\xb8\xad");
  // The session field comes first and appears only when an id is given; the line above has none.
  EXPECT_EQ(relay_error_log_line("m", std::nullopt, std::string("s-1")),
            "relay error gui_session=s-1 code=unknown retryable=false message=m");
}

TEST(TerminalState, WordsAndLogLines) {
  struct Case {
    const char* word;
    std::optional<gb::GuiRelayState> state;
  };
  // Matching is exact and case-sensitive: live gives Paired, while Live, the word paired and the
  // empty word give no state.
  const Case cases[] = {
      {"disconnected", gb::GuiRelayState::Wait}, {"syncing", gb::GuiRelayState::Syncing},
      {"live", gb::GuiRelayState::Paired},       {"Live", std::nullopt},
      {"paired", std::nullopt},                  {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_state_for_terminal_state(c.word), c.state) << c.word;
  EXPECT_EQ(terminal_state_log_line("live", std::nullopt), "app terminal live");
  // A word without a state is still logged, exactly as it arrived.
  EXPECT_EQ(terminal_state_log_line("Live", std::string("abc")), "app terminal Live gui_session=abc");
}

TEST(Backoff, DoublesFromOneSecondUpToThirty) {
  using std::chrono::milliseconds;
  // Attempts 0 and 1 both wait one unit, then the delay doubles: attempt 5 gives 16 s, and attempt
  // 6 would give 32 s but is held at 30. The two huge attempts show that the doubling must not
  // overflow into a short delay.
  const std::uint32_t attempts[] = {0, 1, 2, 3, 4, 5, 6, 7, 100, UINT32_MAX};
  const long want_seconds[] = {1, 1, 2, 4, 8, 16, 30, 30, 30, 30};
  for (std::size_t i = 0; i < std::size(attempts); ++i) {
    EXPECT_EQ(backoff_delay(attempts[i]), milliseconds(want_seconds[i] * 1000)) << attempts[i];
  }
  RelayLimits quick;
  // The cap counts units, not seconds: attempt 6 gives 30 units of 2 ms, so 60 ms.
  quick.backoff_unit = milliseconds(2);
  EXPECT_EQ(backoff_delay(6, quick), milliseconds(60));
}

TEST(Negotiation, Table) {
  // Despite its name this holds just the two capabilities a peer must offer.
  const std::vector<Capability> all = {Capability::terminal_state, Capability::snapshot_recovery};
  struct Case {
    std::vector<std::uint16_t> versions;
    std::vector<Capability> offered;
    std::variant<protocol::HelloAckV2, protocol::ProtocolRejectV2> want;
  };
  // The highest offered version not above 2 wins, so {3, 1} gives 1. The version is checked before
  // the capabilities: the row with both lists empty reports only the version. An accepted list
  // comes back without duplicates and in enumeration order, and a rejection for capabilities names
  // just the missing ones.
  const Case cases[] = {
      {{1, 2, 3}, all, protocol::HelloAckV2{2, all}},
      {{3, 1}, all, protocol::HelloAckV2{1, all}},
      {{0}, all, protocol::HelloAckV2{0, all}},
      {{2, 2, 1}, all, protocol::HelloAckV2{2, all}},
      {{3, 4},
       all,
       protocol::ProtocolRejectV2{
           "no shared protocol version (peer offered [3, 4], CLI supports up to 2); upgrade the older side", {2}}},
      {{},
       {},
       protocol::ProtocolRejectV2{
           "no shared protocol version (peer offered [], CLI supports up to 2); upgrade the older side", {2}}},
      {{2},
       {Capability::terminal_streams, Capability::snapshot_recovery, Capability::terminal_state,
        Capability::terminal_state},
       protocol::HelloAckV2{
           2, {Capability::terminal_state, Capability::snapshot_recovery, Capability::terminal_streams}}},
      {{2},
       {},
       protocol::ProtocolRejectV2{
           "peer is missing mandatory capabilities [TerminalState, SnapshotRecovery]; upgrade the older side", {2}}},
      {{2},
       {Capability::terminal_state, Capability::compression},
       protocol::ProtocolRejectV2{"peer is missing mandatory capabilities [SnapshotRecovery]; upgrade the older side",
                                  {2}}},
      {{2},
       {Capability::snapshot_recovery},
       protocol::ProtocolRejectV2{"peer is missing mandatory capabilities [TerminalState]; upgrade the older side",
                                  {2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(negotiation::hello_ack_for(protocol::HelloV2{c.versions, c.offered}), c.want);
  }
  // Every capability offered: all ten come back, in the enumeration's order.
  std::vector<Capability> every;
  // Offered backwards from 9 to 0, so the order checked below cannot come from echoing the offer.
  for (int i = 9; i >= 0; --i) every.push_back(static_cast<Capability>(i));
  // std::get throws if the answer is a rejection, which fails the test here.
  auto ack = std::get<protocol::HelloAckV2>(negotiation::hello_ack_for(protocol::HelloV2{{2}, every}));
  ASSERT_EQ(ack.capabilities.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ack.capabilities[i], static_cast<Capability>(i));
}

}  // namespace
}  // namespace nimbolux::relay
