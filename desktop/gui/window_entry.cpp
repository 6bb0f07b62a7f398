// The module's entry, the one symbol it exports (see desktop/app/window_module.hpp).
#include "app.hpp"

extern "C" __attribute__((visibility("default"))) int nimbolux_window_run() { return nimbolux::desktop::run(); }
