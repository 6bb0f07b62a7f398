// Records what real programs write to a terminal: a command runs under bash in a fresh
// pseudo-terminal of a fixed size, keystrokes are typed once the output shows what they wait
// for, and every byte the terminal receives is kept in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nimbolux/result.hpp"

namespace nimbolux::terminal::testing {

// One keystroke step: once `wait_for` has appeared in the output since the previous step (or
// at once when empty), pause `pause`, then type `keys`.
struct TraceStep {
  std::string wait_for;
  std::string keys;
  std::chrono::milliseconds pause{0};
};

struct TraceProgram {
  std::string name;
  std::string command;  // run as bash -c COMMAND
  std::vector<TraceStep> steps;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::chrono::milliseconds deadline{20000};  // only a hung program reaches it
};

struct Trace {
  std::string name;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::vector<std::uint8_t> bytes;
  bool finished = false;  // the program ended before the deadline
};

// Runs the program in `dir` with TERM=xterm-256color, LANG=C.UTF-8, HOME=dir and the window size
// set on the terminal. Past the deadline the process group is killed and what arrived so far is
// the trace. Fails only when no terminal or process could be had.
Result<Trace> capture_trace(const TraceProgram& program, const std::filesystem::path& dir);

// The first program of the names found on PATH, if any.
std::optional<std::string> find_program(const std::vector<std::string>& names);

// The programs the oracle replays, each with the files it works on made under `dir`: an
// interactive bash listing coloured directories, vi editing a file, top, a full-screen redraw
// loop, a long scrolling build log and a terminal reset. A program that is not installed is
// left out and named in `missing`.
std::vector<TraceProgram> real_programs(const std::filesystem::path& dir, std::vector<std::string>& missing);

// A fresh directory for a recording's files, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbolux::terminal::testing
