/*
 * Turns named JSON commands into calls on the SessionManager and wraps what comes back as JSON.
 * Dispatch checks the name, decodes the arguments and calls one handler; a decoding error names
 * both the key and the command. Creating a session is the long path: it loads the config, resolves
 * the tool, and starts either the tool itself or, when a relay is given, a child program that is
 * told which tool to run. Nothing here keeps state between calls, since the sessions live in the
 * manager.
 */
#include "nimbolux/desktop/session_commands.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/pairing_store.hpp"
#include "nimbolux/cli/recent_store.hpp"
#include "nimbolux/desktop/command.hpp"
#include "nimbolux/desktop/json.hpp"
#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::desktop {
namespace gb = cli::gui_bridge;
namespace text = protocol::text;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Argument decoding.

namespace {

// Gives the found half of an "invalid type: ..., expected ..." message. A string is dumped as
// JSON, so it appears quoted and escaped, while arrays and objects are named without their
// content.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Result<std::string> as_string(const Json& v) {
  if (!v.is_string()) return fail("invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

Result<std::optional<std::string>> as_optional_string(const Json* v) {
  // An absent key and an explicit null mean the same here. An empty string still counts as
  // present, so code that treats blank as unset has to trim and test it.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto s = NIMBOLUX_TRY(as_string(*v));
  return std::optional<std::string>(std::move(s));
}

Result<std::uint16_t> as_u16(const Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // is_number_integer() holds for unsigned values too, so they pass through this test as well.
    // 18446744073709551615 reads as -1 in int64 and is refused here, with the same message as a
    // negative number.
    if (v.is_number_integer() && v.get<std::int64_t>() < 0) {
      return fail("invalid value: " + describe(v) + ", expected u16");
    }
    const auto n = v.get<std::uint64_t>();
    // Compared at 64 bits before narrowing: 65536 would otherwise become 0. A float such as 80.0
    // does not get here and is refused as a wrong type.
    if (n > 65535) return fail("invalid value: " + describe(v) + ", expected u16");
    return static_cast<std::uint16_t>(n);
  }
  return fail("invalid type: " + describe(v) + ", expected u16");
}

Result<std::vector<std::uint8_t>> as_bytes(const Json& v) {
  if (!v.is_array()) return fail("invalid type: " + describe(v) + ", expected a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The type test comes first, so the conversions only see integers. 256, -1 and 1.5 are
    // reported as an invalid value, the string "7" as an invalid type. One bad element refuses the
    // whole array.
    if (!(e.is_number_unsigned() || e.is_number_integer()) || (e.is_number_integer() && e.get<std::int64_t>() < 0) ||
        e.get<std::uint64_t>() > 255) {
      return fail((e.is_number() ? "invalid value: " : "invalid type: ") + describe(e) + ", expected u8");
    }
    out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
  }
  return out;
}

}  // namespace

// Takes two shapes: an array of exactly six values in fixed order, or an object with named fields.
// The array has no place for lang, which then keeps its default. Keys the object form does not
// know are ignored.
Result<CreateOpts> decode_create_opts(const Json& value) {
  CreateOpts opts;
  if (value.is_array()) {
    if (value.size() != 6) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct CreateOpts with 6 elements");
    }
    opts.id = NIMBOLUX_TRY(as_string(value[0]));
    opts.tool = NIMBOLUX_TRY(as_string(value[1]));
    opts.project = NIMBOLUX_TRY(as_optional_string(&value[2]));
    opts.relay = NIMBOLUX_TRY(as_optional_string(&value[3]));
    opts.rows = NIMBOLUX_TRY(as_u16(value[4]));
    opts.cols = NIMBOLUX_TRY(as_u16(value[5]));
    return opts;
  }
  if (!value.is_object()) return fail("invalid type: " + describe(value) + ", expected struct CreateOpts");
  auto field = [&](const char* key) -> const Json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  // Presence is checked for all four required keys before a value is decoded, so {"id": 1} reports
  // the missing `tool` and not the type of id. It also guarantees that the pointers dereferenced
  // below are not null.
  for (const char* key : {"id", "tool", "rows", "cols"}) {
    if (field(key) == nullptr) return fail(std::string("missing field `") + key + "`");
  }
  opts.id = NIMBOLUX_TRY(as_string(*field("id")));
  opts.tool = NIMBOLUX_TRY(as_string(*field("tool")));
  opts.project = NIMBOLUX_TRY(as_optional_string(field("project")));
  opts.relay = NIMBOLUX_TRY(as_optional_string(field("relay")));
  opts.rows = NIMBOLUX_TRY(as_u16(*field("rows")));
  opts.cols = NIMBOLUX_TRY(as_u16(*field("cols")));
  opts.lang = NIMBOLUX_TRY(as_optional_string(field("lang")));
  return opts;
}

Result<CreateOpts> decode_create_opts_text(std::string_view text) {
  std::optional<RepeatedKey> repeated;
  Json value = parse_noting_repeats<Json>(text, repeated);
  if (value.is_discarded()) return fail("expected a JSON value");
  // A repeated key is refused instead of letting one of its values win. Text that does not parse
  // is reported first, by the check above.
  if (repeated) return fail(duplicate_field_text(repeated->key));
  return decode_create_opts(value);
}

// ---------------------------------------------------------------------------
// Resolution.

bool is_builtin_tool(std::string_view name) {
  // Both resolvers below ask this before they search the configured tools, so a custom tool named
  // `shell` is not reached through them.
  return name == "shell" || name == "codex" || name == "claude" || name == "gemini" || name == "opencode";
}

Result<cli::Config> load_config(const SessionManager& manager) {
  fs::path dir = manager.options().config_dir;
  // A directory set in the manager's options takes the place of the default one. recent_file makes
  // the same choice, which keeps both files side by side.
  if (dir.empty()) {
    auto found = cli::config_dir();
    if (!found.ok()) return fail(Error(found.error().message));
    dir = std::move(found).value();
  }
  auto config = cli::Config::load(dir / "config.json");
  if (!config.ok()) return fail(Error(config.error().message));
  return config;
}

namespace {

// The pointer refers into the caller's span and lasts only as long as the config that owns the
// tools. With duplicate names the first entry wins.
const cli::CustomTool* find_custom_tool(std::string_view name, std::span<const cli::CustomTool> tools) {
  for (const auto& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

fs::path current_dir_or_dot() {
  std::error_code ec;
  // The error_code form does not throw if the current directory has been deleted; the caller then
  // gets a relative ".".
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

fs::path recent_file(const SessionManager& manager) {
  if (!manager.options().config_dir.empty()) return manager.options().config_dir / "recent.json";
  auto dir = cli::config_dir();
  // An empty path means there is no place to keep recent sessions, and create_session then skips
  // remembering the target.
  return dir.ok() ? *dir / "recent.json" : fs::path();
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
  // it is reported as 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<fs::path> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe;
}

}  // namespace

// Looks up built-in names first, then the configured tools, and fails for a name found in neither.
// The relay is trimmed, but the project is passed on as given, so callers that want it absolute
// must replace it beforehand.
Result<cli::TargetCommand> resolve_target_command(const CreateOpts& opts, std::span<const cli::CustomTool> tools) {
  std::optional<fs::path> project;
  if (opts.project) project = fs::path(*opts.project);
  std::optional<std::string> relay;
  if (opts.relay) relay = std::string(text::trim_unicode_space(*opts.relay));
  if (is_builtin_tool(opts.tool)) {
    auto r = cli::TargetCommand::for_kind(opts.tool, project, relay);
    if (!r.ok()) return fail(Error(r.error().message));
    return r;
  }
  if (const auto* tool = find_custom_tool(opts.tool, tools)) {
    auto r = cli::TargetCommand::for_custom(tool->name, tool->cmd, tool->args, project, relay);
    if (!r.ok()) return fail(Error(r.error().message));
    return r;
  }
  return fail("unknown tool `" + opts.tool + "`");
}

// A missing or blank project adds nothing, so the child never sees `--project` followed by an
// empty value.
void push_project_arg(std::vector<std::string>& args, const std::optional<std::string>& project) {
  if (!project) return;
  const std::string_view trimmed = text::trim_unicode_space(*project);
  if (trimmed.empty()) return;
  args.emplace_back("--project");
  args.emplace_back(trimmed);
}

// Builds the child's arguments. Tool codex with project /p and relay R gives `__relay-session
// codex --project /p --relay R`. A custom tool T with command C gives `__relay-session tool T
// --cmd C --project /p --relay R`, followed by its own arguments, if it has some.
Result<std::vector<std::string>> relay_child_args(std::string_view tool, const std::optional<std::string>& project,
                                                  std::string_view relay_url, std::span<const cli::CustomTool> tools) {
  std::vector<std::string> args{"__relay-session"};
  if (is_builtin_tool(tool)) {
    args.emplace_back(tool);
    push_project_arg(args, project);
    args.emplace_back("--relay");
    args.emplace_back(relay_url);
    return args;
  }
  const auto* custom = find_custom_tool(tool, tools);
  if (custom == nullptr) return fail("unknown tool `" + std::string(tool) + "`");
  args.insert(args.end(), {"tool", custom->name, "--cmd", custom->cmd});
  push_project_arg(args, project);
  args.emplace_back("--relay");
  args.emplace_back(relay_url);
  if (!custom->args.empty()) {
    // The separator keeps the tool's own options, such as a second `--relay`, apart from those
    // meant for the child.
    args.emplace_back("--");
    args.insert(args.end(), custom->args.begin(), custom->args.end());
  }
  return args;
}

fs::path relay_working_dir(const std::optional<std::string>& project) {
  if (project) {
    const std::string_view trimmed = text::trim_unicode_space(*project);
    if (!trimmed.empty()) {
      // Made absolute once, so the child (which runs inside it) does not
      // resolve a relative project a second time.
      std::error_code ec;
      // With /home/u as the current directory, `a/../b` becomes /home/u/b. If that directory
      // cannot be read, the trimmed text is used unchanged.
      fs::path abs = fs::absolute(fs::path(trimmed), ec);
      return ec ? fs::path(trimmed) : abs.lexically_normal();
    }
  }
  return current_dir_or_dot();
}

// The order of the result matters: create_session takes element 0 as the path of the pairing URL.
std::vector<fs::path> leftover_files(const fs::path& workdir, const cli::SessionKind& kind,
                                     std::string_view sanitized_id) {
  const fs::path url = cli::pairing_store::gui_pairing_url_path_for(
      workdir, kind, sanitized_id.empty() ? std::nullopt : std::optional<std::string>(sanitized_id));
  fs::path url_tmp = url;
  url_tmp.replace_extension("txt.tmp");
  const fs::path resize =
      workdir / ".nimbolux" / ("gui-resize-" + kind.str() + "-" + std::string(sanitized_id) + ".txt");
  fs::path resize_tmp = resize;
  // Replaces only the last extension, so `gui-resize-K-s1.txt` becomes `gui-resize-K-s1.tmp`.
  resize_tmp.replace_extension("tmp");
  return {url, url_tmp, resize, resize_tmp};
}

// ---------------------------------------------------------------------------
// Commands.

Result<Json> create_session(SessionManager& manager, const CreateOpts& opts) {
  const cli::Config config = NIMBOLUX_TRY(load_config(manager));
  const std::string id = opts.id.empty() ? manager.next_session_id() : opts.id;
  // An early exit, which also keeps the file removal further down away from a session already
  // filed under this id. Two calls racing with the same id are settled later, by the reservation
  // in wire_session.
  if (manager.has_session(id)) return fail("session " + id + " already exists");
  const std::uint16_t rows = opts.rows == 0 ? 1 : opts.rows;
  const std::uint16_t cols = opts.cols == 0 ? 1 : opts.cols;
  // This decides the mode: a relay of nothing but spaces counts as none, and the tool runs
  // locally.
  const bool relay = opts.relay && !text::trim_unicode_space(*opts.relay).empty();

  if (!relay) {
    cli::TargetCommand command = NIMBOLUX_TRY(resolve_target_command(opts, config.tools));
    const std::string title = command.kind.str();
    auto wired = manager.wire_session(id, command, rows, cols, std::nullopt);
    if (!wired.ok()) return fail(Error(wired.error().message));
    return Json{{"id", id}, {"title", title}, {"mode", "local"}, {"log_path", nullptr}};
  }

  const std::string relay_url(text::trim_unicode_space(*opts.relay));
  fs::path program = manager.options().child_program;
  if (program.empty()) {
    auto exe = own_executable();
    if (!exe.ok()) return fail("无法定位 GUI 可执行文件：" + exe.error().message);
    program = std::move(exe).value();
  }
  const fs::path workdir = relay_working_dir(opts.project);
  // The child gets the absolute working directory, not the text the caller sent. In /home/u,
  // project `app` makes both values /home/u/app; a blank project makes the directory /home/u and
  // leaves the argument out.
  const std::optional<std::string> project_arg =
      opts.project && !text::trim_unicode_space(*opts.project).empty() ? std::optional<std::string>(workdir.string()) : std::nullopt;
  std::vector<std::string> args = NIMBOLUX_TRY(relay_child_args(opts.tool, project_arg, relay_url, config.tools));
  auto kind = cli::SessionKind::make(opts.tool);
  if (!kind.ok()) return fail(Error(kind.error().message));
  const fs::path log_path = workdir / ".nimbolux" / "cli.log";
  const std::string sanitized = gb::sanitize_session_id(id);
  const auto leftovers = leftover_files(workdir, *kind, sanitized);
  // Must happen before the child starts: the session's poll watches the first of these paths, and
  // a URL left by an earlier run with the same id could be taken for the new one. A failed removal
  // does not stop the launch.
  for (const auto& path : leftovers) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  // The listeners are opened before the child is started, because their addresses and tokens are
  // passed in its environment.
  auto wiring = prepare_relay_wiring(leftovers[0], sanitized);
  if (!wiring.ok()) return fail(Error(wiring.error().message));
  // Other values leave the language as it was prepared, and relay_child_env leaves out an empty
  // one.
  if (opts.lang == "zh" || opts.lang == "en") wiring->language = *opts.lang;
  // The tool's own command, with the project as the child got it, is remembered once the child has
  // joined its room: a launch that never reaches its relay is no recent session.
  CreateOpts own = opts;
  if (project_arg) own.project = project_arg;
  auto target = resolve_target_command(own, config.tools);
  const fs::path recent = recent_file(manager);
  // A target that cannot be resolved only means that nothing is remembered; the launch goes on.
  // The callback holds its own copies of path and target, since it is called after this function's
  // locals may be gone.
  if (target.ok() && !recent.empty()) {
    wiring->on_pairing_url = [recent, target = std::move(target).value()] {
      (void)cli::remember_recent_target_at(recent, target, now_unix());
    };
  }

  cli::TargetCommand child{text::to_utf8_lossy(program.string()), std::move(args), *kind, workdir, std::nullopt};
  auto wired = manager.wire_session(id, child, rows, cols, std::move(wiring).value());
  if (!wired.ok()) return fail(Error(wired.error().message));
  return Json{{"id", id}, {"title", opts.tool}, {"mode", "relay"}, {"log_path", text::to_utf8_lossy(log_path.string())}};
}

// Handlers with nothing to report answer JSON null on success, here and in those below; a failure
// in the manager is passed on as the error.
Result<Json> write_session(SessionManager& manager, const std::string& id, std::string_view data) {
  NIMBOLUX_CHECK(manager.write_session(id, data));
  return Json(nullptr);
}

Result<Json> resize_session(SessionManager& manager, const std::string& id, std::uint16_t rows, std::uint16_t cols) {
  NIMBOLUX_CHECK(manager.resize_session(id, rows, cols));
  return Json(nullptr);
}

// Closing an unknown id also answers null, so closing twice is not an error.
Result<Json> close_session(SessionManager& manager, const std::string& id) {
  manager.close_session(id);
  return Json(nullptr);
}

Result<Json> get_relay_state(SessionManager& manager, const std::string& id) {
  auto state = manager.get_relay_state(id);
  // Null stands for an unknown id, a local session and a missing snapshot alike.
  return state ? *state : Json(nullptr);
}

Result<Json> attach_workspace_terminal(SessionManager& manager, const std::string& id) {
  return manager.attach_workspace_terminal(id);
}

namespace {

// The shared route of the workspace terminal commands other than attach, which has its own answer
// to build.
Result<Json> send(SessionManager& manager, const std::string& id, gb::GuiWorkspaceTerminalCommand command) {
  NIMBOLUX_CHECK(manager.send_workspace_terminal_command(id, command));
  return Json(nullptr);
}

}  // namespace

Result<Json> detach_workspace_terminal(SessionManager& manager, const std::string& id) {
  return send(manager, id, {gb::GuiWorkspaceTerminalCommand::Detach{}});
}

Result<Json> write_workspace_terminal(SessionManager& manager, const std::string& id,
                                      std::span<const std::uint8_t> data) {
  return send(manager, id, {gb::GuiWorkspaceTerminalCommand::Input{gb::Bytes(data.begin(), data.end())}});
}

Result<Json> resize_workspace_terminal(SessionManager& manager, const std::string& id, std::uint16_t rows,
                                       std::uint16_t cols) {
  // Resize takes columns first, the reverse of this function's parameters, so the two must stay
  // crossed over here. Zero becomes 1 for either.
  return send(manager, id,
              {gb::GuiWorkspaceTerminalCommand::Resize{static_cast<std::uint16_t>(cols == 0 ? 1 : cols),
                                                       static_cast<std::uint16_t>(rows == 0 ? 1 : rows)}});
}

Result<Json> close_workspace_terminal(SessionManager& manager, const std::string& id) {
  return send(manager, id, {gb::GuiWorkspaceTerminalCommand::Close{}});
}

// ---------------------------------------------------------------------------
// Dispatch.

namespace {

// Looks up and decodes the arguments of one command and gives its errors a common form: "invalid
// args `rows` for command `resize_session`: ...". It only borrows the name and the JSON, so it
// must not outlive the dispatch call.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  template <class T, class F>
  Result<T> get(const char* key, F decode) const {
    // Arguments that are not an object look the same as a missing key. An explicit null is found
    // and goes to the decoder, so a null id fails with "invalid type: null, expected a string".
    const Json* v = find(key);
    if (v == nullptr) return refuse(key, "command " + std::string(command_) + " missing required key " + key);
    auto r = decode(*v);
    if (!r.ok()) return refuse(key, r.error().message);
    return std::move(r).value();
  }
  Result<std::string> str(const char* key) const { return get<std::string>(key, as_string); }
  Result<std::uint16_t> u16(const char* key) const { return get<std::uint16_t>(key, as_u16); }

 private:
  const Json* find(const char* key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  Unexpected<Error> refuse(const char* key, const std::string& why) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + why);
  }

  std::string_view command_;
  const Json& args_;
};

}  // namespace

// An empty optional means that the name is no session command, which a caller can tell apart from
// a command that ran and failed.
std::optional<Result<Json>> dispatch_session_command(SessionManager& manager, std::string_view name,
                                                     const Json& args) {
  const Args a(name, args);
  auto run = [&]() -> Result<Json> {
    if (name == "create_session") {
      auto opts = NIMBOLUX_TRY(a.get<CreateOpts>("opts", decode_create_opts));
      return create_session(manager, opts);
    }
    // All commands but create_session need an id, so it is decoded once, and a bad id is reported
    // before other bad arguments.
    const std::string id = NIMBOLUX_TRY(a.str("id"));
    if (name == "write_session") {
      const std::string data = NIMBOLUX_TRY(a.str("data"));
      return write_session(manager, id, data);
    }
    if (name == "resize_session" || name == "resize_workspace_terminal") {
      const auto rows = NIMBOLUX_TRY(a.u16("rows"));
      const auto cols = NIMBOLUX_TRY(a.u16("cols"));
      return name == "resize_session" ? resize_session(manager, id, rows, cols)
                                      : resize_workspace_terminal(manager, id, rows, cols);
    }
    if (name == "close_session") return close_session(manager, id);
    if (name == "get_relay_state") return get_relay_state(manager, id);
    if (name == "attach_workspace_terminal") return attach_workspace_terminal(manager, id);
    if (name == "detach_workspace_terminal") return detach_workspace_terminal(manager, id);
    if (name == "write_workspace_terminal") {
      const auto data = NIMBOLUX_TRY(a.get<std::vector<std::uint8_t>>("data", as_bytes));
      return write_workspace_terminal(manager, id, data);
    }
    // Reached by elimination: a name added to kSessionCommands without a branch above would end
    // here and close the workspace terminal.
    return close_workspace_terminal(manager, id);
  };
  bool known = false;
  // Checked before run() is called, so an unknown name is turned down without looking at its
  // arguments.
  for (auto command : kSessionCommands) known = known || command == name;
  if (!known) return std::nullopt;
  return run();
}

}  // namespace nimbolux::desktop
