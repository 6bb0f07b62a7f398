/*
 * Checks the ways a pairing is announced to a surrounding GUI: escape sequences on an output
 * stream, a private file holding the pairing URL, and the log line and relay state sent once the
 * session is secure. Stream tests capture the bytes in a temporary file. File tests work in a
 * temporary project whose session id comes from the environment and ends up in the file name. They
 * also follow a URL file through writing, holding, sweeping and removal.
 */
#include "nimbolux/cli/pairing_side_channel.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "cli_test_support.hpp"
#include "nimbolux/cli/testing/gui_bridge_test_listener.hpp"
#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/pairing_store.hpp"
#include "pairing_test_util.hpp"

namespace nimbolux::cli {
namespace {

namespace fs = std::filesystem;
namespace rp = relay::pairing;
using testing::EnvGuard;

SessionKind codex() { return SessionKind::make("codex").value(); }

// A temporary stream standing in for standard output.
struct CapturedStream {
  // tmpfile deletes the file when it is closed, so the custom deleter is all the cleanup needed.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file{std::tmpfile(), &std::fclose};
  std::string text() {
    // Switching a stream from writing to reading needs a flush or a reposition in between;
    // flushing and rewinding also makes the text start at the first byte.
    std::fflush(file.get());
    std::rewind(file.get());
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file.get())) out.append(buf, n);
    return out;
  }
};

TEST(PairingSideChannelOsc, Sequences) {
  // Each sequence is ESC ], a number, the values separated by semicolons, and a closing BEL. Zeros
  // are written like other numbers at this level.
  EXPECT_EQ(rp::pairing_url_osc("nimbolux://pair?relay=x"), "\x1b]9779;nimbolux://pair?relay=x\x07");
  EXPECT_EQ(rp::remote_size_osc(120, 40), "\x1b]9780;120;40\x07");
  EXPECT_EQ(rp::remote_size_osc(0, 0), "\x1b]9780;0;0\x07");
  EXPECT_EQ(rp::remote_size_osc(65535, 7), "\x1b]9780;65535;7\x07");

  CapturedStream out;
  rp::emit_pairing_url_for_gui("nimbolux://pair?room=r", out.file.get());
  rp::write_remote_size_osc(0, 0, out.file.get());
  // Exact comparison shows that the two sequences follow each other with no line break or other
  // text added.
  EXPECT_EQ(out.text(), "\x1b]9779;nimbolux://pair?room=r\x07\x1b]9780;0;0\x07");
}

TEST(PairingSideChannelOsc, RemoteSizeOnlyInPipeModeAndOnlyWhenWhole) {
  struct Case {
    std::optional<std::string> bridge;
    std::uint16_t cols, rows;
    std::string written;
  };
  const Case cases[] = {
      {"pipe", 120, 40, "\x1b]9780;120;40\x07"},
      {"1", 120, 40, "\x1b]9780;120;40\x07"},
      {"pipe", 120, 0, ""},
      {"pipe", 0, 40, ""},
      {std::nullopt, 120, 40, ""},
      {"0", 120, 40, ""},
  };
  for (const auto& c : cases) {
    // Both "pipe" and "1" switch the output on. A zero in either dimension writes nothing here,
    // unlike write_remote_size_osc, which leaves that decision to its caller.
    EnvGuard bridge(gui_bridge::kEnvBridge, c.bridge);
    CapturedStream out;
    rp::emit_remote_size_for_gui(c.cols, c.rows, out.file.get());
    EXPECT_EQ(out.text(), c.written) << c.bridge.value_or("(unset)") << " " << c.cols << "x" << c.rows;
  }
}

using PairingUrlFileTest = testing::TempProject;

TEST_F(PairingUrlFileTest, WrittenWholeAndPrivately) {
  const std::string url = "nimbolux://pair?relay=ws%3A%2F%2Fr&room=AAECAwQFBgcICQoL&kind=codex";
  {
    EnvGuard id(gui_bridge::kEnvSessionId, "tab-7");
    // Written first so that the second call has to replace existing content; leftovers of "stale"
    // would break the comparison below.
    rp::write_gui_pairing_url_file(root, codex(), "stale");
    rp::write_gui_pairing_url_file(root, codex(), url);
  }
  {
    EnvGuard id(gui_bridge::kEnvSessionId, std::nullopt);
    // Without a session id the name has no suffix, so this write leaves the file for tab-7 alone.
    rp::write_gui_pairing_url_file(root, codex(), url + "&second");
  }
  const fs::path folder = root / ".nimbolux";
  EXPECT_EQ(testing::read_all(folder / "pairing_url_codex_tab-7.txt"), url);
  EXPECT_EQ(testing::read_all(folder / "pairing_url_codex.txt"), url + "&second");
  EXPECT_EQ(testing::mode_of(folder / "pairing_url_codex_tab-7.txt"), 0600u);
  EXPECT_EQ(testing::mode_of(folder), 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The full listing also proves that writing leaves no temporary file behind.
  EXPECT_EQ(names, (std::vector<std::string>{"pairing_url_codex.txt", "pairing_url_codex_tab-7.txt"}));
}

// Ages a file by `age`, as a session that ended a while ago left it.
void age_file(const fs::path& path, std::chrono::seconds age) {
  // Moves the modification time back from its present value, so ageing a file twice adds up.
  fs::last_write_time(path, fs::last_write_time(path) - age);
}

// A session's file stays while the session holds it, whatever a sweep finds,
// and goes when the session ends; the files of sessions that are over go with
// the next sweep, a file not yet held (just written) stays.
TEST_F(PairingUrlFileTest, HeldWhileTheSessionRunsAndRemovedWhenItEndsOrIsLeftOver) {
  const fs::path folder = root / ".nimbolux";
  EnvGuard id(gui_bridge::kEnvSessionId, "tab-1");
  rp::write_gui_pairing_url_file(root, codex(), "nimbolux://pair?one");
  {
    auto hold = rp::hold_gui_pairing_url_file(root, codex());
    ASSERT_TRUE(hold.held());
    // Two hours old like the file for tab-0 below, so being held is what saves this one from the
    // sweep.
    age_file(folder / "pairing_url_codex_tab-1.txt", std::chrono::hours(2));
    {
      // Files another session left behind: one old, one just written, and others of the folder.
      EnvGuard other(gui_bridge::kEnvSessionId, "tab-0");
      rp::write_gui_pairing_url_file(root, codex(), "nimbolux://pair?zero");
      age_file(folder / "pairing_url_codex_tab-0.txt", std::chrono::hours(2));
      // Overrides the guard above it. Both are undone in reverse order at the end of the block,
      // which brings tab-1 back before the sweep.
      EnvGuard fresh(gui_bridge::kEnvSessionId, "tab-2");
      rp::write_gui_pairing_url_file(root, codex(), "nimbolux://pair?two");
    }
    // As old as the leftover, this file shows that the sweep goes by name as well as by age.
    std::ofstream(folder / "session_codex.json") << "{}";
    age_file(folder / "session_codex.json", std::chrono::hours(2));
    rp::remove_stale_gui_pairing_url_files(root);
    EXPECT_EQ(testing::read_all(folder / "pairing_url_codex_tab-1.txt"), "nimbolux://pair?one");  // held
    EXPECT_FALSE(fs::exists(folder / "pairing_url_codex_tab-0.txt"));                           // left over
    EXPECT_TRUE(fs::exists(folder / "pairing_url_codex_tab-2.txt"));                            // too new to tell
    EXPECT_TRUE(fs::exists(folder / "session_codex.json"));                                     // not a URL file
  }
  EXPECT_FALSE(fs::exists(folder / "pairing_url_codex_tab-1.txt"));  // the session ended
  EXPECT_TRUE(fs::exists(folder / "session_codex.json"));
}

// A hold removes only the file it holds: a newer one written under the name stays.
TEST_F(PairingUrlFileTest, AHoldLeavesANewerFileUnderItsName) {
  EnvGuard id(gui_bridge::kEnvSessionId, std::nullopt);
  rp::write_gui_pairing_url_file(root, codex(), "nimbolux://pair?old");
  {
    auto hold = rp::hold_gui_pairing_url_file(root, codex());
    ASSERT_TRUE(hold.held());
    // The hold still belongs to the earlier file, so when it ends it must notice that the name now
    // leads to another one.
    rp::write_gui_pairing_url_file(root, codex(), "nimbolux://pair?new");
  }
  EXPECT_EQ(testing::read_all(root / ".nimbolux" / "pairing_url_codex.txt"), "nimbolux://pair?new");
  // With no file to hold the result is an empty hold and not a failure, so a caller has to ask
  // held().
  EXPECT_FALSE(rp::hold_gui_pairing_url_file(root / "none", codex()).held());
}

TEST_F(PairingUrlFileTest, NothingGoesThroughALinkedFolder) {
  fs::create_directories(root / "elsewhere");
  fs::create_directories(root / "p");
  // The link leads to an existing folder, so following it would succeed and leave a file there for
  // the check to find.
  fs::create_directory_symlink(root / "elsewhere", root / "p" / ".nimbolux");
  EnvGuard id(gui_bridge::kEnvSessionId, std::nullopt);
  rp::write_gui_pairing_url_file(root / "p", codex(), "nimbolux://pair?x");
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST(PairingSecureSessionReport, LogLine) {
  // Without a session id the whole suffix is left out, not written with an empty value.
  EXPECT_EQ(rp::secure_session_established_message(std::nullopt), "secure session established");
  EXPECT_EQ(rp::secure_session_established_message("tab-7"), "secure session established gui_session=tab-7");
}

// The threadsafe style starts the test program anew for the child, so the reporter has no earlier
// state. The exit code names the step that failed: 2 the log line, 3 the connection, 4 a line that
// does not decode or has another token, 5 the final state. The blank in "tab 7" is dropped, which
// is why the log shows tab7. Wait takes revision 1 and syncing 2.
TEST(PairingSecureSessionReport, LogsAndPublishesSyncing) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The relay-state reporter is process-wide: exercise it in a child process.
  EXPECT_EXIT(
      {
        using namespace gui_bridge::testing;
        const std::string token(64, 'a');
        Listener desktop;
        ::setenv(gui_bridge::kEnvStateAddr, desktop.address().c_str(), 1);
        ::setenv(gui_bridge::kEnvStateToken, token.c_str(), 1);
        ::setenv(gui_bridge::kEnvSessionId, "tab 7", 1);
        gui_bridge::publish_gui_relay_state(gui_bridge::GuiRelayState::Wait);
        std::vector<std::string> log;
        rp::report_secure_session_established(
            [&](std::string_view level, std::string_view message) { log.push_back(std::string(level) + " " + std::string(message)); });
        if (log != std::vector<std::string>{"INFO secure session established gui_session=tab7"}) std::_Exit(2);
        auto peer = desktop.accept();
        if (!peer) std::_Exit(3);
        // Whatever was coalesced, the newest state is syncing with a higher revision than wait's.
        std::optional<gui_bridge::GuiRelayStateSnapshot> last;
        while (auto line = peer->read_line(500ms)) {
          // Reading goes on until 500 ms pass without a line. The wait state may never arrive by
          // itself, so each line is checked for its token but only the last one for its state.
          auto decoded = gui_bridge::decode_gui_relay_state_line(*line);
          if (!decoded.ok() || decoded->token != token) std::_Exit(4);
          last = decoded->snapshot;
        }
        const bool ok = last && last->state == gui_bridge::GuiRelayState::Syncing && last->revision == 2;
        std::_Exit(ok ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbolux::cli
