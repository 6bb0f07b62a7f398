/*
 * Tests the secure session with a small test codec, so that sealing, sequence numbers, nonces and
 * error handling are checked apart from the real messages. The Phone helper seals app_to_cli
 * frames and a receiver session opens them; both use the same reference keys. State arrays are
 * indexed by direction, 0 for cli_to_app and 1 for app_to_cli. Before the first good frame a
 * receiver drops a limited number of bad ones silently, afterwards it reports each as an error, so
 * many tests send a good frame first.
 */
#include <gtest/gtest.h>

#include "nimbolux/protocol/encoded_size.hpp"
#include "secure_test_support.hpp"

namespace nimbolux::cli {
namespace {

using protocol::Direction;
using protocol::FrameData;
using protocol::OuterFrame;
using namespace testing;

constexpr std::uint64_t kSessionLimit = protocol::kMaxRelayMessageBytes;

FrameData session_as_data(const SecureBytes& wire) {
  auto frame = protocol::decode_frame(wire);
  EXPECT_TRUE(frame.ok());
  return std::get<FrameData>(frame->value);
}

// The phone's side of the test: seals app_to_cli frames with the same keys.
struct Phone {
  // The last argument is the direction this session accepts. The direction it seals in is named on
  // each encode_wire call.
  TestSession session{std::string(kRoom), reference_keys(), Direction::cli_to_app};
  SecureBytes wire(TestMsg m) {
    auto wire = session.encode_wire(Direction::app_to_cli, std::move(m), kSessionLimit);
    EXPECT_TRUE(wire.ok()) << wire.error().chain();
    // A failure is recorded by the check above, and an empty buffer is returned because a non-void
    // function cannot use ASSERT.
    return wire.value_or(SecureBytes{});
  }
  FrameData send(TestMsg m) { return session_as_data(wire(std::move(m))); }
};

TestSession receiver() { return TestSession(std::string(kRoom), reference_keys(), Direction::app_to_cli); }
// Built just like receiver(); the other name tells which role the session plays in a test.
TestSession sender() { return TestSession(std::string(kRoom), reference_keys(), Direction::app_to_cli); }

// Works on a copy, so the caller can still send the intact frame afterwards. One flipped bit in
// the ciphertext is enough to make authentication fail.
FrameData corrupted(FrameData f) {
  f.ciphertext[0] ^= 0x01;
  return f;
}

// "<ok>" stands for a decoded message as well as for a silently dropped frame; tests that need to
// tell them apart call decode directly.
std::string decode_error(TestSession& s, FrameData f) {
  auto r = s.decode(OuterFrame{std::move(f)});
  return r.ok() ? std::string("<ok>") : r.error().chain();
}

TEST(SecureSessionTest, ReferenceHeartbeatSealedCliToAppSeqOne) {
  TestSession s = sender();
  auto wire = s.encode_wire(Direction::cli_to_app, heartbeat(), kSessionLimit);
  ASSERT_TRUE(wire.ok()) << wire.error().chain();
  const FrameData d = session_as_data(*wire);
  EXPECT_EQ(protocol::to_hex(d.ciphertext), "9d2a71f2f1522faec58e28b62225e70d08e957e6a04fda6bbe86");
  EXPECT_EQ(d.room_id, kRoom);
  EXPECT_EQ(d.direction, Direction::cli_to_app);
  EXPECT_EQ(d.seq, 1u);
  // The nonce is 12 bytes: a 4-byte direction tag, then the sequence number as 8 bytes,
  // big-endian.
  EXPECT_EQ(protocol::to_hex(d.nonce), "63326131" "0000000000000001");  // "c2a1" + seq
  // The bytes written in place are exactly what the frame writer makes.
  EXPECT_EQ(*wire, protocol::encode_frame(OuterFrame{d}));
}

TEST(SecureSessionTest, SequenceNumbersOfNewSessions) {
  TestSession s = sender();
  EXPECT_EQ(session_as_data(*s.encode_wire(Direction::cli_to_app, heartbeat(), kSessionLimit)).seq, 1u);
  EXPECT_EQ(session_as_data(*s.encode_wire(Direction::cli_to_app, heartbeat(), kSessionLimit)).seq, 2u);
  // Each direction counts on its own.
  EXPECT_EQ(session_as_data(*s.encode_wire(Direction::app_to_cli, heartbeat(), kSessionLimit)).seq, 1u);

  Phone phone;
  std::vector<FrameData> frames;
  // The frames carry the numbers 1 to 5, so frames[i] has number i + 1.
  for (int i = 0; i < 5; ++i) frames.push_back(phone.send(TestMsg{"input_event_v2", {std::uint8_t(i)}}));

  TestSession first = receiver();
  auto got = first.decode(OuterFrame{frames[0]});
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (TestMsg{"input_event_v2", {0}}));

  // Numbers may jump forward; a number below the expected one is refused.
  TestSession jump = receiver();
  // Number 5 arrives first and is accepted, which moves the expected number to 6. The same frame
  // sent again and the skipped number 2 are then both too low.
  ASSERT_TRUE(jump.decode(OuterFrame{frames[4]})->has_value());
  EXPECT_EQ(jump.state().next_receive_seq[1], 6u);
  EXPECT_EQ(decode_error(jump, frames[4]), "unexpected secure data sequence: got 5, expected 6");
  EXPECT_EQ(decode_error(jump, frames[1]), "unexpected secure data sequence: got 2, expected 6");
}

// The limit is inclusive: a frame of 1048576 bytes passes and one of 1048577 does not. The refused
// message must not use up a sequence number, so the next one is still sent as 1.
TEST(SecureSessionTest, SizeCheckedBeforeSealingAndSequenceKept) {
  // Body length whose frame is exactly one byte over the limit.
  const std::string kind = "terminal_patch_v2";
  auto frame_len = [&](std::size_t body) {
    // One byte for the map, one for the string header, 17 for the kind, 5 for the bin32 header: 24
    // bytes on top of the body. The tag is added separately because it belongs to the ciphertext.
    const std::size_t payload = 2 + kind.size() + 5 + body;  // 81, fixstr kind, bin32 body
    return protocol::outer_data_frame_encoded_len(kRoom, Direction::cli_to_app, 1,
                                                  crypto::message_nonce(crypto::Direction::CliToApp, 1),
                                                  payload + crypto::kTagLen);
  };
  // The search has to start below the goal. There one more body byte makes the frame exactly one
  // byte longer, so the loop lands on the wanted length, and the assertion below confirms it.
  std::size_t body = kSessionLimit - 200;
  while (frame_len(body) < kSessionLimit + 1) ++body;
  ASSERT_EQ(frame_len(body), kSessionLimit + 1);

  TestSession s = sender();
  auto over = s.encode_wire(Direction::cli_to_app, TestMsg{kind, SecureBytes(body, 0x5a)}, kSessionLimit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().chain(), "encoded relay frame exceeds 1048576 bytes: 1048577");
  EXPECT_EQ(over.error().kind, secure::SealError::Kind::frame_too_large);
  // Unchanged after the refusal: the size is checked before the number is taken.
  EXPECT_EQ(s.state().next_send_seq[0], 1u);

  auto exact = s.encode_wire(Direction::cli_to_app, TestMsg{kind, SecureBytes(body - 1, 0x5a)}, kSessionLimit);
  ASSERT_TRUE(exact.ok()) << exact.error().chain();
  EXPECT_EQ(exact->size(), kSessionLimit);
  EXPECT_EQ(session_as_data(*exact).seq, 1u);

  TestSession r = receiver();
  FrameData d = session_as_data(*exact);
  // A frame the desktop side sealed opens with the keys (stateless path).
  auto opened = secure::decode_secure_data<TestCodec>(OuterFrame{d}, reference_keys());
  ASSERT_TRUE(opened.ok() && opened->has_value());
  EXPECT_EQ((*opened)->body.size(), body - 1);
}

// MessagePack uses a longer length header at each of these sizes: c4 with one length byte up to
// 255, c5 with two up to 65535, c6 with four beyond. The in-place writer has to choose the same
// one as the general frame writer, or offsets and size estimates no longer agree.
TEST(SecureSessionTest, SealedFrameHeadAtEachBinHeaderBoundary) {
  struct Case {
    std::size_t ciphertext_len;
    std::string bin_header;
  };
  const Case cases[] = {{255, "c4ff"}, {256, "c50100"}, {65535, "c5ffff"}, {65536, "c600010000"}};
  for (const Case& c : cases) {
    SecureSessionState st;
    st.room_id = std::string(kRoom);
    st.keys = reference_keys();
    // The cases give the ciphertext length, so the tag is subtracted: 255 needs a payload of 239
    // bytes.
    const SecureBytes payload(c.ciphertext_len - crypto::kTagLen, 0x5a);
    auto wire = secure::seal_wire(st, Direction::cli_to_app, "terminal_patch_v2", payload, kSessionLimit);
    ASSERT_TRUE(wire.ok()) << wire.error().chain();
    const FrameData d = session_as_data(*wire);
    ASSERT_EQ(d.ciphertext.size(), c.ciphertext_len);
    const std::size_t header_len = c.bin_header.size() / 2;
    // The ciphertext is the last field of the frame, so its header is found by counting back from
    // the end. For 65536 the header is c600010000, 5 bytes long.
    const std::size_t at = wire->size() - c.ciphertext_len - header_len;
    EXPECT_EQ(protocol::to_hex(std::span(*wire).subspan(at, header_len)), c.bin_header) << c.ciphertext_len;
    EXPECT_EQ(*wire, protocol::encode_frame(OuterFrame{d})) << c.ciphertext_len;
    EXPECT_EQ(wire->size(), protocol::outer_data_frame_encoded_len(kRoom, Direction::cli_to_app, 1, d.nonce,
                                                                   c.ciphertext_len));
  }
}

// Without compression a payload starts directly with its MessagePack byte, a9 for the heartbeat
// string or 81 for a map. With compression on, a marker comes first: 00 for a payload stored as it
// is, 01 for a compressed one. The short heartbeat is stored, the 4000 equal bytes are compressed.
TEST(SecureSessionTest, CompressionMarksPayloadsAndBothFormsDecode) {
  struct Case {
    bool compress;
    TestMsg msg;
    std::uint8_t first_byte;
  };
  const Case cases[] = {
      {false, heartbeat(), 0xa9},
      {false, TestMsg{"terminal_patch_v2", SecureBytes(4000, 'x')}, 0x81},
      {true, heartbeat(), 0x00},
      {true, TestMsg{"terminal_patch_v2", SecureBytes(4000, 'x')}, 0x01},
  };
  for (const Case& c : cases) {
    Phone phone;
    phone.session.set_compression(c.compress);
    const FrameData d = phone.send(c.msg);
    // Decrypts by hand to see the payload with its marker, which decode would already have
    // removed.
    auto plain = crypto::decrypt(reference_keys(), crypto::Direction::AppToCli, kRoom, d.seq, c.msg.kind, d.ciphertext);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->front(), c.first_byte) << c.msg.kind << " compress=" << c.compress;
    if (c.first_byte == 0x01) {
      EXPECT_LT(d.ciphertext.size(), 1000u);
    }

    // Compression is not switched on here, so the receiver has to tell the forms apart by the
    // first byte.
    TestSession r = receiver();
    auto got = r.decode(OuterFrame{d});
    ASSERT_TRUE(got.ok()) << got.error().chain();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.msg);
  }
}

// The nonce is fully determined by direction and number, so a frame that carries any other is
// refused. The three variants have the tag of the other direction, the nonce of number 2 on frame
// 1, and the number 2 with the nonce of frame 1.
TEST(SecureSessionTest, NonceMustMatchDirectionAndSequence) {
  Phone phone;
  const FrameData good = phone.send(heartbeat());
  FrameData other_tag = good;
  const auto c2a = crypto::message_nonce(crypto::Direction::CliToApp, good.seq);
  std::copy(c2a.begin(), c2a.end(), other_tag.nonce.begin());
  FrameData other_seq = good;
  other_seq.nonce = crypto::message_nonce(crypto::Direction::AppToCli, good.seq + 1);
  FrameData field_seq = good;  // nonce kept, seq field changed
  field_seq.seq = 2;

  for (const FrameData& f : {other_tag, other_seq, field_seq}) {
    auto r = secure::decode_secure_data<TestCodec>(OuterFrame{f}, reference_keys());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "secure data nonce does not match direction and sequence");
  }
  // In a session that has seen a good frame the refusal is reported.
  TestSession s = receiver();
  ASSERT_TRUE(s.decode(OuterFrame{good})->has_value());
  FrameData later = phone.send(heartbeat());
  // The last nonce byte is the lowest byte of the sequence number.
  later.nonce[11] ^= 0xff;
  EXPECT_EQ(decode_error(s, later), "secure data nonce does not match direction and sequence");
}

// A receiver tolerates up to 128 bad frames while no good one has arrived; the 129th is reported.
// The same corrupted frame can be used throughout because a dropped frame does not advance the
// expected number.
TEST(SecureSessionTest, At128BadFramesDroppedBeforeTheFirstGoodOne) {
  Phone phone;
  const FrameData first = phone.send(heartbeat());
  TestSession s = receiver();
  for (int i = 0; i < 128; ++i) {
    auto r = s.decode(OuterFrame{corrupted(first)});
    ASSERT_TRUE(r.ok()) << "frame " << i + 1 << ": " << r.error().chain();
    ASSERT_FALSE(r->has_value());
  }
  EXPECT_EQ(s.state().dropped_frames[1], 128u);
  EXPECT_EQ(decode_error(s, corrupted(first)), "failed to decrypt secure data frame");
  // Drops never moved the expected number: the good frame still opens.
  auto good = s.decode(OuterFrame{first});
  ASSERT_TRUE(good.ok() && good->has_value());
}

// The first good frame ends the tolerance at once: the very next bad frame is an error, and the
// drop counter stays at 0.
TEST(SecureSessionTest, AfterAGoodFrameEveryBadOneIsAnError) {
  Phone phone;
  TestSession s = receiver();
  ASSERT_TRUE(s.decode(OuterFrame{phone.send(heartbeat())})->has_value());
  EXPECT_EQ(decode_error(s, corrupted(phone.send(heartbeat()))), "failed to decrypt secure data frame");
  EXPECT_EQ(s.state().dropped_frames[1], 0u);
}

// Both directions are opened with the same key set, so a frame sent back to its sender would
// decrypt. The direction check in the session is what stops it, and the stateless function has no
// such check.
TEST(SecureSessionTest, ReflectedOwnDirectionFrameIsRefusedNotDecrypted) {
  TestSession desktop = sender();
  const FrameData own = session_as_data(*desktop.encode_wire(Direction::cli_to_app, heartbeat(), kSessionLimit));
  // It would open with the session keys...
  ASSERT_TRUE(secure::decode_secure_data<TestCodec>(OuterFrame{own}, reference_keys())->has_value());

  // ...but the receiving session admits app_to_cli only: dropped while no
  // good frame has arrived, an error afterwards.
  TestSession r = receiver();
  auto dropped = r.decode(OuterFrame{own});
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(dropped->has_value());
  // The refused frame must not touch the state of its own direction either: neither the expected
  // number nor the good-frame flag moves.
  EXPECT_EQ(r.state().next_receive_seq[0], 1u);
  EXPECT_FALSE(r.state().good_frame[0]);

  Phone phone;
  ASSERT_TRUE(r.decode(OuterFrame{phone.send(heartbeat())})->has_value());
  EXPECT_EQ(decode_error(r, own), "unexpected secure data direction: got cli_to_app, expected app_to_cli");
}

// The kind takes part in the encryption, and the receiver finds it by trying the names in
// kTrialOrder. A new message kind has to be added to that list, or its frames will not open at the
// other end.
TEST(SecureSessionTest, TrialOrderFindsEveryKindAndChecksTheDecodedKind) {
  Phone phone;
  TestSession r = receiver();
  for (const std::string_view kind : secure::kTrialOrder) {
    // A heartbeat has no body and is written as a bare string, so it cannot carry the test bytes
    // the other kinds get.
    const TestMsg m = kind == "heartbeat" ? heartbeat() : TestMsg{std::string(kind), {1, 2, 3}};
    auto got = r.decode(OuterFrame{phone.send(m)});
    ASSERT_TRUE(got.ok()) << kind << ": " << got.error().chain();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, m);
  }
  // A kind outside the list never opens.
  EXPECT_EQ(decode_error(r, phone.send(TestMsg{"not_a_kind", {}})), "failed to decrypt secure data frame");

  // Frames to the phone are tried in their own order: every kind opens there too.
  TestSession desktop = sender();
  for (const std::string_view kind : secure::kTrialOrder) {
    const TestMsg m = kind == "heartbeat" ? heartbeat() : TestMsg{std::string(kind), {4, 5}};
    const FrameData own = session_as_data(*desktop.encode_wire(Direction::cli_to_app, m, kSessionLimit));
    auto got = secure::decode_secure_data<TestCodec>(OuterFrame{own}, reference_keys());
    ASSERT_TRUE(got.ok()) << kind << ": " << got.error().chain();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, m);
  }
}

// The two ways of reading a frame must agree on messages, on ignored frames such as the ping, and
// on sequence state. Each way has its own session, since a second decode of the same frame in one
// session would be refused for its number.
TEST(SecureSessionTest, BorrowedFramesDecodeAsOwnedOnes) {
  Phone phone;
  TestSession owned = receiver();
  TestSession borrowed = receiver();
  const std::vector<SecureBytes> wires = {
      phone.wire(TestMsg{"input_event_v2", SecureBytes(5000, 0x61)}), phone.wire(heartbeat()),
      phone.wire(TestMsg{"terminal_patch_v2", {1}}), protocol::encode_frame(protocol::FramePing{})};
  for (const SecureBytes& wire : wires) {
    auto a = owned.decode(*protocol::decode_frame(wire));
    auto b = borrowed.decode(*protocol::decode_frame_borrowed(wire));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
  }
  EXPECT_EQ(borrowed.state().next_receive_seq, owned.state().next_receive_seq);

  // A bad frame is bad the same way: after the good ones, an error.
  SecureBytes bad = phone.wire(heartbeat());
  // The ciphertext ends the frame, so the last byte belongs to the authentication tag.
  bad.back() ^= 0x01;
  auto refused = borrowed.decode(*protocol::decode_frame_borrowed(bad));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain(), "failed to decrypt secure data frame");
}

// Frames sealed under one kind name over a payload chosen by the test.
FrameData sealed_as(std::string_view kind, SecureBytes payload, std::uint64_t seq = 1) {
  SecureSessionState st;
  st.room_id = std::string(kRoom);
  st.keys = reference_keys();
  st.next_send_seq[1] = seq;
  auto wire = secure::seal_wire(st, Direction::app_to_cli, kind, payload, kSessionLimit);
  EXPECT_TRUE(wire.ok());
  return session_as_data(*wire);
}

// All three frames authenticate, and each fails at a later step: the decoded kind differs from the
// one it was sealed under, the bytes are no test message, or the data after the compression marker
// 01 cannot be unpacked.
TEST(SecureSessionTest, PayloadFailuresAfterAuthentication) {
  const SecureBytes heartbeat_bytes = *TestCodec::write(heartbeat());
  struct Case {
    std::string_view kind;
    SecureBytes payload;
    std::string error;
  };
  const Case cases[] = {
      // Opens under terminal_patch_v2 but holds a heartbeat: no kind matches.
      {"terminal_patch_v2", heartbeat_bytes, "failed to decrypt secure data frame"},
      {"heartbeat", {0x81, 0xc0}, "failed to decode PlainMsg: not a test message"},
      {"heartbeat", {0x01, 0xff, 0xff, 0xff}, "failed to decompress PlainMsg payload: "},
  };
  for (const Case& c : cases) {
    auto r = secure::decode_secure_data<TestCodec>(OuterFrame{sealed_as(c.kind, c.payload)}, reference_keys());
    ASSERT_FALSE(r.ok());
    // Just the beginning is compared, because the text after "failed to decompress PlainMsg
    // payload: " is left open.
    EXPECT_EQ(r.error().chain().substr(0, c.error.size()), c.error);
  }
}

TEST(SecureSessionTest, SequenceOverflowOnBothSides) {
  SecureSessionState st;
  st.room_id = std::string(kRoom);
  st.keys = reference_keys();
  // The largest number is refused for sending because there is no next one to store; wrapping to 0
  // would lead to nonces being used twice.
  st.next_send_seq[0] = std::numeric_limits<std::uint64_t>::max();
  auto sent = secure::seal_wire(st, Direction::cli_to_app, "heartbeat", *TestCodec::write(heartbeat()), kSessionLimit);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().chain(), "sequence number overflow");
  EXPECT_EQ(sent.error().kind, secure::SealError::Kind::failed);

  // A peer that does seal with the last number: decoded, then refused.
  FrameData last;
  last.room_id = std::string(kRoom);
  last.direction = Direction::app_to_cli;
  last.seq = std::numeric_limits<std::uint64_t>::max();
  last.nonce = crypto::message_nonce(crypto::Direction::AppToCli, last.seq);
  // Encrypted directly, since seal_wire would refuse this number.
  last.ciphertext = *crypto::encrypt(reference_keys(), crypto::Direction::AppToCli, kRoom, last.seq, "heartbeat",
                                     *TestCodec::write(heartbeat()));
  TestSession r = receiver();
  // This is reported even though no good frame has arrived, so an overflow is not among the
  // failures that are dropped silently. The frame does not count as a good one either.
  EXPECT_EQ(decode_error(r, last), "secure data sequence number overflow");
  EXPECT_FALSE(r.state().good_frame[1]);
}

TEST(SecureSessionTest, OtherFramesGiveNothingAndRoomComesFromTheFrame) {
  TestSession r = receiver();
  for (const OuterFrame& f : {OuterFrame{protocol::FramePing{}}, OuterFrame{protocol::FrameAck{std::string(kRoom), Direction::app_to_cli, 1}},
                              OuterFrame{protocol::FramePeerLeft{protocol::Role::app}}}) {
    auto got = r.decode(f);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
  }
  // Frames without secure data are ignored without counting towards the drop limit.
  EXPECT_EQ(r.state().dropped_frames[1], 0u);
  EXPECT_FALSE(secure::decode_secure_data<TestCodec>(OuterFrame{protocol::FramePong{}}, reference_keys())->has_value());

  // The associated data uses the frame's room id; the session's is not compared.
  TestSession other_room(std::string("BBBBBBBBBBBBBBBB"), reference_keys(), Direction::cli_to_app);
  // The frame names room B while the receiver was built for kRoom. It opens because the room id
  // for authentication is read from the frame; a caller that must tie a session to one room has to
  // compare the ids itself.
  const FrameData d = session_as_data(*other_room.encode_wire(Direction::app_to_cli, heartbeat(), kSessionLimit));
  auto got = r.decode(OuterFrame{d});
  ASSERT_TRUE(got.ok() && got->has_value());
}

}  // namespace
}  // namespace nimbolux::cli
