// nimbolux-sim-phone: pairs with a relay child as the phone app does, from the
// pairing URL that the child shows, and mirrors its screen on standard output.
//
//   nimbolux-sim-phone --pairing-url URL [--cols C --rows R] [--wait SECONDS]
//
// Prints the relay's notices ("relay: peer_joined cli", ...), every problem
// ("error: ..."), and the screen's text whenever it changes. Each line typed on
// standard input is sent as input followed by a carriage return; "/resize C R"
// sends a resize, "/snapshot" asks for a snapshot, "/quit" ends. At the end of
// standard input the phone goes on mirroring until the connection closes.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "nimbolux/phone/simulated_phone.hpp"

namespace {

using namespace std::chrono_literals;
using nimbolux::phone::PhoneState;
using nimbolux::phone::SimulatedPhone;

constexpr const char* kUsage =
    "usage: nimbolux-sim-phone --pairing-url URL [--cols C --rows R] [--wait SECONDS]\n"
    "Joins the relay room of the pairing URL as the phone and prints the desktop side's screen.\n"
    "Lines typed are sent as input (with a carriage return); /resize C R, /snapshot, /quit.\n";

struct Args {
  std::string url;
  unsigned cols = 0;
  unsigned rows = 0;
  unsigned wait_seconds = 60;
};

bool parse_unsigned(const char* text, unsigned max, unsigned& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > max) return false;
  out = static_cast<unsigned>(v);
  return true;
}

bool parse_args(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (a == "--pairing-url") args.url = value;
    else if (a == "--cols") { if (!parse_unsigned(value, 65535, args.cols)) return false; }
    else if (a == "--rows") { if (!parse_unsigned(value, 65535, args.rows)) return false; }
    else if (a == "--wait") { if (!parse_unsigned(value, 86400, args.wait_seconds)) return false; }
    else return false;
  }
  return !args.url.empty() && (args.cols == 0) == (args.rows == 0);
}

// Prints what is new since `seen`: relay notices, problems, and the screen when it moved.
struct Printer {
  std::size_t events = 0;
  std::size_t errors = 0;
  std::uint64_t screen_version = ~std::uint64_t{0};
  std::string screen;

  void print_news(const PhoneState& s) {
    for (; events < s.relay_events.size(); ++events) std::cout << "relay: " << s.relay_events[events].text << "\n";
    for (; errors < s.errors.size(); ++errors) std::cout << "error: " << s.errors[errors] << "\n";
    const std::string text = s.screen_text();
    if (s.terminal.has_snapshot && text != screen) {
      screen = text;
      std::cout << "---- screen " << s.terminal.cols << "x" << s.terminal.rows << " state " << s.terminal.state_seq
                << " ----\n"
                << text << "\n----\n";
    }
    std::cout.flush();
  }
};

bool handle_line(SimulatedPhone& phone, const std::string& line) {
  if (line == "/quit") return false;
  if (line == "/snapshot") {
    if (auto r = phone.send_request_snapshot(); !r) std::cout << "error: " << r.error().chain() << "\n";
    return true;
  }
  if (line.starts_with("/resize ")) {
    std::istringstream in(line.substr(8));
    unsigned cols = 0, rows = 0;
    if (!(in >> cols >> rows) || cols > 65535 || rows > 65535) {
      std::cout << "error: /resize COLS ROWS\n";
      return true;
    }
    if (auto r = phone.send_resize(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)); !r)
      std::cout << "error: " << r.error().chain() << "\n";
    return true;
  }
  if (auto r = phone.send_input(line + "\r"); !r) std::cout << "error: " << r.error().chain() << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::cerr << kUsage;
    return 2;
  }
  auto link = nimbolux::phone::parse_pairing_url(args.url);
  if (!link) {
    std::cerr << "nimbolux-sim-phone: " << link.error().chain() << "\n";
    return 2;
  }
  SimulatedPhone phone(*link);
  Printer printer;
  std::cout << "connecting to " << phone.ws_url().substr(0, phone.ws_url().find('?')) << "\n";
  if (auto r = phone.connect(); !r) {
    std::cerr << "nimbolux-sim-phone: " << r.error().chain() << "\n";
    return 1;
  }
  const bool paired = phone.wait_for_session(std::chrono::seconds(args.wait_seconds));
  printer.print_news(phone.state());
  if (!paired) {
    std::cerr << "nimbolux-sim-phone: not paired: " << phone.state().close_reason << "\n";
    return 1;
  }
  std::cout << "paired\n";
  for (auto r : {phone.send_hello(), phone.send_resume()})
    if (!r) std::cout << "error: " << r.error().chain() << "\n";
  if (args.cols != 0) handle_line(phone, "/resize " + std::to_string(args.cols) + " " + std::to_string(args.rows));

  std::string pending;
  bool input_open = true;
  for (;;) {
    const PhoneState before = phone.state();
    printer.print_news(before);
    if (!before.connected) {
      std::cout << "closed: " << before.close_reason << "\n";
      return 1;
    }
    pollfd p{0, POLLIN, 0};
    if (input_open && ::poll(&p, 1, 0) > 0) {
      char buf[4096];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) {
        input_open = false;
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!handle_line(phone, line)) return 0;
      }
      continue;
    }
    const std::uint64_t seen = before.changes;
    phone.wait_until([seen](const PhoneState& s) { return s.changes != seen; }, 200ms);
  }
}
