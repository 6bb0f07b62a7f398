/*
 * Keeps probe types under their names and runs the decode, size and types commands on them.
 * run_probe checks the command, the argument count, the type name and the hex text in that order,
 * then hands the bytes to the function stored in the ProbeType. Results are appended to out and
 * usage messages to err. Types have to be added before run_probe can find them.
 */
#include "registry.hpp"

#include <cstdlib>
#include <iostream>

namespace nimbolux::wire_probe {

void Registry::add(ProbeType type) {
  // Copied first because emplace may move from type even when the insertion fails, and the message
  // below still needs the name.
  std::string name = type.name;
  if (!types_.emplace(name, std::move(type)).second) {
    std::cerr << "wire-probe: type registered twice: " << name << "\n";
    std::abort();
  }
}

// The pointer refers to the map's own node, so it stays valid through later add calls and for as
// long as the registry lives.
const ProbeType* Registry::find(const std::string& name) const {
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : &it->second;
}

// Names come out sorted, because the map iterates in key order and not in order of registration.
std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, type] : types_) out.push_back(name);
  return out;
}

namespace {

const char kUsage[] =
    "usage: wire-probe decode TYPE HEX [--held]\n"
    "       wire-probe size TYPE HEX\n"
    "       wire-probe types\n";

int usage(std::string& err, const std::string& why) {
  if (!why.empty()) err += "wire-probe: " + why + "\n";
  err += kUsage;
  return 2;
}

}  // namespace

int run_probe(const Registry& reg, const std::vector<std::string>& args, std::string& out, std::string& err) {
  if (args.empty()) return usage(err, "");
  const std::string& cmd = args[0];
  if (cmd == "types") {
    if (args.size() != 1) return usage(err, "types takes no arguments");
    for (const auto& n : reg.names()) out += n + "\n";
    return 0;
  }
  if (cmd != "decode" && cmd != "size") return usage(err, "unknown command: " + cmd);
  if (args.size() < 3) return usage(err, "missing TYPE or HEX");
  const ProbeType* type = reg.find(args[1]);
  if (!type) return usage(err, "unknown type: " + args[1]);
  bool held = false;
  std::string hex_text;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--held") held = true;
    else hex_text += args[i];
  }
  auto bytes = protocol::parse_hex(hex_text);
  if (!bytes) return usage(err, "not hexadecimal: " + hex_text);
  if (cmd == "decode") {
    // This guard must come before decode: without a held reader, make_type's decode would leave
    // its optional value empty and then dereference it.
    if (held && !type->has_held) return usage(err, args[1] + " has no held reading");
    auto res = type->decode(*bytes, held);
    // A decoding error is a result, not a failed run: it goes to out and the status stays 0.
    out += res.ok() ? "ok " + protocol::to_hex(*res) : "err " + res.error().text;
    out += "\n";
    return 0;
  }
  if (held) return usage(err, "size takes no --held");
  if (!type->size) return usage(err, args[1] + " has no size function");
  auto res = type->size(*bytes);
  out += res.ok() ? std::to_string(*res) : "err " + res.error().text;
  out += "\n";
  return 0;
}

}  // namespace nimbolux::wire_probe
