// nimbolux-sim-phone: pairs with a relay child as the phone app does, from the
// pairing URL that the child shows, and mirrors its screen on standard output.
//
//   nimbolux-sim-phone --pairing-url URL [--cols C --rows R] [--wait SECONDS] [--keep-going 1]
//
// Prints the relay's notices ("relay: peer_joined cli", ...), every problem
// ("error: ..."), the screen's text whenever it changes, and "heartbeat
// answered", "resume accepted", "workspace_response ID ok|error", "process_exit CODE|-" as they
// come. Each line typed on standard input is sent as input followed by a
// carriage return; "/resize C R" sends a resize, "/snapshot" asks for a
// snapshot, "/heartbeat" a heartbeat, "/list PATH" a directory listing,
// "/paste N" N bytes of text lines as one input, "/resume" a resume;
// "/reconnect" opens a new connection with the same identity (and sends no
// resume), "/received KIND" prints how many KIND messages came; "/quit" ends.
// At the end of standard input the phone goes on mirroring until the
// connection closes, or for good with --keep-going 1.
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
  unsigned keep_going = 0;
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
    else if (a == "--keep-going") { if (!parse_unsigned(value, 1, args.keep_going)) return false; }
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
  std::uint64_t heartbeats = 0;
  std::size_t resumes = 0;
  std::size_t responses = 0;
  bool exit_seen = false;

  void print_news(const PhoneState& s) {
    for (; events < s.relay_events.size(); ++events) std::cout << "relay: " << s.relay_events[events].text << "\n";
    for (; errors < s.errors.size(); ++errors) std::cout << "error: " << s.errors[errors] << "\n";
    for (; heartbeats < s.heartbeats; ++heartbeats) std::cout << "heartbeat answered\n";
    for (; resumes < s.resume_accepted.size(); ++resumes) std::cout << "resume accepted\n";
    if (responses < s.workspace_responses.size()) {
      responses = s.workspace_responses.size();
      for (const auto& [id, response] : s.workspace_responses)
        std::cout << "workspace_response " << id << " "
                  << (std::holds_alternative<nimbolux::protocol::WorkspaceError>(response.result) ? "error" : "ok") << "\n";
    }
    if (s.process_exit && !exit_seen) {
      exit_seen = true;
      std::cout << "process_exit " << (s.process_exit->code ? std::to_string(*s.process_exit->code) : "-") << "\n";
    }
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

// N bytes of 64-byte text lines, the last one cut short.
std::string paste_of(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) out += std::string(63, 'x') + "\n";
  out.resize(n);
  if (n > 0) out.back() = '\n';
  return out;
}

void report(const nimbolux::Result<void>& r) {
  if (!r) std::cout << "error: " << r.error().chain() << "\n";
}

bool handle_line(SimulatedPhone& phone, const std::string& line) {
  if (line == "/quit") return false;
  if (line == "/heartbeat") {
    report(phone.send_heartbeat());
    return true;
  }
  if (line == "/resume") {
    report(phone.send_resume());
    return true;
  }
  if (line == "/reconnect") {
    phone.disconnect();
    report(phone.connect());
    if (phone.wait_for_session(std::chrono::seconds(30))) std::cout << "paired again\n";
    return true;
  }
  if (line.starts_with("/paste ")) {
    auto sent = phone.send_input(paste_of(std::strtoul(line.c_str() + 7, nullptr, 10)));
    if (!sent) std::cout << "error: " << sent.error().chain() << "\n";
    return true;
  }
  if (line.starts_with("/list ")) {
    const auto metadata = phone.state().cli_metadata;
    nimbolux::protocol::request_op::ListDirectory list;
    list.path = line.substr(6);
    auto sent = phone.send_workspace_request(metadata && metadata->project_id ? *metadata->project_id : "",
                                             nimbolux::protocol::WorkspaceRequest{list});
    if (sent) std::cout << "sent " << *sent << "\n";
    else std::cout << "error: " << sent.error().chain() << "\n";
    return true;
  }
  if (line.starts_with("/received ")) {
    const std::string kind = line.substr(10);
    const auto received = phone.state().received;
    const auto it = received.find(kind);
    std::cout << "received " << kind << " " << (it == received.end() ? 0 : it->second) << "\n";
    return true;
  }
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
  bool closed_shown = false;
  for (;;) {
    const PhoneState before = phone.state();
    printer.print_news(before);
    if (!before.connected && !closed_shown) {
      std::cout << "closed: " << before.close_reason << "\n";
      if (!args.keep_going) return 1;
      closed_shown = true;
    }
    if (before.connected) closed_shown = false;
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
