// wire-probe: decodes any wire type by name and prints its canonical
// re-encoding or the exact decoding error.
#include <iostream>

#include "registry.hpp"

int main(int argc, char** argv) {
  using namespace nimbolux::wire_probe;
  Registry reg;
  add_primitive_types(reg);
  add_workspace_record_types(reg);
  add_workspace_request_types(reg);
  add_terminal_types(reg);
  add_frame_types(reg);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int status = run_payload_command(args, out, err);
  if (status < 0) status = run_probe(reg, args, out, err);
  std::cout << out;
  std::cerr << err;
  return status;
}
