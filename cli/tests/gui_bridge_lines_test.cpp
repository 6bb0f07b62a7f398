/*
 * Fixes the wire format of the two JSON line kinds the GUI bridge exchanges: relay-state snapshots
 * and workspace terminal messages. For both, the tests compare encoder output byte by byte, send
 * values through encoder and decoder and back, and then feed the decoder hand-written lines the
 * encoder would not produce. Those lines show which deviations are accepted and which exact error
 * text the others give. Small helpers encode a value or strip the position from an error, so that
 * the tables hold nothing but payloads and messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "nimbolux/cli/gui_bridge.hpp"

namespace gb = nimbolux::cli::gui_bridge;

namespace {

using gb::GuiRelayState;
using gb::GuiRelayStateSnapshot;
using Cmd = gb::GuiWorkspaceTerminalCommand;
using Ev = gb::GuiWorkspaceTerminalEvent;
using Msg = gb::GuiWorkspaceTerminalMessage;

// The error text without the reader's position, after checking that a
// position is there.
template <class R>
std::string error_text(const R& r) {
  // Input that unexpectedly decodes yields a marker that matches no expected error, so the
  // caller's comparison fails and prints the line.
  if (r.ok()) return "<decoded>";
  const std::string& m = r.error().message;
  // Searches from the end because the message can quote input text, which might itself contain
  // these words; the position is the last part.
  const auto at = m.rfind(" at line ");
  // EXPECT is used because the ASSERT macros need a function returning void. The whole message is
  // then returned if no position was found.
  EXPECT_NE(at, std::string::npos) << m;
  return at == std::string::npos ? m : m.substr(0, at);
}

// A failed encoding is recorded as a test failure and gives an empty string, so *line is read only
// when there is a value.
std::string encode_relay(const GuiRelayStateSnapshot& s, std::string_view token = "t") {
  auto line = gb::encode_gui_relay_state_line(token, s);
  EXPECT_TRUE(line.ok());
  return line.ok() ? *line : "";
}

std::string encode_shell(const Msg& m, std::string_view token = "t") {
  auto line = gb::encode_gui_workspace_terminal_line(token, m);
  EXPECT_TRUE(line.ok());
  return line.ok() ? *line : "";
}

// ---------------------------------------------------------------------------
// Relay-state line.

TEST(GuiBridgeRelayLine, ExactBytes) {
  const struct {
    GuiRelayStateSnapshot snapshot;
    std::string line;
  } cases[] = {
      {{12, GuiRelayState::Paired, {}, {}, {}},
       R"({"token":"t","snapshot":{"revision":12,"state":"paired"}})"
       "\n"},
      {{1, GuiRelayState::Wait, {}, {}, {}},
       R"({"token":"t","snapshot":{"revision":1,"state":"wait"}})"
       "\n"},
      {{2, GuiRelayState::Syncing, {}, {}, {}},
       R"({"token":"t","snapshot":{"revision":2,"state":"syncing"}})"
       "\n"},
      {{3, GuiRelayState::Error, "join_timeout", false, "m"},
       R"({"token":"t","snapshot":{"revision":3,"state":"error","code":"join_timeout","retryable":false,"message":"m"}})"
       "\n"},
      {{4, GuiRelayState::Error, {}, true, {}},
       R"({"token":"t","snapshot":{"revision":4,"state":"error","retryable":true}})"
       "\n"},
      {{5, GuiRelayState::Error, {}, {}, ""},
       R"({"token":"t","snapshot":{"revision":5,"state":"error","message":""}})"
       "\n"},
      {{18446744073709551615ull, GuiRelayState::Wait, {}, {}, "a\nb\"c\td\\e\x01\x7f/\xc3\xa9"},
       R"({"token":"t","snapshot":{"revision":18446744073709551615,"state":"wait","message":"a\nb\"c\td\\e\u0001)"
       "\x7f/\xc3\xa9\"}}\n"},
  };
  for (const auto& c : cases) {
    const std::string line = encode_relay(c.snapshot);
    EXPECT_EQ(line, c.line);
    // The first newline must also be the last byte. A raw newline inside the message would split
    // one snapshot into two lines for a reader that works line by line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// Both the token and the snapshot text are checked. "\xc3" is a lead byte with nothing after it,
// so a truncated character is refused just like the invalid byte 0xff.
TEST(GuiBridgeRelayLine, TextThatIsNotUtf8IsAnEncodingError) {
  EXPECT_FALSE(gb::encode_gui_relay_state_line("t\xff", {1, GuiRelayState::Wait, {}, {}, {}}).ok());
  EXPECT_FALSE(gb::encode_gui_relay_state_line("t", {1, GuiRelayState::Error, {}, {}, "\xc3"}).ok());
}

// Walks 4 states times 8 masks. Code, retryable and message are tried with each state, so the
// format does not reserve them for errors.
TEST(GuiBridgeRelayLine, RoundTripsEveryStateAndOptionalCombination) {
  for (int state = 0; state < 4; ++state) {
    for (int mask = 0; mask < 8; ++mask) {
      GuiRelayStateSnapshot s;
      s.revision = 40 + static_cast<std::uint64_t>(mask);
      // Relies on the four enumerators having the values 0 to 3; a new state needs a higher loop
      // bound to be covered here.
      s.state = static_cast<GuiRelayState>(state);
      if (mask & 1) s.code = "relay_closed";
      // Bit 2 decides whether the flag is present and bit 4 its value, which covers both booleans:
      // masks 2 and 3 give true, masks 6 and 7 give false.
      if (mask & 2) s.retryable = (mask & 4) == 0;
      if (mask & 4) s.message = "line\nbreak \"quoted\"";
      auto back = gb::decode_gui_relay_state_line(encode_relay(s, "tok"));
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(*back, (gb::GuiRelayStateEnvelope{"tok", s}));
    }
  }
}

TEST(GuiBridgeRelayLine, LenientReading) {
  const GuiRelayStateSnapshot paired{7, GuiRelayState::Paired, {}, {}, {}};
  const struct {
    std::string line;
    GuiRelayStateSnapshot snapshot;
  } cases[] = {
      {R"({"token":"x","snapshot":{"revision":7,"state":"paired"}})" "\r\n", paired},
      {R"({"token":"x","snapshot":{"revision":7,"state":"paired"}}   )", paired},
      {R"({"token":"x","snapshot":{"revision":7,"state":"paired"}})" "\xc2\xa0", paired},
      {R"({"token":"x","snapshot":{"revision":7,"state":"paired"}})" "\xe3\x80\x80\n", paired},
      {R"(  {"token":"x","snapshot":{"revision":7,"state":"paired"}})", paired},
      {R"({"snapshot":{"state":"paired","revision":7},"token":"x"})", paired},
      {R"({"id":1,"token":"x","snapshot":{"revision":7,"extra":[{"a":null}],"state":"paired"}})", paired},
      {R"({"token":"x","snapshot":{"revision":7,"state":"paired","code":null,"retryable":null,"message":null}})", paired},
      {R"({"token":"x","snapshot":{"revision":7,"state":{"paired":null}}})", paired},
      {R"(["x",[7,"paired",null,null,null]])", paired},
      {R"({"token":"x","snapshot":[7,"error","c",false,"m"]})",
       {7, GuiRelayState::Error, "c", false, "m"}},
      {R"({"token":"x","snapshot":{"revision":18446744073709551615,"state":"wait"}})",
       {18446744073709551615ull, GuiRelayState::Wait, {}, {}, {}}},
      {R"({"token":"x","snapshot":{"revision":7,"state":"wait","message":"\u00e9\ud83d\ude00\/"}})",
       {7, GuiRelayState::Wait, {}, {}, "\xc3\xa9\xf0\x9f\x98\x80/"}},
  };
  for (const auto& c : cases) {
    auto r = gb::decode_gui_relay_state_line(c.line);
    // Stops the test at the first line that fails to decode, because r is dereferenced right
    // after.
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message;
    EXPECT_EQ(r->token, "x");
    EXPECT_EQ(r->snapshot, c.snapshot) << c.line;
  }
}

// The texts are compared in full, so rewording a decoder message breaks these rows. Numbers are
// judged by how they are written: -0 counts as a negative integer, 1e3 is reported as the float
// 1000.0, and 18446744073709551616, one above the 64-bit maximum, is reported as a float too.
TEST(GuiBridgeRelayLine, ErrorTexts) {
  // Which error wins depends on reading order. With {"snapshot":{}} the inner object is finished
  // first, so the missing revision is reported and not the missing token. A key holding null still
  // counts as seen, so a second "code" is a duplicate. Arrays must have their full length, with
  // null for absent optionals, and an extra element is reported as trailing characters.
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {R"({"token":"x","snapshot":{"revision":-1,"state":"wait"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"token":"x","snapshot":{"revision":-0,"state":"wait"}})",
       "invalid value: integer `-0`, expected u64"},
      {R"({"token":"x","snapshot":{"revision":1.5,"state":"wait"}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"token":"x","snapshot":{"revision":1e3,"state":"wait"}})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"token":"x","snapshot":{"revision":18446744073709551616,"state":"wait"}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"token":"x","snapshot":{"revision":"1","state":"wait"}})",
       "invalid type: string \"1\", expected u64"},
      {R"({"token":"x","snapshot":{"revision":1,"state":"Paired"}})",
       "unknown variant `Paired`, expected one of `wait`, `syncing`, `paired`, `error`"},
      {R"({"token":"x","snapshot":{"revision":1,"state":"wait","retryable":"no"}})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"token":5,"snapshot":{"revision":1,"state":"wait"}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"token":"x"})", "missing field `snapshot`"},
      {R"({"snapshot":{"revision":1,"state":"wait"}})", "missing field `token`"},
      {R"({"snapshot":{}})", "missing field `revision`"},
      {R"({"token":"x","snapshot":{"revision":1}})", "missing field `state`"},
      {R"({"token":"x","token":"x","snapshot":{"revision":1,"state":"wait"}})",
       "duplicate field `token`"},
      {R"({"token":"x","snapshot":{"revision":1,"revision":1,"state":"wait"}})",
       "duplicate field `revision`"},
      {R"({"token":"x","snapshot":{"revision":1,"state":"wait","code":null,"code":"a"}})",
       "duplicate field `code`"},
      {R"(["x"])", "invalid length 1, expected struct GuiRelayStateEnvelope with 2 elements"},
      {R"(["x",[1,"wait"]])", "invalid length 2, expected struct GuiRelayStateSnapshot with 5 elements"},
      {R"(["x",[1,"wait",null,null,null],3])", "trailing characters"},
      {R"({"token":"x","snapshot":{"revision":1,"state":"wait"}}{"token":"x","snapshot":{"revision":1,"state":"wait"}})",
       "trailing characters"},
      {"\xc2\xa0{\"token\":\"x\",\"snapshot\":{\"revision\":1,\"state\":\"wait\"}}", "expected value"},
      {"", "EOF while parsing a value"},
      {"hello", "expected value"},
      {R"({"token":"x","snapshot":{"revision":1,"state":"wait")", "EOF while parsing an object"},
      {"5", "invalid type: integer `5`, expected struct GuiRelayStateEnvelope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(gb::decode_gui_relay_state_line(c.line)), c.error) << c.line;
  }
}

TEST(GuiBridgeRelayLine, ErrorsCarryTheReadersPosition) {
  auto r = gb::decode_gui_relay_state_line(R"({"token":"x"})");
  ASSERT_FALSE(r.ok());
  // The column is that of the closing brace, the 13th character, where the reader learns that no
  // snapshot will follow.
  EXPECT_EQ(r.error().message, "missing field `snapshot` at line 1 column 13");
  EXPECT_FALSE(gb::decode_gui_relay_state_line("{\"token\":\"\xff\"}").ok());
}

// Decoding hands back whatever token the line holds, even one the receiver does not expect.
// Comparing it with the expected token is left to the caller.
TEST(GuiBridgeRelayLine, TheTokenIsNotChecked) {
  auto r = gb::decode_gui_relay_state_line(encode_relay({1, GuiRelayState::Wait, {}, {}, {}}, "other"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token, "other");
}

// ---------------------------------------------------------------------------
// Shared-shell line.

TEST(GuiBridgeShellLine, ExactBytes) {
  // Shared openings of the expected lines. Each row adds the payload object and the two braces
  // that close the message and the envelope.
  const std::string cmd = R"({"token":"t","message":{"direction":"command","payload":)";
  const std::string ev = R"({"token":"t","message":{"direction":"event","payload":)";
  // The bytes travel as padded Base64 in the standard alphabet: 0xfb 0xff splits into the 6-bit
  // values 62, 63 and 60, giving "+/8=". One byte needs two padding signs, two bytes need one,
  // three need none. An exit without a code is written as "code":null, unlike the relay snapshot,
  // which leaves absent fields out.
  const struct {
    Msg message;
    std::string line;
  } cases[] = {
      {{Cmd{Cmd::Attach{}}}, cmd + R"({"kind":"attach"}}})"},
      {{Cmd{Cmd::Detach{}}}, cmd + R"({"kind":"detach"}}})"},
      {{Cmd{Cmd::Close{}}}, cmd + R"({"kind":"close"}}})"},
      {{Cmd{Cmd::Input{{}}}}, cmd + R"({"kind":"input","bytes":""}}})"},
      {{Cmd{Cmd::Input{{0x01}}}}, cmd + R"({"kind":"input","bytes":"AQ=="}}})"},
      {{Cmd{Cmd::Input{{0x01, 0x02}}}}, cmd + R"({"kind":"input","bytes":"AQI="}}})"},
      {{Cmd{Cmd::Input{{0x01, 0x02, 0x03}}}}, cmd + R"({"kind":"input","bytes":"AQID"}}})"},
      {{Cmd{Cmd::Input{{0xfb, 0xff}}}}, cmd + R"({"kind":"input","bytes":"+/8="}}})"},
      {{Cmd{Cmd::Resize{120, 40}}}, cmd + R"({"kind":"resize","cols":120,"rows":40}}})"},
      {{Ev{Ev::Ready{}}}, ev + R"({"kind":"ready"}}})"},
      {{Ev{Ev::Heartbeat{}}}, ev + R"({"kind":"heartbeat"}}})"},
      {{Ev{Ev::Started{"sh-1"}}}, ev + R"({"kind":"started","shell_id":"sh-1"}}})"},
      {{Ev{Ev::Output{"s\"1", {'h', 'i', '\n'}}}},
       ev + R"({"kind":"output","shell_id":"s\"1","bytes":"aGkK"}}})"},
      {{Ev{Ev::Exit{"s", std::nullopt}}}, ev + R"({"kind":"exit","shell_id":"s","code":null}}})"},
      {{Ev{Ev::Exit{"s", -1}}}, ev + R"({"kind":"exit","shell_id":"s","code":-1}}})"},
  };
  // The rows leave out the line ending, so it is added here for all of them.
  for (const auto& c : cases) EXPECT_EQ(encode_shell(c.message), c.line + "\n");
}

TEST(GuiBridgeShellLine, RoundTripsEveryCommandAndEvent) {
  // Holds each byte value once, so newlines, quotes, zero bytes and invalid UTF-8 all pass through
  // the Base64 text.
  gb::Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  std::vector<Msg> messages;
  // Takes either a command or an event, creates an empty message in the vector and assigns the
  // payload to its value.
  const auto add = [&](auto payload) { messages.emplace_back().value = std::move(payload); };
  add(Cmd{Cmd::Attach{}});
  add(Cmd{Cmd::Detach{}});
  add(Cmd{Cmd::Close{}});
  add(Cmd{Cmd::Resize{0, 65535}});
  add(Cmd{Cmd::Input{all}});
  add(Ev{Ev::Ready{}});
  add(Ev{Ev::Heartbeat{}});
  add(Ev{Ev::Started{"\xe5\xa3\xb3"}});
  add(Ev{Ev::Exit{"s", std::nullopt}});
  add(Ev{Ev::Exit{"s", INT32_MIN}});
  add(Ev{Ev::Exit{"s", INT32_MAX}});
  add(Ev{Ev::Output{"s", all}});
  // Lengths 0 to 6 meet each remainder modulo 3, and so each padding form, at least twice.
  // Commands take the end of the byte range and events its start: for length 2 that is 0xfe 0xff
  // and 0x00 0x01.
  for (std::size_t len = 0; len < 7; ++len) {
    add(Cmd{Cmd::Input{gb::Bytes(all.end() - static_cast<long>(len), all.end())}});
    add(Ev{Ev::Output{"s", gb::Bytes(all.begin(), all.begin() + static_cast<long>(len))}});
  }
  for (const auto& m : messages) {
    const std::string line = encode_shell(m, "tok");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto back = gb::decode_gui_workspace_terminal_line(line);
    ASSERT_TRUE(back.ok()) << line << ": " << back.error().message;
    // Compares the entire envelope, so a token lost or mixed up with the payload fails as well.
    EXPECT_EQ(*back, (gb::GuiWorkspaceTerminalEnvelope{"tok", m})) << line;
  }
}

// Tags may come after the data they describe: the first row has the payload before its direction,
// the second has the kind last. The decoder therefore cannot depend on seeing a tag first. A key
// that the chosen kind does not use is skipped without a type check, as with "shell_id":5 on a
// ready event.
TEST(GuiBridgeShellLine, LenientReading) {
  // An exit object may leave out its code and then decodes to nullopt, whereas the array form
  // needs an explicit null. For the signed code, -0 is read as 0, although the unsigned fields
  // refuse it.
  const struct {
    std::string line;
    Msg message;
  } cases[] = {
      {R"({"token":"x","message":{"payload":{"kind":"resize","cols":80,"rows":24},"direction":"command"}})",
       {Cmd{Cmd::Resize{80, 24}}}},
      {R"({"token":"x","message":{"direction":"command","payload":{"rows":24,"cols":80,"kind":"resize"}}})",
       {Cmd{Cmd::Resize{80, 24}}}},
      {R"({"message":{"direction":"command","payload":{"kind":"resize","cols":65535,"rows":1}},"token":"x"})",
       {Cmd{Cmd::Resize{65535, 1}}}},
      {R"({"a":1,"token":"x","message":{"b":2,"direction":"event","payload":{"c":3,"kind":"ready","shell_id":5}}})",
       {Ev{Ev::Ready{}}}},
      {R"({"token":"x","message":{"direction":"event","payload":{"kind":"exit","shell_id":"s"}}})",
       {Ev{Ev::Exit{"s", std::nullopt}}}},
      {R"({"token":"x","message":{"direction":"event","payload":{"kind":"exit","shell_id":"s","code":-2147483648}}})",
       {Ev{Ev::Exit{"s", INT32_MIN}}}},
      {R"({"token":"x","message":{"direction":"event","payload":{"kind":"exit","shell_id":"s","code":-0}}})",
       {Ev{Ev::Exit{"s", 0}}}},
      {R"({"token":"x","message":{"direction":"command","payload":{"kind":"input","bytes":"AQID","x":[]}}})" "\r\n",
       {Cmd{Cmd::Input{{1, 2, 3}}}}},
      {R"(["x",["command",["resize",120,40]]])", {Cmd{Cmd::Resize{120, 40}}}},
      {R"(["x",["event",["exit","s",null]]])", {Ev{Ev::Exit{"s", std::nullopt}}}},
      {R"(["x",["event",["output","s","aGk="]]])", {Ev{Ev::Output{"s", {'h', 'i'}}}}},
      {R"(["x",["command",["close"]]])", {Cmd{Cmd::Close{}}}},
  };
  for (const auto& c : cases) {
    auto r = gb::decode_gui_workspace_terminal_line(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message;
    EXPECT_EQ(r->token, "x");
    EXPECT_EQ(r->message, c.message) << c.line;
  }
}

TEST(GuiBridgeShellLine, ErrorTexts) {
  // Wraps a bare payload in a valid envelope, so that the payload is the only possible source of
  // the error.
  const auto cmd = [](std::string payload) {
    return R"({"token":"x","message":{"direction":"command","payload":)" + payload + "}}";
  };
  const auto ev = [](std::string payload) {
    return R"({"token":"x","message":{"direction":"event","payload":)" + payload + "}}";
  };
  // The five event names in the order the decoder lists them; adding or reordering an event
  // changes this text.
  const std::string event_kinds = "one of `ready`, `started`, `output`, `exit`, `heartbeat`";
  // In the Base64 rows, symbols are given as byte values and offsets count from 0. "AR==" is
  // refused because one byte uses just the top two bits of the second symbol: R is 17, binary
  // 010001, and its low four bits must be zero. In "AQJ=", J is 9, binary 001001, and its low two
  // bits must be zero. "AQIDB" leaves a single symbol over, and six bits cannot make a byte.
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      // Base64 must be exactly what the writer produces.
      {cmd(R"({"kind":"input","bytes":"AQ"})"), "Invalid padding"},
      {cmd(R"({"kind":"input","bytes":"AQI"})"), "Invalid padding"},
      {cmd(R"({"kind":"input","bytes":"AQ="})"), "Invalid padding"},
      {cmd(R"({"kind":"input","bytes":"AQID="})"), "Invalid padding"},
      {cmd(R"({"kind":"input","bytes":"A Q=="})"), "Invalid symbol 32, offset 1."},
      {cmd(R"({"kind":"input","bytes":"AQ\n=="})"), "Invalid symbol 10, offset 2."},
      {cmd(R"({"kind":"input","bytes":"-_8="})"), "Invalid symbol 45, offset 0."},
      {cmd(R"({"kind":"input","bytes":"A=Q="})"), "Invalid symbol 61, offset 1."},
      {cmd(R"({"kind":"input","bytes":"AR=="})"), "Invalid last symbol 82, offset 1."},
      {cmd(R"({"kind":"input","bytes":"AQJ="})"), "Invalid last symbol 74, offset 2."},
      {cmd(R"({"kind":"input","bytes":"AQIDB"})"), "Invalid input length."},
      {cmd(R"({"kind":"input","bytes":[1]})"), "invalid type: sequence, expected a string"},
      // Integers.
      {cmd(R"({"kind":"resize","cols":65536,"rows":1})"), "invalid value: integer `65536`, expected u16"},
      {cmd(R"({"kind":"resize","cols":-1,"rows":1})"), "invalid value: integer `-1`, expected u16"},
      {cmd(R"({"kind":"resize","cols":80.0,"rows":1})"), "invalid type: floating point `80.0`, expected u16"},
      {cmd(R"({"kind":"resize","cols":1,"rows":-0})"), "invalid value: integer `-0`, expected u16"},
      {ev(R"({"kind":"exit","shell_id":"s","code":2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {ev(R"({"kind":"exit","shell_id":"s","code":-2147483649})"),
       "invalid value: integer `-2147483649`, expected i32"},
      // Tags.
      {ev(R"({"kind":"input","bytes":""})"), "unknown variant `input`, expected " + event_kinds},
      {cmd(R"({"kind":"ready"})"),
       "unknown variant `ready`, expected one of `attach`, `detach`, `input`, `resize`, `close`"},
      {R"({"token":"x","message":{"direction":"cmd","payload":{"kind":"attach"}}})",
       "unknown variant `cmd`, expected `command` or `event`"},
      // Missing and repeated keys at every level.
      {R"({"token":"x","message":{"direction":"command"}})", "missing field `payload`"},
      {R"({"token":"x","message":{"payload":{"kind":"attach"}}})", "missing field `direction`"},
      {cmd(R"({"cols":1})"), "missing field `kind`"},
      {R"({"token":"x"})", "missing field `message`"},
      {R"({"message":{"direction":"command","payload":{"kind":"attach"}}})", "missing field `token`"},
      {cmd(R"({"kind":"input"})"), "missing field `bytes`"},
      {cmd(R"({"kind":"resize","rows":1})"), "missing field `cols`"},
      {cmd(R"({"kind":"resize","cols":1})"), "missing field `rows`"},
      {ev(R"({"kind":"started"})"), "missing field `shell_id`"},
      {ev(R"({"kind":"exit","code":1})"), "missing field `shell_id`"},
      {ev(R"({"kind":"output","shell_id":"s"})"), "missing field `bytes`"},
      {R"({"token":"x","token":"x","message":{"direction":"command","payload":{"kind":"attach"}}})",
       "duplicate field `token`"},
      {R"({"token":"x","message":{"direction":"command","direction":"command","payload":{"kind":"attach"}}})",
       "duplicate field `direction`"},
      {R"({"token":"x","message":{"direction":"command","payload":{"kind":"attach"},"payload":{"kind":"attach"}}})",
       "duplicate field `payload`"},
      {cmd(R"({"kind":"attach","kind":"attach"})"), "duplicate field `kind`"},
      {cmd(R"({"kind":"resize","cols":1,"rows":1,"cols":1})"), "duplicate field `cols`"},
      // Array forms that are too short.
      {R"(["x"])", "invalid length 1, expected struct GuiWorkspaceTerminalEnvelope with 2 elements"},
      {R"(["x",["command"]])", "invalid length 1, expected adjacently tagged enum GuiWorkspaceTerminalMessage"},
      {R"(["x",["command",["input"]]])",
       "invalid length 0, expected struct variant GuiWorkspaceTerminalCommand::Input with 1 element"},
      {R"(["x",["command",["resize",1]]])",
       "invalid length 1, expected struct variant GuiWorkspaceTerminalCommand::Resize with 2 elements"},
      {R"(["x",["event",["started"]]])",
       "invalid length 0, expected struct variant GuiWorkspaceTerminalEvent::Started with 1 element"},
      {R"(["x",["event",["output","s"]]])",
       "invalid length 1, expected struct variant GuiWorkspaceTerminalEvent::Output with 2 elements"},
      {R"(["x",["event",["exit","s"]]])",
       "invalid length 1, expected struct variant GuiWorkspaceTerminalEvent::Exit with 2 elements"},
      // Not JSON, or more than one value.
      {"{\"token\":\"x\",\"message\":", "EOF while parsing a value"},
      {cmd(R"({"kind":"attach"})") + "[]", "trailing characters"},
  };
  for (const auto& c : cases) {
    // error_text also checks that a position follows the message, so the Base64 errors, which come
    // from the content of a string, must carry one too.
    EXPECT_EQ(error_text(gb::decode_gui_workspace_terminal_line(c.line)), c.error) << c.line;
  }
}

// The nested arrays sit under an unknown key. Skipping a value must obey the same depth limit as
// reading one; unlimited recursion over 100000 brackets could exhaust the stack.
TEST(GuiBridgeShellLine, DeepNestingInAnIgnoredValueIsBounded) {
  const std::string deep(100000, '[');
  auto r = gb::decode_gui_workspace_terminal_line(R"({"x":)" + deep);
  ASSERT_FALSE(r.ok());
  // The brackets are never closed, so an end-of-input error would mean that the reader went
  // through the whole text before giving up.
  EXPECT_EQ(error_text(r), "recursion limit exceeded");
}

}  // namespace
