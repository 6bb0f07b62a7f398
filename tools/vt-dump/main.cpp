// vt-dump: feeds standard input through the terminal screen model and prints the screen, or
// through a terminal core and prints the messages a phone would receive.
//   vt-dump --cols C --rows R [--scrollback N] [--attrs] [--captured]
//   vt-dump --messages [--cols C] [--rows R] [--batch N]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include <span>
#include <vector>

#include "messages.hpp"
#include "nimbolux/terminal/dump.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vt-dump --cols C --rows R [--scrollback N] [--attrs] [--captured]\n"
    "       vt-dump --messages [--cols C] [--rows R] [--batch N]\n"
    "Reads terminal output on standard input and prints the resulting screen; with --messages,\n"
    "the messages a terminal core sends for it (first its bootstrap, then per batch of N bytes,\n"
    "default all of the input, each message's kind, snapshot and state numbers, size and hex).\n"
    "--messages uses 80 x 24 unless --cols or --rows say otherwise.\n";

// Bounds the product, which the per-option limits leave open: 4096 by 4096 passes both of those
// yet asks for 16777216 cells, while 1024 by 1024 is exactly the 1048576 allowed here.
constexpr unsigned long kMaxCells = 1u << 20;

// Accepts plain decimal digits only, so a sign, a space or an empty string fails, and `out` is
// written only on success. The ten-character cap keeps `v` at or below 9999999999, which a 64-bit
// unsigned long holds without wrapping; leading zeros count towards it.
bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// Returns 2 so that callers can report and exit in one statement, and so that scripts can tell a
// bad command line from a failed read, which exits with 1.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "vt-dump: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Reads standard input to its end, passing each read to `sink`; false on a read error.
template <class Sink>
bool read_input(Sink&& sink) {
  // The buffer is reused by each read, so the span given to `sink` holds its bytes only during
  // that call; a sink that needs them later must copy them.
  static std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      // A signal that arrives before any data is no failure, so the read is tried again.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vt-dump: reading standard input: %s\n", std::strerror(errno));
      return false;
    }
    sink(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbolux::terminal;
  // Zero means "not given" for `cols` and `rows`, whose options refuse 0. `--scrollback 0` is
  // valid, so that option needs a flag of its own.
  unsigned long cols = 0, rows = 0, scrollback = 0, batch = 0;
  bool messages = false, scrollback_given = false, batch_given = false;
  DumpOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Captures `i` by reference and steps it onto the value, so the loop does not take the value
    // for an option. An option at the end of the line fails without moving `i`.
    auto number = [&](unsigned long min, unsigned long max, unsigned long& out) {
      if (i + 1 >= argc) return false;
      return parse_number(argv[++i], max, out) && out >= min;
    };
    if (arg == "--cols") {
      if (!number(1, 4096, cols)) return usage_error("--cols needs a number from 1 to 4096");
    } else if (arg == "--rows") {
      if (!number(1, 4096, rows)) return usage_error("--rows needs a number from 1 to 4096");
    } else if (arg == "--scrollback") {
      if (!number(0, 1000000, scrollback)) return usage_error("--scrollback needs a number from 0 to 1000000");
      scrollback_given = true;
    } else if (arg == "--messages") {
      messages = true;
    } else if (arg == "--batch") {
      if (!number(1, 1ul << 30, batch)) return usage_error("--batch needs a number of bytes from 1 to 1073741824");
      batch_given = true;
    } else if (arg == "--attrs") {
      options.attrs = true;
    } else if (arg == "--captured") {
      options.captured = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return usage_error("unknown argument '" + std::string(arg) + "'");
    }
  }
  if (messages) {
    // Conflicts are checked after the loop, so the order of the arguments does not matter.
    if (options.attrs || options.captured || scrollback_given)
      return usage_error("--attrs, --captured and --scrollback do not apply to --messages");
    nimbolux::vt_dump::MessagesOptions mo;
    // A size left at 0 keeps the default in MessagesOptions; the option limit of 4096 makes the
    // narrowing casts lossless.
    if (cols != 0) mo.cols = static_cast<std::uint16_t>(cols);
    if (rows != 0) mo.rows = static_cast<std::uint16_t>(rows);
    mo.batch = batch;
    std::vector<std::uint8_t> input;
    // Collects the whole input first because batches are cut by byte count, and a pipe may deliver
    // reads of any length.
    if (!read_input([&](std::span<const std::uint8_t> b) { input.insert(input.end(), b.begin(), b.end()); })) return 1;
    std::string out, err;
    const int status = nimbolux::vt_dump::dump_messages(input, mo, out, err);
    // Written before the status is looked at, so the messages produced ahead of a failing batch
    // still appear.
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (status != 0) std::fprintf(stderr, "vt-dump: %s\n", err.c_str());
    if (std::fflush(stdout) != 0) return 1;
    return status;
  }
  if (batch_given) return usage_error("--batch applies only to --messages");
  if (cols == 0 || rows == 0) return usage_error("--cols and --rows are required");
  if (cols * rows > kMaxCells) return usage_error("the screen may hold at most 1048576 cells");

  // The screen takes rows before columns, the reverse of the order in the usage text.
  Screen screen(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols), scrollback);
  // Rows are captured as the terminal core captures them; kept until the end so that the dump
  // does not depend on how the input arrived.
  screen.set_capture(options.captured);
  // Parser and callbacks live outside the sink so that one pair serves all reads; an escape
  // sequence may be split between two of them.
  Parser parser;
  TitleCallbacks callbacks;
  if (!read_input([&](std::span<const std::uint8_t> b) { feed(parser, screen, callbacks, b); })) return 1;
  const std::string out = dump_screen(screen, callbacks.title, callbacks.bell, options);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Output is buffered, so a failed write, such as to a full disk, may show only at the flush.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
