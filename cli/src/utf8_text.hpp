// The command line's name for the shared UTF-8 helpers.
#pragma once

#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::cli {
namespace text = protocol::text;
}  // namespace nimbolux::cli
