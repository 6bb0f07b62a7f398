// The switches for tests and benchmarks the program honours, all of them, read in one place at start.
// Each loosens the page's policy, grants the page or a script native access, or writes files, so
// none counts unless NIMBOLUX_TEST_MODE=1 is set too, and all are read from the environment the
// program was started with, before the login shell's is imported (a line in a shell's profile
// turns none of them on).
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace nimbolux::desktop {

struct App;

struct TestModes {
  // NIMBOLUX_TEST_PAGE=1 (tests): the small page of our own instead of the built one.
  bool test_page = false;
  // NIMBOLUX_TEST_WEBDRIVER=1 (tests): WebKitWebDriver may drive the application's own view.
  bool webdriver = false;
  // NIMBOLUX_TEST_RECORD (tests): choosers and URI launches are recorded in this file instead of shown.
  std::string record;
  // NIMBOLUX_TEST_DIALOG_ANSWER (tests, with the record): what every chooser answers, one path a
  // line; empty or unset: cancelled.
  std::vector<std::string> dialog_answer;
  // NIMBOLUX_SMOKE_TEST_DIR (tests): after the page's first call, its styles and the window's
  // screenshot are written there, and the program quits.
  std::string smoke_dir;
  // NIMBOLUX_ROUNDTRIP_FILE (benchmarks): the page times its bridge round trips into this file, and
  // the program quits.
  std::string roundtrip_file;
  // NIMBOLUX_DRIVER_SCRIPT (benchmarks): a script run in the page once it has made its first call.
  std::string driver_script;
};

// The switches from the process's environment; all off without NIMBOLUX_TEST_MODE=1, and those
// set are then named on standard error.
TestModes read_test_modes();

// What the switches ask for once the page has made its first call.
void start_test_modes(App& app);

}  // namespace nimbolux::desktop
