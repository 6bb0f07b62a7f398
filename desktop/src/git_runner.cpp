/*
 * Runs git as a child process and turns the outcome into a GitResult. git_output_with_timeout
 * fails when git could not be run to its end or wrote too much, but hands back a non-zero exit as
 * a normal GitOutput for the caller to judge. run_git builds on it, makes a non-zero exit an error
 * and returns stdout as bounded text.
 */
#include <cstring>
#include <system_error>

#include "nimbolux/desktop/git.hpp"
#include "nimbolux/workspace/project_root.hpp"
#include "nimbolux/workspace/text.hpp"

namespace nimbolux::desktop::git {

namespace text = nimbolux::workspace::text;

std::string system_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string git_failure_message(const GitOutput& output) {
  return std::string(text::trim_unicode_space(text::lossy(output.stderr_bytes)));
}

// Takes 7 to 64 hex digits of either case. Names such as HEAD fail, and so does a leading '-', so
// git cannot read an accepted id as an option.
bool is_commit_id(std::string_view id) {
  if (id.size() < 7 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

namespace runner {

GitResult<GitOutput> git_output_with_timeout(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                             std::chrono::milliseconds timeout, const GitRunOptions& options) {
  workspace::GitCommand command = workspace::git_command(dir, args, options.use);
  command.timeout = timeout;
  command.input = options.input;
  command.output_limit = options.output_limit;
  // Each stream gets the full limit; they do not share one.
  command.error_limit = options.output_limit;
  const auto unfinished = [](const workspace::ProcessResult& run) -> std::optional<std::string> {
    if (run.nul_refused) return "git argument contains a NUL byte";
    if (run.timed_out) return "git command timed out";
    if (run.error != 0) return system_error_text(run.error);
    return std::nullopt;
  };
  // command is moved from here and must be assigned again before it is run. value_or covers a
  // failure with none of the causes listed above.
  if (options.reads_work_tree) {
    auto filtered = workspace::without_filters(std::move(command));
    if (!filtered) return fail(unfinished(filtered.error()).value_or("git command failed"));
    command = std::move(filtered).value();
  }
  auto run = workspace::run_git_process(command);
  if (auto failed = unfinished(run)) return fail(std::move(*failed));
  // Cut output is an error, since a parser could take it for the whole.
  if (run.out_overflow || run.err_overflow) return fail("git output exceeded limit");
  GitOutput out;
  out.stdout_bytes = std::move(run.out);
  out.stderr_bytes = std::move(run.err);
  out.exit_code = run.exit_code;
  out.signal = run.signal;
  return out;
}

GitResult<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                               const GitRunOptions& options) {
  auto out = NIMBOLUX_TRY(git_output_with_timeout(dir, args, DEFAULT_GIT_TIMEOUT, options));
  if (!out.success()) return fail(output_text(out.stderr_bytes));
  return output_text(out.stdout_bytes);
}

std::string output_text(std::string_view bytes) {
  std::string s = text::lossy(bytes);
  // Measured after conversion, because U+FFFD takes three bytes and can make the text longer than
  // the input.
  if (s.size() <= GIT_OUTPUT_LIMIT) return s;
  // Steps back over continuation bytes so the cut falls between characters: a three-byte character
  // that starts one byte before the limit is dropped whole.
  std::size_t end = GIT_OUTPUT_LIMIT;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

GitResult<std::filesystem::path> repository_path(std::string_view project) {
  if (project.find('\0') != std::string_view::npos) return fail("file name contained an unexpected NUL byte");
  auto canonical = workspace::canonicalize(std::filesystem::path(std::string(project)));
  if (!canonical) return fail(system_error_text(canonical.error()));
  std::error_code ec;
  if (!std::filesystem::is_directory(*canonical, ec)) return fail("project path is not a directory");
  return std::move(canonical).value();
}

}  // namespace runner
}  // namespace nimbolux::desktop::git
