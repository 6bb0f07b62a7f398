// A fixture HOME for the desktop command tests: HOME and XDG_CONFIG_HOME point
// into a fresh temporary folder for the test's lifetime.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli_test_support.hpp"
#include "nimbolux/desktop/command.hpp"

namespace nimbolux::desktop::testing {

using cli::testing::EnvGuard;
using cli::testing::read_file;
using cli::testing::TempDir;
using cli::testing::write_file;

class FixtureHome {
 public:
  FixtureHome() : home_("HOME", (dir_.path() / "home").string()), xdg_("XDG_CONFIG_HOME", std::nullopt) {
    std::filesystem::create_directories(dir_.path() / "home");
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config_dir() const { return home() / ".config" / "nimbolux"; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  EnvGuard home_;
  EnvGuard xdg_;
};

inline CommandPayload payload(std::string_view json_text) { return CommandPayload::from_json_text(json_text); }

}  // namespace nimbolux::desktop::testing
