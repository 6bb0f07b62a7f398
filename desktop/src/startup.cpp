/*
 * Prepares the environment of a freshly started process and records how it dies. The import runs
 * the user's login shell, takes its environment as NUL-separated entries and merges them into this
 * process; if that run fails, the environment stays as it was. The crash part installs a terminate
 * handler that appends time, place, message and backtrace to a log beside the config file, then
 * hands over to the handler that was there before. panic() writes the same kind of record itself
 * and steps around that handler. Failing to write a record is silent, so it does not hinder the
 * termination.
 */
#include "nimbolux/desktop/startup.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <typeinfo>

#include "nimbolux/cli/config.hpp"
#include "nimbolux/protocol/utf8_text.hpp"
#include "nimbolux/desktop/bounded_process.hpp"

namespace nimbolux::desktop {

// Splits `raw` at NUL bytes into NAME=value entries. PATH replaces the current value, while other
// names only fill gaps: with HOME already set, "PATH=/a\0HOME=/b\0" changes PATH alone. The empty
// piece after the last NUL has no '=' and is skipped.
void apply_login_environment(std::string_view raw) {
  const std::string text = protocol::text::to_utf8_lossy(raw);
  std::string_view rest = text;
  while (true) {
    const auto nul = rest.find('\0');
    const std::string_view entry = rest.substr(0, nul);
    const auto eq = entry.find('=');
    // The first '=' splits the entry, so "A=b=c" gives A the value "b=c". An entry that starts
    // with '=' has no name and is dropped.
    if (eq != std::string_view::npos && eq > 0) {
      const std::string name(entry.substr(0, eq));
      const std::string value(entry.substr(eq + 1));
      if (name == "PATH") {
        if (!value.empty()) ::setenv("PATH", value.c_str(), 1);
      } else if (::getenv(name.c_str()) == nullptr) {
        ::setenv(name.c_str(), value.c_str(), 0);
      }
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
}

void import_login_shell_environment_now(std::chrono::milliseconds limit) {
  std::string shell = "/bin/bash";
  if (const char* s = ::getenv("SHELL"); s && protocol::text::is_valid_utf8(s)) shell = s;
  BoundedRun run;
  run.argv = {shell, "-ilc", kEnvCommand};
  run.limit = limit;
  run.max_output = kEnvImportMaxBytes;
  const BoundedResult r = run_bounded(run);
  // All or nothing: output of a run that did not exit, failed or overflowed may be cut in the
  // middle of an entry, so none of it is applied.
  if (!r.exited || r.exit_code != 0 || r.output_overflow) return;
  apply_login_environment(r.out);
}

void import_login_shell_environment() {
  // With either stream on a terminal, the inherited environment is kept and no shell is started.
  if (::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO)) return;
  import_login_shell_environment_now();
}

std::optional<std::filesystem::path> crash_log_path() {
  auto config = cli::config_file_path();
  if (!config.ok()) return std::nullopt;
  return config->parent_path() / "gui-crash.log";
}

// Gives "[1700000000] panic at a.cpp:10: unknown panic" for an empty message, then the backtrace
// on the following lines. The blank line at the end separates records in the appended log.
std::string format_crash_record(std::uint64_t unix_seconds, std::string_view location, std::string_view message,
                                std::string_view backtrace) {
  std::string out = "[" + std::to_string(unix_seconds) + "] panic at ";
  out.append(location).append(": ").append(message.empty() ? std::string_view("unknown panic") : message);
  out.append("\n").append(backtrace).append("\n\n");
  return out;
}

namespace {

std::string capture_backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one allocated block that holds the pointers and the strings, so only
  // the outer pointer is freed. When it returns null, the frames are still listed, with "?" as
  // their text.
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += "  " + std::to_string(i) + ": " + (names ? names.get()[i] : "?");
  }
  return out;
}

// The crash log holds paths and messages of the user's sessions: only the user reads it.
void create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  // The recursion stops at the first ancestor that exists, or at the empty parent of a relative
  // path. Folders are then made from the top down, and existing ones keep their mode.
  if (std::filesystem::is_directory(dir, ec)) return;
  create_private_dirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

// Set by install_crash_hook; null means there is no earlier handler to go on to.
std::terminate_handler g_previous_terminate = nullptr;

std::string demangled_name(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// The C++ runtime's own frames (std::terminate, __cxa_throw, the unwinder) are not where it failed.
bool cxx_runtime_module(const char* path) {
  const char* base = path ? std::strrchr(path, '/') : nullptr;
  base = base ? base + 1 : path;
  return base && (std::strncmp(base, "libstdc++", 9) == 0 || std::strncmp(base, "libgcc_s", 8) == 0);
}

// Runs as the terminate handler. The record comes first, because the previous handler may not
// return; abort follows because a terminate handler must not return. Without a current exception,
// as after a direct std::terminate, the message stays empty.
void terminate_with_record() {
  std::string message;
  const auto current = std::current_exception();
  if (current) message = exception_text(current);
  write_crash_record(failing_frame().value_or("<unknown>:0"), message);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

bool prepare_private_dir(const std::filesystem::path& dir) {
  create_private_dirs(dir);
  // Mode bits the umask removed are not needed; one it left (a folder made earlier) is taken back.
  if (::chmod(dir.c_str(), 0700) != 0) return false;
  // chmod also succeeds on a plain file, so the last check makes sure that a directory stands at
  // the path.
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

void write_crash_record(std::string_view location, std::string_view message) {
  const auto path = crash_log_path();
  if (!path) return;
  create_private_dirs(path->parent_path());
  // O_NOFOLLOW refuses a symbolic link as the log file itself, O_APPEND keeps earlier records, and
  // mode 0600 matters only when the file is created here.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::time_t now = std::time(nullptr);
  const std::string record =
      format_crash_record(now < 0 ? 0 : static_cast<std::uint64_t>(now), location, message, capture_backtrace());
  [[maybe_unused]] const ssize_t written = ::write(fd, record.data(), record.size());
  ::close(fd);
}

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return {};
  std::string out;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out = demangled_name(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    // Covers thrown values that do not derive from std::exception, such as an int: only their type
    // can be told. The type is available only while the exception is being handled, hence inside
    // the catch block.
    const std::type_info* type = abi::__cxa_current_exception_type();
    out = type ? demangled_name(type->name()) : "unknown exception";
  }
  return out;
}

// Walks from the innermost frame outward: first this handler's own frames, then those of the C++
// runtime, then the first frame beyond them, which is the code that threw or called terminate.
// Gives nothing when no runtime library frame is on the stack, or none follows it within 64
// frames.
std::optional<std::string> failing_frame() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  bool in_runtime = false;
  for (int i = 1; i < n; ++i) {
    Dl_info info{};
    if (!::dladdr(frames[i], &info)) continue;
    if (cxx_runtime_module(info.dli_fname)) {
      in_runtime = true;
      continue;
    }
    if (!in_runtime) continue;  // still this handler's own frames
    // A return address points after the call; one byte back is the calling instruction.
    const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    const char* module = info.dli_fname ? info.dli_fname : "?";
    if (const char* slash = std::strrchr(module, '/')) module = slash + 1;
    char offset[32];
    // With a known symbol the offset counts from its start: an instruction at 0x1234 in a function
    // at 0x1200 gives "+0x34".
    if (info.dli_sname && info.dli_saddr) {
      std::snprintf(offset, sizeof offset, "+0x%zx", static_cast<std::size_t>(pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr)));
      return demangled_name(info.dli_sname) + offset + " (" + module + ")";
    }
    // addr2line takes a position-independent module's offset from its base, but a fixed-address
    // executable's address as it is.
    const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    // The module's base address is where its ELF header is mapped, so the file type can be read
    // straight from memory.
    const bool fixed = base && reinterpret_cast<const ElfW(Ehdr)*>(info.dli_fbase)->e_type == ET_EXEC;
    std::snprintf(offset, sizeof offset, "+0x%zx", static_cast<std::size_t>(fixed ? pc : pc - base));
    return std::string(module) + offset;
  }
  return std::nullopt;
}

void install_crash_hook() {
  std::terminate_handler previous = std::set_terminate(terminate_with_record);
  // On a second call the handler found is our own. Storing it would make terminate_with_record
  // call itself without end.
  if (previous != terminate_with_record) g_previous_terminate = previous;
}

void panic(std::string_view message, std::source_location where) {
  write_crash_record(std::string(where.file_name()) + ":" + std::to_string(where.line()), message);
  std::fprintf(stderr, "nimbolux: panic at %s:%u: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(message.size()), message.data());
  // The record is already written, so the recording handler is taken out first; otherwise
  // std::terminate would add a second record for the same failure.
  std::set_terminate(g_previous_terminate ? g_previous_terminate : std::abort);
  std::terminate();
}

}  // namespace nimbolux::desktop
