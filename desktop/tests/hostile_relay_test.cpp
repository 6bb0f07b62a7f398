// The application's own relay child against a relay that lies: what the relay
// says reaches the tab as plain text, and only the child chooses the QR code.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "test_relay_process.hpp"

namespace nimbolux::desktop {
namespace {

using relay::testing::TestRelayProcess;

class HostileRelay : public testing::SessionTest {
 protected:
  static std::vector<std::string> pairing_urls_in(const std::vector<testing::Recorded>& events, const std::string& id) {
    std::vector<std::string> urls;
    for (const auto& e : events)
      if (e.name == kEventPairing && e.payload["id"] == id) urls.push_back(e.payload["url"].get<std::string>());
    return urls;
  }
  std::vector<std::string> pairing_urls(const std::string& id) { return pairing_urls_in(sink_->events(), id); }
  // What the relay may do to a terminal: clear it, set the clipboard and the title, draw a pairing sequence.
  static void expect_no_relay_sequences(const std::string& out) {
    for (std::string_view seq : {"\x1b[2J", "\x1b]52;", "\x1b]0;owned", "\x1b]9779;nimbolux://pair?relay=evil"})
      EXPECT_EQ(out.find(seq), std::string::npos) << "relay sequence reached the tab: " << out;
  }
};

const std::string kForged = "nimbolux://pair?relay=ws%3A%2F%2Fevil&room=AAAAAAAAAAAAAAAA&pubkey=p&token=t&kind=claude";

TEST_F(HostileRelay, AHealthDocumentNeitherWritesToTheTabNorChoosesTheQrCode) {
  // Answered only to the child: its version text carries a pairing sequence, terminal commands and a plain URL.
  const std::string version = "\\u001b]9779;" + kForged + "\\u0007\\u001b[2J\\u001b]52;c;ZXZpbA==\\u0007\\u001b]0;owned\\u0007 " +
                              kForged + " ";
  TestRelayProcess relay({"--health-body", R"({"status":"ok","protocol_version":0,"version":")" + version + R"("})"});
  ASSERT_GT(relay.port(), 0);
  manager(NIMBOLUX_APP);
  ASSERT_TRUE(create("hostile", "claude", dir_.string(), relay.ws_url()).ok());
  EXPECT_EQ(wait_status("hostile")["code"], 1);
  const std::string out = sink_->output_of("hostile");
  EXPECT_NE(out.find("relay session error: Upgrade the relay server: ]9779;" + kForged + "[2J]52;c;ZXZpbA==]0;owned " +
                     kForged + "  (unsupported relay protocol 0)"),
            std::string::npos)
      << out;
  expect_no_relay_sequences(out);
  EXPECT_TRUE(pairing_urls("hostile").empty());
}

TEST_F(HostileRelay, AnErrorFrameReachesTheTabAsPlainTextAndTheQrCodeStaysTheChilds) {
  TestRelayProcess relay;
  manager(NIMBOLUX_APP);
  ASSERT_TRUE(create("hostile", "claude", dir_.string(), relay.ws_url()).ok());
  ASSERT_TRUE(relay.wait_for("joined cli "));
  ASSERT_TRUE(sink_->wait_for(
      [&](const std::vector<testing::Recorded>& events) { return !pairing_urls_in(events, "hostile").empty(); },
      std::chrono::seconds(30)));
  const std::string url = pairing_urls("hostile").front();
  EXPECT_TRUE(url.starts_with("nimbolux://pair?relay=ws%3A%2F%2F127.0.0.1%3A")) << url;

  ASSERT_TRUE(relay.command("error cli - \x1b[2J\x1b]52;c;ZXZpbA==\a\x1b]0;owned\apairing expired, scan " + kForged +
                            " \x1b]9779;nimbolux://pair?relay=evil\a"));
  EXPECT_EQ(wait_status("hostile")["code"], 1);
  const std::string out = sink_->output_of("hostile");
  EXPECT_NE(out.find("relay session error: relay rejected connection: [2J]52;c;ZXZpbA==]0;ownedpairing expired, scan " +
                     kForged + " ]9779;nimbolux://pair?relay=evil"),
            std::string::npos)
      << out;
  expect_no_relay_sequences(out);
  // The child's own URL, found in its output and its file alike, and nothing else.
  EXPECT_EQ(pairing_urls("hostile"), std::vector<std::string>{url});
}

}  // namespace
}  // namespace nimbolux::desktop
