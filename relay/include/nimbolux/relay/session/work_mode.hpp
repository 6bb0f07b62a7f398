// Who the tool's keys belong to: the local keyboard or the phone.
#pragma once

#include <cstdint>

namespace nimbolux::relay {

enum class WorkMode : std::uint8_t { LocalMode, RemoteMode };

}  // namespace nimbolux::relay
