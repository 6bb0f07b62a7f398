/*
 * Answers a peer's hello with either an acknowledgement or a reject that carries a readable
 * reason. The version is settled first, then the capabilities both sides know, then the mandatory
 * ones among them, so a hello that fails on both counts is refused for its version alone.
 */
#include "nimbolux/relay/engine/negotiation.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace nimbolux::relay::negotiation {
namespace {

// The enumeration's names as refusal texts print them.
constexpr std::string_view kCapabilityDebugNames[] = {
    "TerminalState", "SnapshotRecovery", "ExactlyOnceInput", "IncrementalScrollback", "TerminalTranscript",
    "CliMetadata",   "Compression",      "IncrementalAttrs", "WorkspaceRpc",          "TerminalStreams",
};
// Bounds the loop in hello_ack_for as well as the table. Names are looked up by enumerator value,
// so a new capability needs its name at exactly that index, or it is never shared.
constexpr std::size_t kCapabilityCount = std::size(kCapabilityDebugNames);

template <class T, class F>
std::string debug_list(const std::vector<T>& items, F name) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += name(items[i]);
  }
  return out + "]";
}

protocol::ProtocolRejectV2 reject(std::string reason) {
  return protocol::ProtocolRejectV2{std::move(reason), {kSupportedProtocolVersion}};
}

}  // namespace

std::variant<protocol::HelloAckV2, protocol::ProtocolRejectV2> hello_ack_for(const protocol::HelloV2& hello) {
  using protocol::Capability;
  std::optional<std::uint16_t> selected;
  for (std::uint16_t v : hello.protocol_versions) {
    // Keeps the highest offer not above ours, in whatever order they come: if we supported up to
    // 2, an offer of 1, 3, 2 would select 2.
    if (v <= kSupportedProtocolVersion && (!selected || v > *selected)) selected = v;
  }
  if (!selected) {
    return reject("no shared protocol version (peer offered " +
                  debug_list(hello.protocol_versions, [](std::uint16_t v) { return std::to_string(v); }) +
                  ", CLI supports up to " + std::to_string(kSupportedProtocolVersion) + "); upgrade the older side");
  }
  std::vector<Capability> shared;
  // Walking our own table gives enumeration order, drops values we don't know and lists a repeated
  // one once.
  for (std::size_t i = 0; i < kCapabilityCount; ++i) {
    const auto c = static_cast<Capability>(i);
    if (std::find(hello.capabilities.begin(), hello.capabilities.end(), c) != hello.capabilities.end()) {
      shared.push_back(c);
    }
  }
  std::vector<Capability> missing;
  for (Capability mandatory : {Capability::terminal_state, Capability::snapshot_recovery}) {
    if (std::find(shared.begin(), shared.end(), mandatory) == shared.end()) missing.push_back(mandatory);
  }
  if (!missing.empty()) {
    return reject("peer is missing mandatory capabilities " +
                  debug_list(missing, [](Capability c) {
                    return std::string(kCapabilityDebugNames[static_cast<std::size_t>(c)]);
                  }) +
                  "; upgrade the older side");
  }
  return protocol::HelloAckV2{*selected, std::move(shared)};
}

}  // namespace nimbolux::relay::negotiation
