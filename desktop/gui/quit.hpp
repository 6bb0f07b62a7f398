// Quit: the window goes at once, the sessions end, WebKit writes what it holds, and whatever then
// still holds the process up is cut short.
#pragma once

namespace nimbolux::desktop {

struct App;

void quit(App& app);

}  // namespace nimbolux::desktop
