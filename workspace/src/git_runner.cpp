/*
 * Builds, runs and interprets the git commands behind GitService. A command starts with a fixed
 * environment and a set of configuration overrides, which differ between looking and changing,
 * then gets the service's locale and timeout and runs as a child process. A run that did not
 * finish becomes an error at once; an exit status is handed back for the caller to judge, and
 * git's own message is cleaned before it is shown. Changes follow one order: take the lock, check
 * the work tree, run git, check the exit, build the summary.
 */
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/workspace/git.hpp"
#include "nimbolux/workspace/process_run.hpp"
#include "text.hpp"

namespace nimbolux::workspace {

using protocol::WorkspaceErrorCode;

namespace {

// Appends configuration entries through GIT_CONFIG_COUNT/KEY_n/VALUE_n
// (the same as -c, without changing git's arguments).
void set_config(GitCommand& c, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Continues after entries already present, since git reads exactly the indexes from 0 to count -
  // 1. A look command starts with four entries, so one filter driver adds KEY_4 to KEY_7 and the
  // count becomes 8.
  std::size_t count = 0;
  for (auto it = c.env.begin(); it != c.env.end(); ++it) {
    if (it->first == "GIT_CONFIG_COUNT") {
      count = static_cast<std::size_t>(std::stoul(it->second));
      // The old count has to go, or the variable would be listed twice. erase invalidates the
      // iterator, hence the break straight after it.
      c.env.erase(it);
      break;
    }
  }
  for (const auto& [key, value] : entries) {
    c.env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count), key);
    c.env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count), value);
    ++count;
  }
  c.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
}

// Returns views into `s`, which must outlive them. Empty pieces are dropped, so the NUL after the
// last key adds no entry.
std::vector<std::string_view> split_nul(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

WorkspaceServiceError timed_out() {
  return {"git command timed out", true, WorkspaceErrorCode::internal};
}

// A git run that did not finish, in the phone's words.
std::optional<WorkspaceServiceError> run_failure(const ProcessResult& run) {
  // An argument is handed to git as a C string: a NUL would silently cut it
  // short and git would act on a different name than the phone sent.
  if (run.nul_refused) return WorkspaceServiceError::invalid_request("git argument contains a NUL byte");
  if (run.timed_out) return timed_out();
  if (run.error != 0) return WorkspaceServiceError::io(run.error);
  return std::nullopt;
}

// The text up to its last character that is not white space.
std::string_view trim_end(std::string_view s) {
  // Steps back one whole character at a time, so a multi-byte space is removed entirely and no
  // character is cut in half.
  auto end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    std::int32_t i = end;
    if (!text::is_unicode_space(text::previous_code_point(s, 0, i))) break;
    end = i;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

// Control characters dropped, CR and CR LF turned into one LF.
std::string strip_controls(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::string out;
  // The capacity is capped because the message is shortened to that limit later; the text itself
  // may still grow past it.
  out.reserve(std::min<std::size_t>(s.size(), kGitMessageLimit));
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // An escape followed by "[" is dropped up to its final character: in ESC[31mred the digits are
    // below 0x40, "m" ends the sequence and "red" stays. Any other escape takes one following
    // character with it, and one at the very end stops the loop.
    if (c == 0x1b) {
      if (i >= n) break;
      if (p[i] == '[') {
        ++i;
        // Dropped up to and including the final character of the sequence.
        while (i < n) {
          UChar32 d;
          U8_NEXT(p, i, n, d);
          if (d >= 0x40 && d <= 0x7e) break;
        }
      } else {
        UChar32 d;
        U8_NEXT(p, i, n, d);
      }
      continue;
    }
    if (c == '\t' || c == '\n') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '\r') {
      if (i < n && p[i] == '\n') ++i;
      // Progress output rewrites its line with bare CRs. "10%\r20%\r\n" becomes two lines, and a
      // CR straight after a line break adds no blank line.
      if (out.empty() || out.back() != '\n') out.push_back('\n');
      continue;
    }
    // Also catches ill-formed input, for which U8_NEXT yields a negative value. The second range
    // is DEL and the C1 controls.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// Every line without trailing white space, the whole trimmed.
std::string tidy_lines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (;;) {
    const auto nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // start is 0 only for the first line, as every later one begins after a line feed. The
    // separator is thus written between lines even when the first is empty.
    if (start != 0) out.push_back('\n');
    out.append(trim_end(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(text::trim_unicode_space(out));
}

// The end of the URL authority that starts at `from`.
std::size_t authority_end(std::string_view s, std::size_t from) {
  // ICU's macro works on bytes with 32-bit indexes, hence the casts. `at` keeps the position
  // before the character, so the delimiter is not part of the authority.
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  auto i = static_cast<std::int32_t>(from);
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c == '"' || c == '\'' || c == '/' || c == '?' || c == '#' || text::is_unicode_space(c)) {
      return static_cast<std::size_t>(at);
    }
  }
  return s.size();
}

// User names and passwords written before a host leave "[redacted]@host".
std::string redact_credentials(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const auto scheme = s.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t auth_start = scheme + 3;
    const std::size_t auth_stop = authority_end(s, auth_start);
    out.append(s.substr(pos, auth_start - pos));
    const std::string_view authority = s.substr(auth_start, auth_stop - auth_start);
    // The last "@" is the one before the host, so with "a@b:pw@host" everything up to "@host" is
    // replaced and no part of the password stays behind.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
      out.append(authority);
    } else {
      out.append("[redacted]");
      out.append(authority.substr(at));
    }
    // Goes on after this authority, so each further URL in the same message is handled too.
    pos = auth_stop;
  }
  out.append(s.substr(pos));
  return out;
}

// The first `limit` bytes, moved back to a character boundary.
std::string_view cut_at_char(std::string_view s, std::size_t limit) {
  // A byte of the form 10xxxxxx continues a character. Cutting "abc€" at 4 would land inside the
  // three bytes of the euro sign, so end moves back to 3 and "abc" remains.
  std::size_t end = std::min(limit, s.size());
  while (end > 0 && end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The "--" ends the options, so a path such as "-f" is taken as a file name.
std::vector<std::string> with_args(std::vector<std::string> leading, std::span<const std::string> rest) {
  leading.push_back("--");
  leading.insert(leading.end(), rest.begin(), rest.end());
  return leading;
}

}  // namespace

// The base of the service's commands. A look gets two more overrides than a change, because
// changes need their hooks to run, and fetch, pull and push need the transports.
GitCommand git_command(std::filesystem::path cwd, std::vector<std::string> args, GitUse use) {
  GitCommand c;
  c.args = std::move(args);
  c.cwd = std::move(cwd);
  // The first two keep git and its credential helper from waiting for an answer nobody can type.
  // Literal pathspecs make "*" or ":(top)" in a path plain characters, so a request touches only
  // the names it lists.
  c.env = {{"GIT_TERMINAL_PROMPT", "0"},
           {"GCM_INTERACTIVE", "Never"},
           {"GIT_LITERAL_PATHSPECS", "1"},
           // A status refreshing the index while a stage runs would
           // otherwise hold index.lock and make the stage fail.
           {"GIT_OPTIONAL_LOCKS", "0"}};
  // Neither changes what a command does; both would run a program the
  // repository names.
  std::vector<std::pair<std::string, std::string>> config{{"core.fsmonitor", "false"}, {"log.showSignature", "false"}};
  if (use == GitUse::look) {
    // Any index a look refreshes (a stat-dirty file makes "git diff" write
    // it) would run post-index-change from wherever core.hooksPath points.
    config.emplace_back("core.hooksPath", "/dev/null");
    // A look is local: a lazy fetch for a partial clone's missing object
    // would start the transport the repository's config describes.
    config.emplace_back("protocol.allow", "never");
  }
  // Comes after the environment is assigned, since that assignment would wipe the entries.
  set_config(c, config);
  c.env_unset.assign(cli::gui_bridge::kLinkEnvVars.begin(), cli::gui_bridge::kLinkEnvVars.end());
  return c;
}

// Lists the filter settings in force for this directory and overrides each driver's commands with
// nothing, so that reading files starts no filter program. Fails with the process result when the
// listing did not finish, as the drivers are then unknown.
Result<GitCommand, ProcessResult> without_filters(GitCommand command) {
  GitCommand listing = command;
  listing.args = {"config", "-z", "--name-only", "--get-regexp", "^filter\\."};
  // The copy keeps the directory and environment but not the paging: a skip or limit meant for the
  // real command would lose part of the key list and leave a filter on.
  listing.input.reset();
  listing.output_skip = 0;
  listing.output_limit.reset();
  listing.error_limit.reset();
  ProcessResult names = run_git_process(listing);
  // Exit status 1 is "no such entry": no filter to switch off.
  if (names.nul_refused || names.timed_out || names.error != 0) return fail(std::move(names));
  std::vector<std::pair<std::string, std::string>> off;
  for (const auto& key : split_nul(names.out)) {
    // filter.<driver>.<setting>; the driver name may itself hold dots.
    const auto last = key.rfind('.');
    // "filter." is seven characters long, so a last dot at 7 or before leaves no driver name. For
    // "filter.lfs.clean" the last dot is at 10 and characters 7 to 9 give "lfs".
    if (last == std::string_view::npos || last <= 7) continue;
    const std::string driver(key.substr(7, last - 7));
    for (const char* setting : {"clean", "smudge", "process"}) off.emplace_back("filter." + driver + "." + setting, "");
    // A required filter without a command makes git fail, so the flag has to be switched off
    // together with the commands.
    off.emplace_back("filter." + driver + ".required", "false");
  }
  // Entries from the environment take precedence over the configuration files, so these win over
  // what the repository sets. Repeated entries for one driver do no harm, as they carry the same
  // values.
  set_config(command, off);
  return command;
}

ProcessResult run_git_process(const GitCommand& command) {
  ProcessRequest request;
  request.program = "git";
  request.args = command.args;
  request.env = command.env;
  request.cwd = command.cwd;
  request.env_unset = command.env_unset;
  request.input = command.input;
  request.timeout = command.timeout;
  request.output_skip = command.output_skip;
  request.new_session = true;
  if (command.output_limit) {
    request.output_limit = *command.output_limit;
    request.stop_at_limit = true;
    // A page of a few bytes still leaves room for git's message when it fails.
    request.error_limit = std::size_t{64} << 10;
  }
  // Set last, so that a limit the command names itself wins over the 64 KiB chosen for paged
  // output.
  if (command.error_limit) request.error_limit = *command.error_limit;
  return run_process(request);
}

// An error here means that git did not run to its end. A non-zero exit still returns a GitOutput,
// because several callers read it as an answer, such as "no HEAD" or "untracked"; the others pass
// it to ensure_success.
WorkspaceResult<GitOutput> run_git(const GitCommand& command) {
  ProcessResult run = run_git_process(command);
  if (auto failed = run_failure(run)) return fail(std::move(*failed));
  GitOutput out;
  out.exit_code = run.exit_code;
  out.signal = run.signal;
  out.more = run.out_overflow;
  out.out = std::move(run.out);
  out.err = std::move(run.err);
  return out;
}

bool is_commit_id(std::string_view id) {
  // Abbreviated ids are accepted from four digits on; a full id has 40 with SHA-1 and 64 with
  // SHA-256.
  if (id.size() < 4 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string clean_git_error(std::string_view stderr_bytes) {
  // The order matters. Escapes and controls go first, so they cannot break up a URL and hide its
  // credentials, and redaction comes before shortening, because a cut that removed the "@" would
  // leave a password unrecognised.
  std::string message = redact_credentials(tidy_lines(strip_controls(text::lossy(stderr_bytes))));
  if (message.empty()) return "Git command failed";
  if (message.size() > kGitMessageLimit) {
    // The ellipsis appended below takes three bytes in UTF-8, so the result never exceeds the
    // limit.
    std::string cut(trim_end(cut_at_char(message, kGitMessageLimit - 3)));
    cut.append("\xE2\x80\xA6");
    return cut;
  }
  return message;
}

WorkspaceServiceError git_failure(std::string_view stderr_bytes) {
  return {clean_git_error(stderr_bytes), false, WorkspaceErrorCode::conflict};
}

WorkspaceServiceError invalid_commit_id() { return WorkspaceServiceError::invalid_request("invalid commit id"); }

// Accepts digits with at most one leading "+". Empty text, a minus sign, spaces and values too
// large give nullopt, so callers trim git's newline first.
std::optional<std::uint64_t> parse_git_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap unnoticed. After 1844674407370955161 a
    // final 5 just fits the 64-bit maximum, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_git_u32(std::string_view text) {
  const auto v = parse_git_u64(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The mutex is held by a shared pointer, so copies of the service share one lock and still exclude
// each other's changes.
GitService::GitService(ProjectRoot root, std::string project_id, GitTimeouts timeouts)
    : root_(std::move(root)),
      project_id_(std::move(project_id)),
      timeouts_(timeouts),
      mutation_lock_(std::make_shared<std::mutex>()) {}

GitCommand GitService::command(std::vector<std::string> args) const {
  GitCommand c = git_command(root_.root(), std::move(args), GitUse::look);
  // Fixes git's language: parse_shortstat looks for English words, which a translated git would
  // not print.
  c.env.emplace_back("LC_ALL", "C");
  c.timeout = timeouts_.local;
  return c;
}

// For commands that write. The hooks and transports which command() switches off stay available
// here.
GitCommand GitService::change_command(std::vector<std::string> args) const {
  GitCommand c = git_command(root_.root(), std::move(args), GitUse::change);
  c.env.emplace_back("LC_ALL", "C");
  c.timeout = timeouts_.local;
  return c;
}

WorkspaceResult<GitCommand> GitService::read_command(std::vector<std::string> args) const {
  auto c = without_filters(command(std::move(args)));
  // without_filters fails only when one of the conditions run_failure tests is set, so the
  // fallback merely satisfies the type.
  if (!c) return fail(run_failure(c.error()).value_or(timed_out()));
  return std::move(c).value();
}

// Same rules as a local change, but the network gets its own time limit.
GitCommand GitService::remote_command(std::vector<std::string> args) const {
  GitCommand c = change_command(std::move(args));
  c.timeout = timeouts_.remote;
  return c;
}

WorkspaceResult<GitOutput> GitService::output(std::vector<std::string> args) const {
  return run_git(command(std::move(args)));
}

WorkspaceResult<void> GitService::ensure_success(const GitOutput& output) {
  if (output.success()) return {};
  return fail(git_failure(output.err));
}

// For commands where a non-zero exit is a real failure. The output keeps its final newline, and
// callers trim it.
WorkspaceResult<std::string> GitService::run_text(std::vector<std::string> args) const {
  auto out = NIMBOLUX_TRY(output(std::move(args)));
  NIMBOLUX_CHECK(ensure_success(out));
  return text::lossy(out.out);
}

WorkspaceResult<void> GitService::ensure_repository() const {
  auto out = NIMBOLUX_TRY(output({"rev-parse", "--git-dir"}));
  // Any failing exit is reported as a missing repository, with a code of its own that sets it
  // apart from a conflict.
  if (!out.success()) {
    return fail(WorkspaceServiceError{"current project is not a Git repository", false,
                                      WorkspaceErrorCode::not_git_repository});
  }
  return {};
}

// A ref that does not exist and a git that could not run both give nullopt, so this suits optional
// information but not a check that must tell the two apart.
std::optional<std::string> GitService::resolve_ref(std::string_view revision) const {
  auto out = output({"rev-parse", "--verify", std::string(revision)});
  if (!out || !out->success()) return std::nullopt;
  std::string id(text::trim_unicode_space(text::lossy(out->out)));
  if (id.empty()) return std::nullopt;
  return id;
}

WorkspaceResult<void> GitService::validate_branch_name(std::string_view name) const {
  if (name.empty()) return fail(WorkspaceServiceError::invalid_request("branch name is required"));
  // git applies its own naming rules. With --branch it also refuses a leading dash, which matters
  // because create_branch puts the name straight among the options.
  auto out = NIMBOLUX_TRY(output({"check-ref-format", "--branch", std::string(name)}));
  if (!out.success()) return fail(WorkspaceServiceError::invalid_request("invalid branch name"));
  return {};
}

// Does not wait: a second change is turned away as busy. The mutex is not recursive, so a method
// holding the guard must not call mutate, mutate_paths or another method that locks. The caller
// has to keep the guard in a variable, since the lock ends with it.
WorkspaceResult<GitMutationGuard> GitService::lock_mutation() const {
  GitMutationGuard guard(*mutation_lock_, std::try_to_lock);
  if (!guard.owns_lock()) return fail(WorkspaceServiceError{"workspace is busy", true, WorkspaceErrorCode::busy});
  return guard;
}

WorkspaceResult<void> GitService::ensure_own_work_tree() const {
  // A work tree elsewhere (core.worktree) would let a restore or reset
  // overwrite files outside the project. Outside any repository the
  // mutation's own git fails as before.
  auto top = NIMBOLUX_TRY(output({"rev-parse", "--show-toplevel"}));
  if (!top.success()) return {};
  const std::string top_text(text::trim_unicode_space(text::lossy(top.out)));
  auto canonical = canonicalize(top_text);
  // Compared in canonical form, so a link cannot make an outside folder look like an inside one. A
  // project at /r/app whose repository starts at /r is refused too, because a reset there would
  // reach its sibling folders.
  if (top_text.empty() || !canonical || !is_within(root_.root(), *canonical)) {
    return fail(WorkspaceServiceError::invalid_request("repository work tree is outside the current project"));
  }
  return {};
}

// The common path for a change that is a single git command. The guard lives until the return, so
// the summary is taken before another change can start.
WorkspaceResult<protocol::GitMutationResult> GitService::mutate(std::vector<std::string> args) const {
  auto guard = NIMBOLUX_TRY(lock_mutation());
  NIMBOLUX_CHECK(ensure_own_work_tree());
  auto out = NIMBOLUX_TRY(run_git(change_command(std::move(args))));
  NIMBOLUX_CHECK(ensure_success(out));
  return mutation_result();
}

WorkspaceResult<protocol::GitMutationResult> GitService::mutate_paths(std::vector<std::string> leading,
                                                                      std::span<const std::string> paths) const {
  auto guard = NIMBOLUX_TRY(lock_mutation());
  if (paths.empty()) return fail(WorkspaceServiceError::invalid_request("at least one path is required"));
  // Called for its check alone. The result is dropped and git gets the paths as they were sent,
  // relative to the project root it runs in.
  for (const auto& p : paths) NIMBOLUX_TRY(root_.lexical_path(p));
  NIMBOLUX_CHECK(ensure_own_work_tree());
  auto out = NIMBOLUX_TRY(run_git(change_command(with_args(std::move(leading), paths))));
  NIMBOLUX_CHECK(ensure_success(out));
  return mutation_result();
}

// Expects the caller to hold the mutation lock and the change to be finished, as the summary reads
// the repository as it is now.
WorkspaceResult<protocol::GitMutationResult> GitService::mutation_result() const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  protocol::GitMutationResult result;
  // A clock set before 1970 would give a negative number and a second dash in the id, so it is
  // raised to 0.
  result.operation_id = "git-" + std::to_string(ms < 0 ? 0 : ms);
  result.summary = NIMBOLUX_TRY(summary());
  return result;
}

}  // namespace nimbolux::workspace
