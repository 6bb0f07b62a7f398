// A manager over a scratch folder: config.json and recent.json live in
// DIR/config, projects in DIR, the relay child is the stand-in.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "nimbolux/desktop/session_commands.hpp"
#include "test_support.hpp"

namespace nimbolux::desktop::testing {

// Tests act through a manager that is built on first use, and check results by scanning the events
// gathered in `sink_`, so config files can be written before the manager exists.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel test processes out of each other's folders; a
    // leftover folder of the same name is wiped first.
    dir_ = std::filesystem::temp_directory_path() /
           ("nimbolux-sessions-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "config");
    ::setenv("SHELL", "/bin/sh", 1);
  }
  void TearDown() override {
    // The manager goes before the folder that holds its config directory.
    manager_.reset();
    std::filesystem::remove_all(dir_);
  }

  // `child` counts only on the first call; later calls, including those from `create`, return the
  // existing manager and ignore it.
  SessionManager& manager(std::filesystem::path child = NIMBOLUX_STAND_IN_CHILD) {
    if (!manager_) {
      ManagerOptions options;
      options.child_program = std::move(child);
      options.config_dir = dir_ / "config";
      manager_ = std::make_unique<SessionManager>(sink_, options);
    }
    return *manager_;
  }
  // The temporary stream closes at the end of the statement, so the text is flushed before this
  // returns.
  void write_config(const std::string& json) { std::ofstream(dir_ / "config" / "config.json") << json; }

  Result<Json> create(const std::string& id, const std::string& tool, std::optional<std::string> project,
                      std::optional<std::string> relay, std::uint16_t rows = 24, std::uint16_t cols = 80) {
    return create_session(manager(), CreateOpts{id, tool, std::move(project), std::move(relay), rows, cols});
  }
  // The session's status payload once its pump has ended.
  Json wait_status(const std::string& id) {
    Json found;
    // A timeout is a non-fatal failure, and the caller then gets a null Json.
    EXPECT_TRUE(sink_->wait_for([&](const std::vector<Recorded>& ev) {
      for (const auto& e : ev) {
        if (e.name == kEventStatus && e.payload["id"] == id) {
          found = e.payload;
          return true;
        }
      }
      return false;
    })) << "no status for " << id;
    return found;
  }
  bool wait_output(const std::string& id, const std::string& text) {
    return sink_->wait_for([&](const std::vector<Recorded>& ev) {
      // Rebuilt from all recorded events on each check, so text split across events still matches:
      // [104] then [105] gives "hi".
      std::string out;
      for (const auto& e : ev) {
        if (e.name != kEventOutput || e.payload["id"] != id) continue;
        for (const auto& b : e.payload["data"]) out += static_cast<char>(b.get<int>());
      }
      return out.find(text) != std::string::npos;
    });
  }

  std::filesystem::path dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<SessionManager> manager_;
};

}  // namespace nimbolux::desktop::testing
