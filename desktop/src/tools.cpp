/*
 * Lists the tools a session can run, finds out which are installed and in what version, and
 * remembers the answer in a JSON file. The list is built anew from the built-in names and the
 * user's config. Detection looks each program up, asks the installed ones for their version in
 * parallel and writes the file; the cached status merges that file into the current list without
 * starting a program. Since only name, installed flag and version are stored, labels and programs
 * come from the current list.
 */
#include "nimbolux/desktop/tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/config.hpp"
#include "nimbolux/cli/state_files.hpp"
#include "nimbolux/protocol/utf8_text.hpp"
#include "nimbolux/desktop/bounded_process.hpp"
#include "nimbolux/desktop/settings.hpp"

namespace nimbolux::desktop {
namespace fs = std::filesystem;

// Built-in tools come first, then the config's own in their order. `installed` and `version` are
// only placeholders here, filled in by detection or from the cache.
Result<std::vector<ToolEntry>> tool_status_entries() {
  auto config = NIMBOLUX_TRY(load_config());
  std::vector<ToolEntry> out;
  static constexpr std::pair<const char*, const char*> kBuiltins[] = {
      {"shell", "Shell"}, {"codex", "Codex"}, {"claude", "Claude Code"}, {"opencode", "OpenCode"}, {"gemini", "Gemini"}};
  for (const auto& [name, label] : kBuiltins) {
    // If no command can be made for a built-in kind, its name serves as the program, so the entry
    // stays in the list.
    auto target = cli::TargetCommand::for_kind(name, std::nullopt, std::nullopt);
    out.push_back({name, label, "builtin", target.ok() ? target->program : std::string(name), false, std::nullopt});
  }
  for (const auto& t : config.tools) out.push_back({t.name, t.label.value_or(t.name), "custom", t.cmd, false, std::nullopt});
  return out;
}

Result<fs::path> tool_status_path() { return NIMBOLUX_TRY(cli::config_dir()) / "tool_status.json"; }

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string trimmed(const std::string& s) {
  const std::string valid = protocol::text::to_utf8_lossy(s);
  return std::string(protocol::text::trim_unicode_space(valid));
}

}  // namespace

// A program with a slash or backslash is checked at just that path, others in each PATH folder in
// turn. "shell" counts as installed without a lookup. Nothing is run here.
bool tool_installed(const ToolEntry& entry) {
  if (entry.name == "shell") return true;
  const std::string program = trimmed(entry.program);
  if (program.empty()) return false;
  if (program.find_first_of("/\\") != std::string::npos) return regular_file(program);
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current directory, as in the middle of "/usr/bin::/opt/bin".
    if (regular_file((dir.empty() ? fs::path(".") : fs::path(std::string(dir))) / program)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Takes the first non-blank line, trimmed and shortened. The error output is used only when the
// normal output is blank, for tools that print their version there.
std::optional<std::string> version_from_output(const std::string& out, const std::string& err) {
  const bool out_blank = out.find_first_not_of(" \t\n\f\r") == std::string::npos;
  const std::string text = protocol::text::to_utf8_lossy(out_blank ? err : out);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = protocol::text::trim_unicode_space(line);
    if (t.empty()) continue;
    // Cut after 80 scalar values: count lead bytes only.
    std::size_t chars = 0, end = 0;
    for (; end < t.size(); ++end) {
      // Breaks on the lead byte of the first character over the limit, so no character is split.
      // With a limit of 2, "aéb" stops at byte 3 and gives "aé".
      if ((static_cast<unsigned char>(t[end]) & 0xC0) != 0x80 && chars++ == kToolVersionMaxChars) break;
    }
    return std::string(t.substr(0, end));
  }
  return std::nullopt;
}

std::optional<std::string> probe_tool_version(const std::string& program, std::chrono::milliseconds limit) {
  const std::string p = trimmed(program);
  if (p.empty()) return std::nullopt;
  BoundedRun run;
  run.argv = {p, "--version"};
  run.limit = limit;
  // Needed for the fallback to the error output in version_from_output.
  run.capture_stderr = true;
  const BoundedResult r = run_bounded(run);
  // The exit status does not matter: a tool that prints its version and fails still has one.
  if (!(r.exited || r.signaled) || r.output_overflow) return std::nullopt;
  return version_from_output(r.out, r.err);
}

// Writes the format that read_tool_status_cache reads back: a missing time or version becomes
// null, which the reader accepts.
std::string format_tool_status(std::optional<std::int64_t> detected_at, const std::vector<ToolEntry>& entries) {
  Json tools = Json::array();
  for (const auto& e : entries)
    tools.push_back(Json{{"name", e.name}, {"installed", e.installed}, {"version", optional_text(e.version)}});
  Json doc{{"detected_at", detected_at ? Json(*detected_at) : Json(nullptr)}, {"tools", std::move(tools)}};
  return doc.dump(2);
}

Json tool_dtos(const std::vector<ToolEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(Json{{"name", e.name}, {"label", e.label}, {"kind", e.kind}});
  return out;
}

Json tool_status_dtos(const std::vector<ToolEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries)
    out.push_back(Json{{"name", e.name},
                       {"label", e.label},
                       {"kind", e.kind},
                       {"program", e.program},
                       {"installed", e.installed},
                       {"version", optional_text(e.version)}});
  return out;
}

Result<Json> list_tools() { return tool_dtos(NIMBOLUX_TRY(tool_status_entries())); }

namespace {

// Replaced through a sibling temporary file: a reader, or a second detection
// writing at the same moment, never sees a half-written file.
Result<void> persist_tool_status(const std::string& text) {
  auto path = NIMBOLUX_TRY(tool_status_path());
  NIMBOLUX_CHECK(cli::json::make_private_dirs(path.parent_path()));
  return cli::json::replace_file(path, text);
}

}  // namespace

// Blocks until the probes have ended. Each probe has its own thread, so the wait is roughly that
// of the slowest tool, not the sum of them all.
Result<Json> detect_tools_blocking() {
  auto entries = NIMBOLUX_TRY(tool_status_entries());
  for (auto& e : entries) e.installed = tool_installed(e);
  std::vector<std::pair<std::size_t, std::thread>> probes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].installed || entries[i].name == "shell") continue;
    // The thread holds a reference into `entries`, so the vector must not grow or shrink before
    // the joins. No lock is needed, because each thread writes only its own entry's version.
    probes.emplace_back(i, std::thread([&entry = entries[i], program = entries[i].program] {
                          // An exception leaving a thread's function would end the whole process;
                          // here it costs only that tool's version.
                          try {
                            entry.version = probe_tool_version(program);
                          } catch (...) {
                            entry.version.reset();
                          }
                        }));
  }
  // Must come before `entries` is read again: the joins make the versions written by the threads
  // visible here.
  for (auto& [i, t] : probes) t.join();
  const std::time_t now = std::time(nullptr);
  const std::optional<std::int64_t> detected_at = now < 0 ? std::nullopt : std::optional<std::int64_t>(now);
  // A failed save is only reported on stderr. The caller still gets the fresh result, and the next
  // cached status will not reflect it.
  if (auto saved = persist_tool_status(format_tool_status(detected_at, entries)); !saved.ok())
    std::fprintf(stderr, "nimbolux: failed to persist tool status: %s\n", saved.error().message.c_str());
  return tool_status_dtos(entries);
}

namespace {

struct CachedTool {
  bool installed = true;
  std::optional<std::string> version;
};

// Any unusable file counts as no cache.
std::map<std::string, CachedTool> read_tool_status_cache() {
  // Stays empty and is what the early returns give back. Entries are gathered in `read` instead,
  // so one malformed tool discards the whole cache rather than leaving half of it.
  std::map<std::string, CachedTool> out;
  auto path = tool_status_path();
  if (!path.ok()) return out;
  // Not followed through a link, never waited on (a FIFO), size-capped.
  auto file = cli::json::read_text_file(*path);
  if (!file.ok() || !file->has_value()) return out;
  const std::string& text = **file;
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return out;
  // The time is only checked for its type: missing, null and integer pass, while a string makes
  // the file unusable.
  if (auto at = doc->find("detected_at"); at != doc->end() && !at->is_null() && !at->is_number_integer()) return out;
  auto tools = doc->find("tools");
  if (tools == doc->end() || !tools->is_array()) return out;
  std::map<std::string, CachedTool> read;
  for (const auto& t : *tools) {
    if (!t.is_object()) return out;
    auto name = t.find("name");
    auto installed = t.find("installed");
    auto version = t.find("version");
    if (name == t.end() || !name->is_string() || installed == t.end() || !installed->is_boolean()) return out;
    CachedTool c{installed->get<bool>(), std::nullopt};
    // A missing or null version is valid and means that none is known; any other type than a
    // string rejects the file.
    if (version != t.end() && !version->is_null()) {
      if (!version->is_string()) return out;
      c.version = version->get<std::string>();
    }
    // When a name occurs twice, the later entry wins.
    read[name->get<std::string>()] = std::move(c);
  }
  return read;
}

}  // namespace

Result<Json> cached_tool_status() {
  const auto cache = read_tool_status_cache();
  auto entries = NIMBOLUX_TRY(tool_status_entries());
  for (auto& e : entries) {
    auto it = cache.find(e.name);
    // A tool the cache does not know counts as installed, with no version. Before the first
    // detection, or after adding a tool to the config, it is thus offered rather than shown as
    // missing.
    e.installed = it == cache.end() ? true : it->second.installed;
    e.version = it == cache.end() ? std::nullopt : it->second.version;
  }
  return tool_status_dtos(entries);
}

}  // namespace nimbolux::desktop
