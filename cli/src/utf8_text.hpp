// The helpers are public so the desktop commands decode text the same way.
#pragma once

#include "nimbolux/cli/utf8_text.hpp"
