// desktop-invoke <command> '<json>': runs one side-panel command as the
// window would (arguments decoded by key, the operation as one task on the
// runtime's blocking pool) and prints its answer as JSON. A rejected call
// prints the error text as a JSON string and exits with status 1.
#include <cstdio>
#include <string>

#include "nimbolux/desktop/command.hpp"
#include "nimbolux/desktop/panel_commands.hpp"
#include "nimbolux/desktop/runtime.hpp"

int main(int argc, char** argv) {
  using namespace nimbolux::desktop;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: desktop-invoke <command> ['<json arguments>']\n");
    return 2;
  }
  const std::string name = argv[1];
  CommandArgs args(name, CommandPayload::from_json_text(argc == 3 ? argv[2] : "{}"));
  Runtime runtime;
  const CommandAnswer answer = runtime.run_command([&args] { return run_panel_command(args); });
  std::printf("%s\n", answer.text().c_str());
  return answer.ok ? 0 : 1;
}
