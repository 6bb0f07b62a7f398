// The answer to the phone's hello: the highest shared protocol version and
// the capabilities both sides have, or a refusal. A pure function.
#pragma once

#include <cstdint>
#include <variant>

#include "nimbolux/protocol/terminal_records.hpp"

namespace nimbolux::relay::negotiation {

inline constexpr std::uint16_t kSupportedProtocolVersion = 2;

std::variant<protocol::HelloAckV2, protocol::ProtocolRejectV2> hello_ack_for(const protocol::HelloV2& hello);

}  // namespace nimbolux::relay::negotiation
