/*
 * Runs the secure session with the real PlainMsg codec. Messages are encoded, sealed into wire
 * bytes, read back as frames and opened by a session at the other end that holds the same
 * reference keys. The tests pin the bytes of a heartbeat, compare messages after a round trip with
 * and without compression, and check the error for an authentic payload that cannot be read.
 */
#include <gtest/gtest.h>

#include "secure_test_support.hpp"

namespace nimbolux::cli {
namespace {

using protocol::Direction;
using protocol::FrameData;
using protocol::OuterFrame;
using protocol::PlainMsg;
using namespace testing;

constexpr std::uint64_t kLimit = protocol::kMaxRelayMessageBytes;

// The bytes must hold a data frame: std::get throws for any other frame type.
FrameData as_data(const SecureBytes& wire) { return std::get<FrameData>(protocol::decode_frame(wire)->value); }

SecureSession desktop_receiver() { return SecureSession(std::string(kRoom), reference_keys(), Direction::app_to_cli); }

TEST(SecurePlainMsgTest, ReferenceHeartbeatThroughTheSession) {
  SecureSession s = desktop_receiver();
  auto wire = s.encode_wire(Direction::cli_to_app, PlainMsg{PlainMsg::Heartbeat{}}, kLimit);
  ASSERT_TRUE(wire.ok()) << wire.error().chain();
  const FrameData d = as_data(*wire);
  // 26 bytes: the 10 bytes of plaintext shown below plus a 16-byte tag.
  EXPECT_EQ(protocol::to_hex(d.ciphertext), "9d2a71f2f1522faec58e28b62225e70d08e957e6a04fda6bbe86");
  EXPECT_EQ(d.seq, 1u);
  // With false no compression marker is put in front. a9 is the MessagePack header of a 9-byte
  // string, followed by the text "heartbeat".
  auto plain = secure::encode_outbound_plaintext(PlainMsg{PlainMsg::Heartbeat{}}, false);
  EXPECT_EQ(protocol::to_hex(*plain), "a9686561727462656174");
}

TEST(SecurePlainMsgTest, PhoneMessagesRoundTripMarkedAndUnmarked) {
  const PlainMsg messages[] = {
      PlainMsg{protocol::InputEventV2{"stream-1", 7, {0x1b, '[', 'A'}}},
      PlainMsg{protocol::InputEventV2{"stream-1", 8, std::vector<std::uint8_t>(5000, 'q')}},
      PlainMsg{PlainMsg::ProcessExit{-1}},  // the last name tried
      PlainMsg{protocol::HelloV2{{2}, {protocol::Capability::compression}}},
  };
  for (const bool compress : {false, true}) {
    SecureSession phone(std::string(kRoom), reference_keys(), Direction::cli_to_app);
    phone.set_compression(compress);
    // One receiver takes all the messages of a round in sending order, since its expected sequence
    // number rises with each. It is not told about compression and must recognise both forms by
    // itself.
    SecureSession desktop = desktop_receiver();
    for (const PlainMsg& m : messages) {
      auto wire = phone.encode_wire(Direction::app_to_cli, m, kLimit);
      ASSERT_TRUE(wire.ok()) << wire.error().chain();
      auto got = desktop.decode(*protocol::decode_frame(*wire));
      ASSERT_TRUE(got.ok()) << m.wire_name() << ": " << got.error().chain();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, m);
    }
  }
}

TEST(SecurePlainMsgTest, UndecodablePayloadCarriesTheReaderError) {
  SecureSessionState st;
  st.room_id = std::string(kRoom);
  st.keys = reference_keys();
  // A map with one entry whose key is "heartbeat" and whose value starts with the reserved byte
  // c1. Sealing it under the matching kind lets it pass authentication, so the failure comes from
  // the reader.
  const SecureBytes bad = {0x81, 0xa9, 'h', 'e', 'a', 'r', 't', 'b', 'e', 'a', 't', 0xc1};  // c1: never used
  auto wire = secure::seal_wire(st, Direction::app_to_cli, "heartbeat", bad, kLimit);
  ASSERT_TRUE(wire.ok());
  auto r = secure::decode_secure_data(*protocol::decode_frame(*wire), reference_keys());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to decode PlainMsg");
  // The reader's own text is kept as the single cause; its wording is left open.
  ASSERT_EQ(r.error().causes.size(), 1u);
  EXPECT_FALSE(r.error().causes[0].empty());
}

// An empty hello offers nothing, so compression stays off unless it is named explicitly.
TEST(SecurePlainMsgTest, CompressionFollowsTheHelloOffer) {
  EXPECT_TRUE(secure::hello_offers_compression(
      protocol::HelloV2{{2}, {protocol::Capability::terminal_state, protocol::Capability::compression}}));
  EXPECT_FALSE(secure::hello_offers_compression(protocol::HelloV2{{2}, {protocol::Capability::terminal_state}}));
  EXPECT_FALSE(secure::hello_offers_compression(protocol::HelloV2{}));
}

}  // namespace
}  // namespace nimbolux::cli
