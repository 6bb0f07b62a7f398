// Copying rows into the storage of rows that left a store.
#pragma once

#include "nimbolux/protocol/terminal_screen.hpp"

namespace nimbolux::terminal::core {

// Copies `row` into `target`, reusing target's runs and cells when each run's storage is at most
// about twice what the row needs; otherwise target gets storage of its own. Reuse without that
// bound would let every stored row keep the largest shape it ever held.
void assign_row_reusing(protocol::TerminalRow& target, const protocol::TerminalRow& row);

}  // namespace nimbolux::terminal::core
