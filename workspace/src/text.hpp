// The workspace's Unicode helpers are public: the desktop panels decode git's
// output the same way.
#pragma once

#include "nimbolux/workspace/text.hpp"
