// The desktop role's first steps: the login shell's environment and the crash log.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace nimbolux::desktop {

inline constexpr std::chrono::seconds kEnvImportLimit{5};
// More than this on the shell's output is not an environment: nothing is imported.
inline constexpr std::size_t kEnvImportMaxBytes = 4 * 1024 * 1024;
inline constexpr const char* kEnvCommand = "/usr/bin/env -0 2>/dev/null || env -0";

// Applies "NAME=value\0..." output: PATH replaced when the value is not empty,
// every other name set only when missing; entries without "=" or name skipped.
void apply_login_environment(std::string_view output);

// Runs `SHELL` (or "/bin/bash") with "-ilc" and kEnvCommand and applies its
// output when it exits with status 0; skipped when stdout or stderr is a terminal.
void import_login_shell_environment();
// The same without the terminal check and with an explicit limit (tests).
void import_login_shell_environment_now(std::chrono::milliseconds limit = kEnvImportLimit);

// A folder only the user can enter: every missing folder on the way is created 0700 whatever the
// umask, and the folder itself is set to 0700 (the web view's data and cache are kept so before
// WebKit writes into them). False when it is not a directory afterwards.
bool prepare_private_dir(const std::filesystem::path& dir);

// "gui-crash.log" beside config.json; nothing without a configuration directory.
std::optional<std::filesystem::path> crash_log_path();

// "[{time}] panic at {location}: {message}\n{backtrace}\n\n".
std::string format_crash_record(std::uint64_t unix_seconds, std::string_view location, std::string_view message,
                                std::string_view backtrace);

// Appends one record (folder 0700, file 0600, never through a link); failures are silent.
void write_crash_record(std::string_view location, std::string_view message);

// An exception as a record's message: its type, then what() for a std::exception
// ("std::runtime_error: boom"); "" when there is none.
std::string exception_text(const std::exception_ptr& error);

// Where a failure is being handled from, for a record: the first frame of the stack outside this
// handler and the C++ runtime, as "function+0xOFFSET (module)" or "module+0xOFFSET" (the window's own
// functions are not exported: resolve the offset with addr2line against the build); none when the
// stack holds no such frame. An uncaught exception is handled on the stack that threw it.
std::optional<std::string> failing_frame();

// Makes uncaught exceptions and `panic` write a record, then runs the previous terminate handler.
void install_crash_hook();

// A broken invariant: records it and ends the process through the previous handler.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace nimbolux::desktop
