/*
 * Pins the byte format of relay frames: what the encoder writes, what the decoders accept or
 * refuse and with which text, and what length the size function predicts. Expected bytes are built
 * as hex strings, and a decoding result becomes one string, either the re-encoded frame or the
 * error text, so a single table covers both outcomes. The table and the nesting cases run through
 * the owning and the borrowing decoder, which must agree. A borrowed data frame points into its
 * input, so the input buffer has to outlive the frame.
 */
#include "nimbolux/protocol/frame.hpp"

#include <gtest/gtest.h>

#include <random>

#include "frame_test_support.hpp"
#include "nimbolux/protocol/encoded_size.hpp"

namespace nimbolux::protocol {
namespace {

using namespace frame_test;

// Fills the whole key with one value, which fixes its encoded size: each byte up to 0x7f takes one
// byte on the wire, each byte from 0x80 takes two.
Key32 key_of(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}
// dc0020 is the three-byte header of a 32-element array, so the low key takes 3 + 32 bytes and the
// high one, with a cc prefix on each element, 3 + 64.
const std::string kKeyLow = "dc0020" + rep("01", 32);   // 35 bytes
const std::string kKeyHigh = "dc0020" + rep("ccff", 32);  // 67 bytes
// A nonce is an array too. Its 12 elements still fit the one-byte header form, 9c.
const std::string kNonce = "9c" + rep("02", 12);

// Copies the ciphertext into a vector, because the borrowed frame holds only a view of it and the
// encoder is given the owning type.
FrameData owned(const FrameDataRef& d) {
  return FrameData{d.room_id, d.direction, d.seq, d.nonce, {d.ciphertext.begin(), d.ciphertext.end()}};
}

// The outcome of decode_frame_borrowed, a borrowed data frame told as the owned frame it stands for.
std::string borrowed_outcome(std::span<const std::uint8_t> bytes) {
  auto f = decode_frame_borrowed(bytes);
  if (!f.ok()) return "err " + f.error().text;
  // Only data frames have a borrowed form, and any other frame arrives as an OuterFrame inside the
  // same variant. Both branches re-encode, so the result can be compared as text with that of the
  // owning decoder.
  if (const auto* d = std::get_if<FrameDataRef>(&*f)) return "ok " + to_hex(encode_frame(owned(*d)));
  return "ok " + to_hex(encode_frame(std::get<OuterFrame>(*f)));
}

// Every decoding case also checks that decode_frame_borrowed gives the same outcome.
std::string decoded(std::string_view hx) {
  // Kept in a named local because the borrowing decoder's result may point into it while it is
  // being re-encoded.
  const auto bytes = unhex(hx);
  auto f = decode_frame(bytes);
  const std::string out = f.ok() ? "ok " + to_hex(encode_frame(*f)) : "err " + f.error().text;
  // A mismatch is reported here without stopping, and the owning decoder's outcome is still
  // returned, so the caller's own expectation is checked as well.
  EXPECT_EQ(borrowed_outcome(bytes), out) << "borrowed: " << hx;
  return out;
}

// ---- Writing -------------------------------------------------------------------------------

struct EncodeCase {
  const char* name;
  OuterFrame frame;
  // The exact encoding wanted. It also serves as the input form that must decode back to the same
  // frame.
  std::string hex;
};

// Fixes the writer byte for byte, then decodes its output and compares the frames, so a matching
// mistake in writer and reader cannot pass unnoticed.
TEST(FrameEncode, ExactBytes) {
  // Absent optionals in a join are written as nil and not left out, so the body map has 8 entries
  // for this frame and for the full one below.
  FrameJoin bare{"r", Role::cli, key_of(1), {}, {}, {}, false, AppJoinIntent::resume};
  FrameJoin full{"r", Role::app, key_of(0xff), key_of(1), key_of(1), key_of(0xff), true, AppJoinIntent::takeover};
  // Everything in a data frame before seq: a one-entry map from the name to a body map of five
  // entries, with an empty room. The cases below vary only what follows.
  const std::string data_head = "81" + S("data") + "85" + S("room_id") + S("") + S("direction") + S("cli_to_app");
  // Frames without fields are bare strings, the others a one-entry map from name to body. An
  // absent error code is dropped from its map, unlike the nil optionals of join and peer_joined.
  // Integers take their shortest form: 127 is 7f, 128 is cc80, 65536 is ce00010000 and 2^32 needs
  // cf. An empty ciphertext is written as the empty array 90, a filled one as a bin whose header
  // grows from c4 to c5 at 256 bytes.
  const std::vector<EncodeCase> cases = {
      {"ping", FramePing{}, S("ping")},
      {"pong", FramePong{}, S("pong")},
      {"evicted", FrameEvicted{}, S("evicted")},
      {"join_accepted", FrameJoinAccepted{}, S("join_accepted")},
      {"join without optionals", bare,
       "81" + S("join") + "88" + S("room_id") + S("r") + S("role") + S("cli") + S("device_pubkey") + kKeyLow +
           S("pairing_token_proof") + "c0" + S("relay_admission") + "c0" + S("connection_salt") + "c0" +
           S("supports_join_accepted") + "c2" + S("app_join_intent") + S("resume")},
      {"join with all", full,
       "81" + S("join") + "88" + S("room_id") + S("r") + S("role") + S("app") + S("device_pubkey") + kKeyHigh +
           S("pairing_token_proof") + kKeyLow + S("relay_admission") + kKeyLow + S("connection_salt") + kKeyHigh +
           S("supports_join_accepted") + "c3" + S("app_join_intent") + S("takeover")},
      {"peer_joined", FramePeerJoined{Role::app, key_of(1), {}, key_of(1)},
       "81" + S("peer_joined") + "84" + S("role") + S("app") + S("device_pubkey") + kKeyLow +
           S("pairing_token_proof") + "c0" + S("connection_salt") + kKeyLow},
      {"peer_left", FramePeerLeft{Role::app}, "81" + S("peer_left") + "81" + S("role") + S("app")},
      {"ack seq 65536", FrameAck{"", Direction::app_to_cli, 65536},
       "81" + S("ack") + "83" + S("room_id") + S("") + S("direction") + S("app_to_cli") + S("seq") + "ce00010000"},
      {"error without code", FrameError{"x", {}}, "81" + S("error") + "81" + S("message") + S("x")},
      {"error with code", FrameError{"x", RelayErrorCode::frame_too_large},
       "81" + S("error") + "82" + S("message") + S("x") + S("code") + S("frame_too_large")},
      {"data empty ciphertext seq 127", FrameData{"", Direction::cli_to_app, 127, {}, {}},
       data_head + S("seq") + "7f" + S("nonce") + "9c" + rep("00", 12) + S("ciphertext") + "90"},
      {"data seq 128 one byte", FrameData{"", Direction::cli_to_app, 128, {}, {0x41}},
       data_head + S("seq") + "cc80" + S("nonce") + "9c" + rep("00", 12) + S("ciphertext") + "c40141"},
      {"data seq 2^32 255 bytes", FrameData{"", Direction::cli_to_app, 1ULL << 32, {}, std::vector<std::uint8_t>(255, 7)},
       data_head + S("seq") + "cf0000000100000000" + S("nonce") + "9c" + rep("00", 12) + S("ciphertext") + "c4ff" +
           rep("07", 255)},
      {"data 256 bytes", FrameData{"", Direction::cli_to_app, 0, {}, std::vector<std::uint8_t>(256, 7)},
       data_head + S("seq") + "00" + S("nonce") + "9c" + rep("00", 12) + S("ciphertext") + "c50100" +
           rep("07", 256)},
  };
  for (const auto& c : cases) {
    // Passing the expected hex through unhex and to_hex gives both sides the same spelling, so
    // only the bytes can differ.
    EXPECT_EQ(to_hex(encode_frame(c.frame)), to_hex(unhex(c.hex))) << c.name;
    auto back = decode_frame(encode_frame(c.frame));
    // Stops the test on failure, since the next line reads the decoded frame and there would be
    // none.
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text;
    EXPECT_EQ(*back, c.frame) << c.name;
  }
  // One header byte plus the name: 1 + 4 for ping, 1 + 13 for join_accepted.
  EXPECT_EQ(encode_frame(FramePing{}).size(), 5u);
  EXPECT_EQ(encode_frame(FrameJoinAccepted{}).size(), 14u);
}

// Checks the sizes noted beside the key constants, then the exact point where an element grows:
// 0x7f is the last one-byte value and 0x80 the first two-byte one, so two frames that differ only
// in that key differ by 32 bytes.
TEST(FrameEncode, KeyFormsTake35And67Bytes) {
  EXPECT_EQ(unhex(kKeyLow).size(), 35u);
  EXPECT_EQ(unhex(kKeyHigh).size(), 67u);
  const auto low = encode_frame(FramePeerJoined{Role::cli, key_of(0x7f), {}, {}});
  const auto high = encode_frame(FramePeerJoined{Role::cli, key_of(0x80), {}, {}});
  EXPECT_EQ(high.size() - low.size(), 32u);
}

// ---- Reading -------------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string hex;
  // Either "ok " and the hex of the re-encoded frame, or "err " and the full error text. An
  // accepted input in an unusual form is therefore compared with its canonical encoding, not with
  // itself.
  std::string want;
};

TEST(FrameDecode, Table) {
  // The smallest join in map form: the three fields that have no default. Leaving one out is a
  // missing field error.
  const std::string join_min = "81" + S("join") + "83" + S("room_id") + S("r") + S("role") + S("cli") +
                               S("device_pubkey") + kKeyLow;
  // What the minimal join becomes once written again. The three optional keys are nil,
  // supports_join_accepted is false and the intent is resume, which shows the default of each
  // omitted field.
  const std::string join_min_canon = "81" + S("join") + "88" + S("room_id") + S("r") + S("role") + S("cli") +
                                     S("device_pubkey") + kKeyLow + S("pairing_token_proof") + "c0" +
                                     S("relay_admission") + "c0" + S("connection_salt") + "c0" +
                                     S("supports_join_accepted") + "c2" + S("app_join_intent") + S("resume");
  // A body may also be an array, read by position. For join the first four elements are required,
  // although the fourth may be left out of a map. Three elements fail, four take the defaults for
  // the rest, and nine exceed the 8 fields.
  const std::string join_array4 = "81" + S("join") + "94" + S("r") + S("cli") + kKeyLow + "c0";
  // Announces two entries and ends at the code key, so each case below supplies just the value of
  // the code.
  const std::string err_head = "81" + S("error") + "82" + S("message") + S("m") + S("code");
  // The result when a code is well formed MessagePack but names nothing known: the frame is kept
  // and the code dropped. Only malformed or truncated bytes inside the value fail the whole frame,
  // because the reader can then no longer find where the value ends.
  const std::string err_absent = ok("81" + S("error") + "81" + S("message") + S("m"));
  // Reached by the name as a string, or by a one-entry map with nil as value and a key that is the
  // name as str or bin, or index 3 as fixint, uint 8 or uint 64. A bare integer, a bare bin and
  // the uint 16, uint 32 and int 8 keys give no code.
  const std::string err_ftl = ok("81" + S("error") + "82" + S("message") + S("m") + S("code") + S("frame_too_large"));
  const std::string ack_body = S("room_id") + S("") + S("direction") + S("cli_to_app") + S("seq") + "01";
  // The signed form of seq, d001, must come out as the plain 01 held here, so a non-negative
  // signed integer is accepted and then normalised.
  const std::string ack_canon = ok("81" + S("ack") + "83" + ack_body);
  // Frame names are strict where error codes are lenient: an unknown name or an index past 9 is an
  // error. A frame without fields may also be a map entry, but only with nil. Field keys may be
  // strings, bins or indices, and unknown ones are skipped with their whole value. A field given
  // twice fails even if both values are nil. For keys, as for nonces, a bin may be too long, so 40
  // bytes are cut to 32, but an array must match exactly.
  const std::vector<DecodeCase> cases = {
      {"bare ping", S("ping"), ok(S("ping"))},
      {"index 7", "07", ok(S("ping"))},
      {"index 7 as uint 64", "cf0000000000000007", ok(S("ping"))},
      {"bin name", B("pong"), ok(S("pong"))},
      {"ping map nil", "81" + S("ping") + "c0", ok(S("ping"))},
      {"ping map 0", "81" + S("ping") + "00", "err wrong msgpack marker FixPos(0)"},
      {"bare join", S("join"), "err invalid type: unit variant, expected struct variant"},
      {"index 10", "0a", "err invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"empty map", "80", "err array had incorrect length, expected 0"},
      {"two-entry map", "82" + S("ping") + "c0" + S("pong") + "c0", "err array had incorrect length, expected 2"},
      {"wrong case", S("Ping"),
       "err unknown variant `Ping`, expected one of `join`, `join_accepted`, `peer_joined`, `peer_left`, `data`, "
       "`ack`, `evicted`, `ping`, `pong`, `error`"},
      {"nil identifier", "c0", "err invalid type: unit value, expected variant identifier"},
      {"signed identifier", "d007", "err invalid type: integer `7`, expected variant identifier"},
      {"empty input", "", "err IO error while reading marker: failed to fill whole buffer"},
      {"reserved marker", "c1", "err wrong msgpack marker Reserved"},
      {"trailing bytes ignored", S("ping") + "ffff", ok(S("ping"))},
      {"join defaults", join_min, ok(join_min_canon)},
      {"join missing device_pubkey", "81" + S("join") + "82" + S("room_id") + S("r") + S("role") + S("cli"),
       "err missing field `device_pubkey`"},
      {"join missing room", "81" + S("join") + "82" + S("role") + S("cli") + S("device_pubkey") + kKeyLow,
       "err missing field `room_id`"},
      {"join array of 4", join_array4, ok(join_min_canon)},
      {"join array of 3", "81" + S("join") + "93" + S("r") + S("cli") + kKeyLow,
       "err invalid length 3, expected struct variant OuterFrame::Join with 8 elements"},
      {"join array of 9", "81" + S("join") + "99" + S("r") + S("cli") + kKeyLow + "c0c0c0c2" + S("resume") + "c0",
       "err array had incorrect length, expected 8"},
      {"join keys by index, unknown and bin keys",
       "81" + S("join") + "86" + "00" + S("r") + "01" + S("cli") + B("device_pubkey") + kKeyLow + S("zzz") +
           "9191919100" + "63" + "c3" + S("Room_id") + "c0",
       ok(join_min_canon)},
      {"room twice", "81" + S("join") + "82" + S("room_id") + S("r") + S("room_id") + S("r"),
       "err duplicate field `room_id`"},
      {"proof after nil proof", "81" + S("join") + "82" + S("pairing_token_proof") + "c0" + S("pairing_token_proof") +
                                    "c0",
       "err duplicate field `pairing_token_proof`"},
      {"seq twice", "81" + S("data") + "82" + S("seq") + "01" + S("seq") + "01", "err duplicate field `seq`"},
      {"key of bin 40", "81" + S("peer_joined") + "82" + S("role") + S("cli") + S("device_pubkey") + "c428" +
                            rep("01", 40),
       ok("81" + S("peer_joined") + "84" + S("role") + S("cli") + S("device_pubkey") + kKeyLow +
          S("pairing_token_proof") + "c0" + S("connection_salt") + "c0")},
      {"key of bin 31", "81" + S("peer_joined") + "82" + S("role") + S("cli") + S("device_pubkey") + "c41f" +
                            rep("01", 31),
       "err invalid length 31, expected an array of length 32"},
      {"key of 33 elements", "81" + S("peer_joined") + "82" + S("role") + S("cli") + S("device_pubkey") + "dc0021" +
                                 rep("01", 33),
       "err array had incorrect length, expected 32"},
      {"nonce of 11", "81" + S("data") + "81" + S("nonce") + "9b" + rep("01", 11),
       "err invalid length 11, expected an array of length 12"},
      {"data array of 2", "81" + S("data") + "92" + S("r") + S("cli_to_app"),
       "err invalid length 2, expected struct variant OuterFrame::Data with 5 elements"},
      {"empty bin body", "81" + S("data") + "c400",
       "err invalid length 0, expected struct variant OuterFrame::Data with 5 elements"},
      {"bin body", "81" + S("data") + "c40105", "err invalid type: integer `5`, expected a string"},
      {"string body", "81" + S("peer_left") + S("x"),
       "err invalid type: string \"x\", expected struct variant OuterFrame::PeerLeft"},
      {"intent 5", "81" + S("join") + "84" + S("room_id") + S("r") + S("role") + S("cli") + S("device_pubkey") +
                       kKeyLow + S("app_join_intent") + "05",
       "err invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {"intent true", "81" + S("join") + "84" + S("room_id") + S("r") + S("role") + S("cli") + S("device_pubkey") +
                          kKeyLow + S("app_join_intent") + "c3",
       "err invalid type: boolean `true`, expected variant identifier"},
      {"role as {1: nil}", "81" + S("peer_left") + "81" + S("role") + "8101c0",
       ok("81" + S("peer_left") + "81" + S("role") + S("app"))},
      {"role map of 2", "81" + S("peer_left") + "81" + S("role") + "8201c000c0",
       "err array had incorrect length, expected 2"},
      {"role map non-nil", "81" + S("peer_left") + "81" + S("role") + "810100", "err wrong msgpack marker FixPos(0)"},
      {"unknown direction", "81" + S("ack") + "81" + S("direction") + S("up"),
       "err unknown variant `up`, expected `cli_to_app` or `app_to_cli`"},
      {"invalid utf-8 room", "81" + S("ack") + "81" + S("room_id") + "a2c328",
       "err string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bin room not utf-8", "81" + S("ack") + "81" + S("room_id") + "c401ff",
       "err invalid value: byte array, expected a string"},
      {"seq signed form", "81" + S("ack") + "83" + S("room_id") + S("") + S("direction") + S("cli_to_app") +
                              S("seq") + "d001",
       ack_canon},
      {"seq negative", "81" + S("ack") + "81" + S("seq") + "ff", "err invalid value: integer `-1`, expected u64"},
      {"seq float", "81" + S("ack") + "81" + S("seq") + "cb3ff0000000000000",
       "err invalid type: floating point `1.0`, expected u64"},
      {"supports not bool", "81" + S("join") + "81" + S("supports_join_accepted") + "01",
       "err invalid type: integer `1`, expected a boolean"},
      {"ciphertext as array", "81" + S("data") + "85" + S("room_id") + S("") + S("direction") + S("cli_to_app") +
                                  S("seq") + "00" + S("nonce") + "9c" + rep("00", 12) + S("ciphertext") + "920102",
       ok("81" + S("data") + "85" + S("room_id") + S("") + S("direction") + S("cli_to_app") + S("seq") + "00" +
          S("nonce") + "9c" + rep("00", 12) + S("ciphertext") + "c4020102")},
      {"ciphertext as string", "81" + S("data") + "81" + S("ciphertext") + S("x"),
       "err invalid type: string \"x\", expected a sequence"},
      {"truncated str", "81" + S("ack") + "81" + S("room_id") + "a5616263",
       "err IO error while reading data: unexpected end of file"},
      {"truncated length", "81" + S("ack") + "81" + S("seq") + "cd00",
       "err IO error while reading data: failed to fill whole buffer"},
      // The code never fails its frame.
      {"code name", err_head + S("frame_too_large"), err_ftl},
      {"code {3: nil}", err_head + "8103c0", err_ftl},
      {"code {uint8 3: nil}", err_head + "81cc03c0", err_ftl},
      {"code {uint64 3: nil}", err_head + "81cf0000000000000003c0", err_ftl},
      {"code {bin name: nil}", err_head + "81" + B("frame_too_large") + "c0", err_ftl},
      {"code {name: nil}", err_head + "81" + S("frame_too_large") + "c0", err_ftl},
      {"code nil", err_head + "c0", err_absent},
      {"code unknown name", err_head + S("brand_new_code"), err_absent},
      {"code bare 3", err_head + "03", err_absent},
      {"code {13: nil}", err_head + "810dc0", err_absent},
      {"code {uint16 3: nil}", err_head + "81cd0003c0", err_absent},
      {"code {uint32 3: nil}", err_head + "81ce00000003c0", err_absent},
      {"code {int8 3: nil}", err_head + "81d003c0", err_absent},
      {"code true", err_head + "c3", err_absent},
      {"code float", err_head + "ca3f800000", err_absent},
      {"code bare bin", err_head + B("frame_too_large"), err_absent},
      {"code not utf-8", err_head + "a2c328", err_absent},
      {"code array", err_head + "91" + S("frame_too_large"), err_absent},
      {"code {name: 0}", err_head + "81" + S("frame_too_large") + "00", err_absent},
      {"code map of 2", err_head + "82" + S("frame_too_large") + "c0" + S("rate_limited") + "c0", err_absent},
      {"code malformed", err_head + "92c1", "err wrong msgpack marker Reserved"},
      {"code truncated", err_head + "92", "err IO error while reading marker: failed to fill whole buffer"},
      {"error missing message", "81" + S("error") + "81" + S("code") + S("rate_limited"), "err missing field `message`"},
      {"error array of 1", "81" + S("error") + "91" + S("m"), err_absent},
  };
  // Goes on after a mismatch, so one run lists every failing case by name.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.hex), c.want) << c.name;
}

// The unknown key shows that skipped values count towards the limit as well. With the body map as
// level 1, 1022 arrays reach level 1023 and pass, and one more reaches 1024 and fails.
TEST(FrameDecode, NestingCountsTheBodyAsFirstLevel) {
  // Body map (level 1) + n nested arrays under an unknown key.
  auto with = [](std::size_t arrays) {
    // The role comes first and is valid, so depth is the only thing left that can make this frame
    // fail.
    return "81" + S("peer_left") + "82" + S("role") + S("cli") + S("x") + nested_arrays(arrays);
  };
  EXPECT_EQ(decoded(with(1022)), ok("81" + S("peer_left") + "81" + S("role") + S("cli")));
  EXPECT_EQ(decoded(with(1023)), "err depth limit exceeded");
}

TEST(FrameDecode, RelayMessageCap) {
  std::vector<std::uint8_t> msg = encode_frame(FramePing{});
  // Zero padding brings a five-byte ping to exactly the limit. It does no harm, since bytes after
  // the first complete frame are ignored.
  msg.resize(kMaxRelayMessageBytes, 0);
  EXPECT_TRUE(decode_relay_message(msg).ok());
  // One byte over. The frame in front is still valid, so the refusal rests on the length of the
  // message alone, padding included.
  msg.push_back(0);
  auto f = decode_relay_message(msg);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text, "relay message of 1048577 bytes exceeds the limit of 1048576 bytes");
}

// Borrowing depends on how the ciphertext was sent. A bin holds its bytes in one run that a view
// can cover, even when empty, while an array encodes each element separately and so yields an
// owned frame, even when empty.
TEST(FrameDecode, BorrowedCiphertextStaysInTheInput) {
  // Ends right after the ciphertext key, so whatever a case appends is both the ciphertext and the
  // end of the input. The pointer check below relies on that.
  const std::string head = "81" + S("data") + "85" + S("room_id") + S("r") + S("direction") + S("app_to_cli") +
                           S("seq") + "07" + S("nonce") + kNonce + S("ciphertext");
  struct Case {
    const char* name;
    std::string hex;
    // True if the result must be a FrameDataRef, false if it must be the owning alternative, which
    // is also what a frame of another kind gives.
    bool borrowed;
  };
  // The index case swaps the frame name for its index 4: the substr call drops the leading 81 and
  // the encoded name, and 8104 takes their place. Naming the frame by index must not turn
  // borrowing off.
  const std::vector<Case> cases = {
      {"bin", head + "c403616263", true},
      {"empty bin", head + "c400", true},
      {"bin under an index key", "8104" + head.substr(2 + S("data").size()) + "c40161", true},
      {"array of bytes", head + "93616263", false},
      {"empty array", head + "90", false},
      {"ack", "81" + S("ack") + "83" + S("room_id") + S("r") + S("direction") + S("app_to_cli") + S("seq") + "01",
       false},
  };
  for (const auto& c : cases) {
    // Must live as long as f, whose ciphertext may point into this buffer.
    const std::vector<std::uint8_t> bytes = unhex(c.hex);
    auto f = decode_frame_borrowed(bytes);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().text;
    const auto* d = std::get_if<FrameDataRef>(&*f);
    EXPECT_EQ(d != nullptr, c.borrowed) << c.name;
    // Owned results end here, as the checks below read fields through the borrowed frame.
    if (d == nullptr) continue;
    EXPECT_EQ(d->room_id, "r") << c.name;
    EXPECT_EQ(d->direction, Direction::app_to_cli) << c.name;
    EXPECT_EQ(d->seq, 7u) << c.name;
    // Its bytes are the input's own: the bin's payload ends the frame.
    EXPECT_EQ(d->ciphertext.data() + d->ciphertext.size(), bytes.data() + bytes.size()) << c.name;
    // Copied into an owning frame, the borrowed one must encode exactly like the result of the
    // plain decoder for the same input.
    EXPECT_EQ(encode_frame(owned(*d)), encode_frame(*decode_frame(bytes))) << c.name;
  }
}

// The same limit on the borrowing path. Three ciphertext bytes make the encoder write a bin, so
// the frame that just fits must also come back borrowed in spite of the padding behind it.
TEST(FrameDecode, BorrowedRelayMessageCap) {
  std::vector<std::uint8_t> msg = encode_frame(FrameData{"r", Direction::app_to_cli, 1, {}, {1, 2, 3}});
  msg.resize(kMaxRelayMessageBytes, 0);
  auto fits = decode_relay_message_borrowed(msg);
  ASSERT_TRUE(fits.ok());
  EXPECT_TRUE(std::holds_alternative<FrameDataRef>(*fits));
  // May move the buffer, which would leave the ciphertext view in fits dangling, so fits is not
  // used after this point.
  msg.push_back(0);
  auto f = decode_relay_message_borrowed(msg);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text, "relay message of 1048577 bytes exceeds the limit of 1048576 bytes");
}

// Builds 2000 random frames of all ten kinds and checks that encoding and decoding give back an
// equal frame. The fixed seed repeats the same frames on each run of a build, so a failure can be
// reproduced.
TEST(FrameRoundTrip, GeneratedFrames) {
  std::mt19937_64 rng(7);
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  auto key = [&] {
    Key32 k;
    for (auto& b : k) b = byte();
    return k;
  };
  // Absent about half the time, so nil and present keys appear in many combinations.
  auto maybe_key = [&]() -> std::optional<Key32> {
    if (rng() % 2) return std::nullopt;
    return key();
  };
  // One repeated lowercase letter, 0 to 39 times. That covers the empty string and both sides of
  // the step from a one-byte to a two-byte string header at 32 characters, and it is always valid
  // UTF-8.
  auto text = [&] { return std::string(rng() % 40, static_cast<char>('a' + rng() % 26)); };
  // Shifting by 0 to 63 bits spreads the values over every integer width. Unshifted draws would
  // nearly all need the nine-byte form.
  auto seq = [&] { return rng() >> (rng() % 64); };
  for (int i = 0; i < 2000; ++i) {
    OuterFrame f;
    // The case numbers follow the order of the frame names, with error as the default. A new frame
    // kind needs a larger modulus as well as a case.
    switch (rng() % 10) {
      case 0:
        f = FrameJoin{text(), Role(rng() % 2), key(), maybe_key(), maybe_key(), maybe_key(), rng() % 2 == 0,
                      AppJoinIntent(rng() % 2)};
        break;
      case 1: f = FrameJoinAccepted{}; break;
      case 2: f = FramePeerJoined{Role(rng() % 2), key(), maybe_key(), maybe_key()}; break;
      case 3: f = FramePeerLeft{Role(rng() % 2)}; break;
      case 4: {
        // Up to 299 bytes, so the empty array and both the one-byte and two-byte bin lengths
        // occur. The nonce starts as zeros and is filled below.
        FrameData d{text(), Direction(rng() % 2), seq(), {}, std::vector<std::uint8_t>(rng() % 300)};
        for (auto& b : d.nonce) b = byte();
        for (auto& b : d.ciphertext) b = byte();
        // The predicted length must equal the real one for random contents too. This has to come
        // before the move below, which gives away the room and the ciphertext.
        EXPECT_EQ(outer_data_frame_encoded_len(d.room_id, d.direction, d.seq, d.nonce, d.ciphertext.size()),
                  encode_frame(d).size());
        f = std::move(d);
        break;
      }
      case 5: f = FrameAck{text(), Direction(rng() % 2), seq()}; break;
      case 6: f = FrameEvicted{}; break;
      case 7: f = FramePing{}; break;
      case 8: f = FramePong{}; break;
      default: {
        FrameError e{text(), {}};
        // About a third of the error frames keep no code. The modulus keeps the cast within the
        // codes 0 to 12, and index 13 is already unknown in the table above.
        if (rng() % 3) e.code = RelayErrorCode(rng() % 13);
        f = std::move(e);
      }
    }
    const auto bytes = encode_frame(f);
    auto back = decode_frame(bytes);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(*back, f);
    // Ties the name to the position in the variant: reordering the alternatives without the name
    // table, or the reverse, would make frames report the wrong name.
    EXPECT_EQ(f.wire_name(), kOuterFrameNames[f.value.index()]);
  }
}

// ---- Data-frame size -----------------------------------------------------------------------

TEST(FrameSize, DataFrameTable) {
  const FrameNonce low{};
  // Two of the twelve bytes are 0x80 or more and cost one extra byte each, so this nonce makes a
  // frame two bytes longer than the zero one: 75 instead of 73.
  FrameNonce high{};
  high[3] = 0x80;
  high[7] = 0xff;
  struct Case {
    std::string room;
    FrameNonce nonce;
    std::uint64_t seq;
    std::uint64_t len;
    // The full frame length in bytes, which both the size function and the encoder must give.
    std::uint64_t want;
  };
  const std::string room10(10, 'r');
  FrameNonce ex{};
  // Everything but the ciphertext takes 72 bytes for an empty room, seq 0 and a low nonce. An
  // empty ciphertext adds 1, a filled one its length plus a header of 2, 3 or 5 bytes: 72 + 3 +
  // 256 = 331. With a room of 10 and 16 bytes of ciphertext it is 72 + 10 + 2 + 16 = 100. A room
  // of 32 characters adds 33, since its own header grows by one.
  const std::vector<Case> cases = {
      {"", low, 0, 0, 73},          {"", low, 0, 1, 75},          {"", low, 0, 255, 329},
      {"", low, 0, 256, 331},       {"", low, 0, 65535, 65610},   {"", low, 0, 65536, 65613},
      {"", high, 0, 0, 75},         {room10, ex, 1, 16, 100},     {std::string(31, 'a'), low, 0, 0, 73 + 31},
      {std::string(32, 'a'), low, 0, 0, 73 + 31 + 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outer_data_frame_encoded_len(c.room, Direction::app_to_cli, c.seq, c.nonce, c.len), c.want)
        << c.room.size() << " " << c.len;
    const FrameData d{c.room, Direction::app_to_cli, c.seq, c.nonce, std::vector<std::uint8_t>(c.len, 9)};
    // Encoding a real frame of the same shape keeps the formula and the writer from drifting
    // apart.
    EXPECT_EQ(encode_frame(d).size(), c.want) << c.room.size() << " " << c.len;
  }
  // bin 32, then beyond it.
  EXPECT_EQ(outer_data_frame_encoded_len("", Direction::cli_to_app, 0, low, (1ULL << 32) - 1),
            72 + 5 + (1ULL << 32) - 1);
  // A bin header has at most a 32-bit length, so 2^32 bytes have no encoding and the answer is the
  // marker value.
  EXPECT_EQ(outer_data_frame_encoded_len("", Direction::cli_to_app, 0, low, 1ULL << 32), kCannotEncode);
  // Passing the marker in as a length returns it again, so a failed size can be fed onward without
  // wrapping round to a small number.
  EXPECT_EQ(outer_data_frame_encoded_len("", Direction::cli_to_app, 0, low, kCannotEncode), kCannotEncode);
}

}  // namespace
}  // namespace nimbolux::protocol
