// The per-user configuration directory and its config.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nimbolux/result.hpp"

namespace nimbolux::cli {

struct CustomTool {
  std::string name;
  std::optional<std::string> label;
  std::string cmd;
  std::vector<std::string> args;
  bool operator==(const CustomTool&) const = default;
};

struct Config {
  std::optional<std::string> default_relay;
  std::optional<std::string> default_tool;
  std::vector<std::filesystem::path> favorites;
  std::vector<CustomTool> tools;
  bool return_to_launcher = true;
  bool operator==(const Config&) const = default;

  // A missing file gives the defaults.
  static Result<Config> load(const std::filesystem::path& path);
  // Replaces the file atomically.
  Result<void> save(const std::filesystem::path& path) const;
};

// "nimbolux" in XDG_CONFIG_HOME, else in $HOME/.config; "HOME is not set"
// when neither is set (an empty value counts as unset).
Result<std::filesystem::path> config_dir();
Result<std::filesystem::path> config_file_path();

// The text `Config::save` writes; fails on a favourite path that is not UTF-8.
Result<std::string> encode_config(const Config& config);
// Reads the text of a config file; the error is the reader's message with its position.
Result<Config> decode_config(std::string_view text);

}  // namespace nimbolux::cli
