// The desktop window (GTK, WebKitGTK, the tray) is a shared module carried
// inside the executable and loaded only in the desktop role: the relay child,
// the same executable, then maps none of the window's libraries.
#pragma once

namespace nimbolux::desktop {

// The module's one exported function: runs the window until the application
// quits and returns the process's exit status.
using WindowEntry = int (*)();
inline constexpr const char* kWindowEntryName = "nimbolux_window_run";

// Loads the carried module and runs its entry; a clear message and status 1
// when it cannot be loaded.
int run_window_module();

}  // namespace nimbolux::desktop
