// The process-wide reporter and shared-shell bridge. Each is created at
// most once, on purpose never destroyed: their threads run for the life of
// the relay child, and exiting never waits on a desktop link.
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "gui_bridge_text.hpp"
#include "nimbolux/cli/gui_bridge_links.hpp"

namespace nimbolux::cli::gui_bridge {
namespace {

std::atomic<RelayStateReporter*> g_reporter{nullptr};
std::atomic<SharedShellBridge*> g_shell_bridge{nullptr};
std::mutex g_start_mu;  // serialises start-ups; publishing never takes it once running

struct LinkEnv {
  LinkAddress address;
  std::string token;
};

std::optional<LinkEnv> read_link_env(const char* addr_var, const char* token_var) {
  const char* addr = std::getenv(addr_var);
  if (addr == nullptr || !text::valid_utf8(addr)) return std::nullopt;
  auto address = parse_link_address(addr);
  if (!address) return std::nullopt;
  const char* token = std::getenv(token_var);
  if (token == nullptr || *token == '\0' || !text::valid_utf8(token)) return std::nullopt;
  return LinkEnv{*address, token};
}

RelayStateReporter* reporter() {
  init_gui_relay_state_reporter();
  return g_reporter.load(std::memory_order_acquire);
}

}  // namespace

void init_gui_relay_state_reporter() {
  if (g_reporter.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard lock(g_start_mu);
  if (g_reporter.load(std::memory_order_relaxed) != nullptr) return;
  auto env = read_link_env(kEnvStateAddr, kEnvStateToken);
  if (!env) return;
  g_reporter.store(new RelayStateReporter(env->address, std::move(env->token)),
                   std::memory_order_release);
}

void publish_gui_relay_state(GuiRelayState state, std::optional<std::string> code,
                             std::optional<bool> retryable, std::optional<std::string> message) {
  if (auto* r = reporter()) r->publish(state, std::move(code), retryable, std::move(message));
}

void flush_gui_relay_state(std::chrono::milliseconds limit) {
  if (auto* r = g_reporter.load(std::memory_order_acquire)) (void)r->wait_delivered(limit);
}

void publish_gui_relay_error(std::string code, bool retryable, std::string message) {
  if (code.empty()) code = "unknown";
  publish_gui_relay_state(GuiRelayState::Error, std::move(code), retryable, std::move(message));
}

void init_gui_workspace_terminal_bridge() {
  if (g_shell_bridge.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard lock(g_start_mu);
  if (g_shell_bridge.load(std::memory_order_relaxed) != nullptr) return;
  auto env = read_link_env(kEnvTerminalAddr, kEnvTerminalToken);
  if (!env) return;
  // Without the desktop's key there is no telling the desktop from another listener.
  const char* key = std::getenv(kEnvTerminalKey);
  if (key == nullptr || *key == '\0' || !text::valid_utf8(key)) return;
  g_shell_bridge.store(new SharedShellBridge(env->address, std::move(env->token), key),
                       std::memory_order_release);
}

void publish_gui_workspace_terminal_event(GuiWorkspaceTerminalEvent event) {
  init_gui_workspace_terminal_bridge();
  if (auto* b = g_shell_bridge.load(std::memory_order_acquire)) b->publish(std::move(event));
}

std::optional<GuiWorkspaceTerminalCommand> try_recv_gui_workspace_terminal_command() {
  auto* b = g_shell_bridge.load(std::memory_order_acquire);
  if (b == nullptr) return std::nullopt;
  return b->try_recv();
}

bool set_gui_workspace_terminal_command_bell(std::function<void()> ring) {
  auto* b = g_shell_bridge.load(std::memory_order_acquire);
  if (b == nullptr) return false;
  b->set_command_bell(std::move(ring));
  return true;
}

std::string new_gui_relay_state_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("gui bridge: the random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool link_tokens_equal(std::string_view received, std::string_view expected) {
  // The length is no secret (tokens are always 64 digits); the bytes are.
  if (received.size() != expected.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t k = 0; k < expected.size(); ++k)
    diff = diff | static_cast<unsigned char>(received[k] ^ expected[k]);
  return diff == 0;
}

}  // namespace nimbolux::cli::gui_bridge
