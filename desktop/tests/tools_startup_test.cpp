// Tool detection with scripts on a temporary PATH, and the login-shell
// environment import with scripts standing in for the shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop_test_support.hpp"
#include "nimbolux/cli/config.hpp"
#include "nimbolux/desktop/bounded_process.hpp"
#include "nimbolux/desktop/startup.hpp"
#include "nimbolux/desktop/tools.hpp"

namespace nimbolux::desktop {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::FixtureHome;

// Writes an executable shell script and returns its path. Without the execute bit it could be
// neither found as a tool nor run as the shell.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(ToolVersion, FirstNonBlankLineOfTheChosenStream) {
  const std::string long_line(100, 'v');
  const struct {
    std::string out, err;
    std::optional<std::string> version;
  } cases[] = {
      {"tool 1.2.3\nmore\n", "", "tool 1.2.3"},
      {"\n  \r\n  tool 2\r\n", "", "tool 2"},
      {" \t\n", "err 3\n", "err 3"},
      {"", "err only", "err only"},
      {" \n", "", std::nullopt},
      {long_line, "", long_line.substr(0, 80)},
      {std::string(79, 'a') + "\u00e9\u00e9", "", std::string(79, 'a') + "\u00e9"},  // 80 characters, not bytes
      {"bad \xff byte", "", "bad \xef\xbf\xbd byte"},
  };
  // Standard error counts when standard output has no line with visible text, as in the third
  // case. The cut is at 80 characters: 79 letters and one two-byte character make 81 bytes, and
  // the second accented letter is dropped.
  for (const auto& c : cases) EXPECT_EQ(version_from_output(c.out, c.err), c.version) << c.out;
}

TEST(ToolDetection, CatalogueInstalledChecksAndProbes) {
  FixtureHome home;
  const fs::path bin = home.root() / "bin", cwd_bin = home.root() / "cwd";
  fs::create_directories(bin);
  fs::create_directories(cwd_bin);
  script(bin, "codex", "echo 'codex-cli 0.9.1'; echo second line");
  // The version goes to standard error and the status is 3, yet the tool is expected below with
  // this version: a failing probe does not make it missing.
  script(bin, "claude", "echo '1.0.0 (Claude Code)' >&2; exit 3");
  script(bin, "gemini", "exec sleep 30");  // keeps running: killed at the limit
  script(bin, "opencode", "head -c 200000 /dev/zero | tr '\\0' 'x'; echo; echo");  // more than a pipe holds
  script(cwd_bin, "localtool", "echo local 1");
  fs::create_directories(bin / "adir");
  const fs::path abs_tool = script(home.root(), "abs-tool", "echo abs 2");
  cli::Config config;
  // Each custom tool takes another way through the lookup: an absolute path, a blank command, a
  // folder instead of a program, a command that exists nowhere, and a bare name that is present in
  // the working folder alone.
  config.tools = {{"mine", "My Tool", abs_tool.string(), {}},
                  {"blank", std::nullopt, "  ", {}},
                  {"dir", std::nullopt, (bin / "adir").string(), {}},
                  {"shell", std::nullopt, "definitely-not-there", {}},
                  {"local", std::nullopt, "localtool", {}}};
  ASSERT_TRUE(config.save(home.config_dir() / "config.json").ok());
  // The double colon leaves an empty PATH entry, which stands for the current folder. That is how
  // "localtool" is found once the working folder is cwd_bin.
  EnvGuard path("PATH", bin.string() + "::/usr/bin:/bin");
  EnvGuard shell("SHELL", "/bin/sh");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd_bin);

  auto listed = list_tools();
  ASSERT_TRUE(listed.ok());
  // Five built-in tools come first (indexes 0 to 4), then the five from the configuration in their
  // order (5 to 9). So index 5 is "mine", and index 6 is "blank", which has no label and shows its
  // name instead.
  EXPECT_EQ(listed->size(), 10u);
  EXPECT_EQ((*listed)[2].dump(), R"({"name":"claude","label":"Claude Code","kind":"builtin"})");
  EXPECT_EQ((*listed)[5].dump(), R"({"name":"mine","label":"My Tool","kind":"custom"})");
  EXPECT_EQ((*listed)[6]["label"], "blank");

  const auto started = std::chrono::steady_clock::now();
  auto detected = detect_tools_blocking();
  const auto took = std::chrono::steady_clock::now() - started;
  // The working folder belongs to the whole process, so it is put back before the next assertion,
  // which would leave the test at once on failure.
  fs::current_path(old_cwd);
  ASSERT_TRUE(detected.ok());
  std::map<std::string, std::pair<bool, Json>> by_name;
  // The kind is part of the key because "shell" occurs twice, as a built-in and as a custom tool;
  // by name alone one would overwrite the other.
  for (const auto& t : *detected) by_name[t["name"].get<std::string>() + "/" + t["kind"].get<std::string>()] = {t["installed"].get<bool>(), t["version"]};
  EXPECT_EQ(by_name["shell/builtin"], (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(by_name["codex/builtin"], (std::pair<bool, Json>{true, "codex-cli 0.9.1"}));
  EXPECT_EQ(by_name["claude/builtin"], (std::pair<bool, Json>{true, "1.0.0 (Claude Code)"}));
  // The program was found, so it stays installed even though its probe was killed before it
  // printed a version.
  EXPECT_EQ(by_name["gemini/builtin"], (std::pair<bool, Json>{true, nullptr}));
  // The script prints 200000 characters. A probe that did not drain the pipe would leave it
  // blocked in a write until the limit, with no version to show.
  EXPECT_EQ(by_name["opencode/builtin"].second, std::string(200000, 'x').substr(0, 80));
  EXPECT_EQ(by_name["mine/custom"], (std::pair<bool, Json>{true, "abs 2"}));
  EXPECT_EQ(by_name["blank/custom"], (std::pair<bool, Json>{false, nullptr}));
  EXPECT_EQ(by_name["dir/custom"], (std::pair<bool, Json>{false, nullptr}));
  // The command of this custom tool exists nowhere, yet it is expected as installed, without a
  // version: the name "shell" is what counts here.
  EXPECT_EQ(by_name["shell/custom"], (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(by_name["local/custom"], (std::pair<bool, Json>{true, "local 1"}));
  // The gemini script alone would sleep for 30 seconds, so staying below 20 also shows that it was
  // cut short.
  EXPECT_LT(took, std::chrono::seconds(20)) << "probes run side by side under their limit";

  // The file holds what was detected; the cached answer is built from it.
  const std::string file = testing::read_file(home.config_dir() / "tool_status.json");
  // These 19 characters are the opening brace, the line break, the indent and the key. The time
  // that follows differs from run to run and is not compared.
  EXPECT_EQ(file.substr(0, 19), "{\n  \"detected_at\": ");
  EXPECT_NE(file.find("\n  \"tools\": [\n    {\n      \"name\": \"shell\",\n      \"installed\": true,\n"
                      "      \"version\": null\n    },"),
            std::string::npos);
  EXPECT_NE(file.back(), '\n');
  auto cached = cached_tool_status();
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->dump(), detected->dump());

  // Without PATH no bare name can be looked up. "mine" has an absolute path and needs no search,
  // and both entries named "shell" count as before.
  EnvGuard no_path("PATH", std::nullopt);
  const auto without_path = detect_tools_blocking();
  for (const auto& t : *without_path)
    EXPECT_EQ(t["installed"].get<bool>(), t["name"] == "shell" || t["name"] == "mine") << t.dump();
}

TEST(ToolDetection, CachedStatusFromTheFile) {
  FixtureHome home;
  fs::create_directories(home.config_dir());
  const fs::path file = home.config_dir() / "tool_status.json";
  auto summary = [] {
    std::string out;
    const auto cached = cached_tool_status();
    for (const auto& t : *cached)
      out += t["name"].get<std::string>() + "=" + (t["installed"].get<bool>() ? "y" : "n") +
             (t["version"].is_null() ? "" : ":" + t["version"].get<std::string>()) + " ";
    return out;
  };
  const std::string all_installed = "shell=y codex=y claude=y opencode=y gemini=y ";
  // With no file yet, each built-in tool is taken as installed and has no version.
  EXPECT_EQ(summary(), all_installed);
  testing::write_file(file, R"({"tools":[{"name":"codex","installed":false},{"name":"gone","installed":true},)"
                            R"({"name":"claude","installed":true,"version":"1"},{"name":"claude","installed":true,"version":"2"}],"x":1})");
  // The file's entries are laid over the default list: codex turns to "n", the unknown "gone" is
  // dropped, the later of the two claude entries wins with version 2, and tools the file does not
  // mention stay installed. The extra key "x" does no harm.
  EXPECT_EQ(summary(), "shell=y codex=n claude=y:2 opencode=y gemini=y ");
  // A file with one defect is dropped as a whole: cut-off JSON, text after the end, a repeated
  // key, a missing "installed", a time that is no number, and a number where a boolean belongs.
  for (const char* unusable : {"{", R"({"tools":[]} x)", R"({"tools":[],"tools":[]})", R"({"tools":[{"name":"codex"}]})",
                               R"({"detected_at":"now","tools":[]})", R"({"tools":[{"name":"codex","installed":1}]})"}) {
    testing::write_file(file, unusable);
    EXPECT_EQ(summary(), all_installed) << unusable;
  }
}

// The status file sits in a folder another program may have prepared: a link
// is not followed, a FIFO is not waited on, and what this program writes is
// private whatever the umask.
TEST(ToolDetection, StatusFileIsPrivateAndNeverReadThroughALinkOrAPipe) {
  FixtureHome home;
  const fs::path outside = home.root() / "outside.json";
  testing::write_file(outside, R"({"tools":[{"name":"codex","installed":false}]})");
  fs::create_directories(home.config_dir());
  const fs::path file = home.config_dir() / "tool_status.json";
  // True means the file was ignored, since the default list has codex installed; false can come
  // from the outside file's content, which says it is not.
  auto codex_installed = [] {
    const auto cached = cached_tool_status();
    for (const auto& t : *cached)
      if (t["name"] == "codex") return t["installed"].get<bool>();
    return false;
  };
  fs::create_symlink(outside, file);
  EXPECT_TRUE(codex_installed()) << "the link's target was read";
  // The name must be free again, or mkfifo would fail because it exists.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // No one has the FIFO open for writing, so a plain blocking open for reading would hang here for
  // good.
  EXPECT_TRUE(codex_installed()) << "a FIFO is no cache (and reading it must not block)";
  fs::remove(file);

  // The folder goes too, so that detection has to create it and its mode can be checked as well as
  // the file's.
  fs::remove_all(home.config_dir());
  // With a mask of 0 nothing is taken away from the modes the program asks for, so a file created
  // as 0666 would really end up open to all. The mask is process-wide and is restored before the
  // assertions.
  const mode_t old_mask = ::umask(0);
  auto detected = detect_tools_blocking();
  ::umask(old_mask);
  ASSERT_TRUE(detected.ok());
  struct stat dir {}, st {};
  ASSERT_EQ(::stat(home.config_dir().c_str(), &dir), 0);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(ToolDetection, PersistFailureIsOneLineAndTheAnswerStands) {
  FixtureHome home;
  // A folder where the file should be: the rename over it fails.
  fs::create_directories(home.config_dir() / "tool_status.json" / "inner");
  ::testing::internal::CaptureStderr();
  auto detected = detect_tools_blocking();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(detected.ok());
  // The first 41 characters are fixed; the reason after them comes from the failure and is left
  // open.
  EXPECT_EQ(err.substr(0, 41), "nimbolux: failed to persist tool status: ");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// The import runs in a child process so the test's own environment stays as it was.
struct ImportResult {
  int status = -1;
  std::map<std::string, std::string> env;
  std::chrono::milliseconds took{};
};

// Forks, imports in the child with the given script as SHELL, and has the child write its
// resulting environment to a file that the parent reads after waitpid. The child leaves through
// _exit, so it never runs the parent's cleanup, such as removing the temporary folder.
ImportResult import_in_child(const std::string& shell_body, std::chrono::milliseconds limit,
                             std::vector<std::pair<std::string, std::string>> preset = {}) {
  testing::TempDir dir;
  const fs::path shell = script(dir.path(), "fake-shell", shell_body);
  const fs::path out = dir.path() / "env.out";
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("SHELL", shell.c_str(), 1);
    // Set before the import, so the import meets these variables as ones the program already had.
    for (const auto& [k, v] : preset) ::setenv(k.c_str(), v.c_str(), 1);
    import_login_shell_environment_now(limit);
    std::string dump;
    // Entries end in a NUL, as values may contain line breaks.
    for (char** e = environ; *e; ++e) dump += std::string(*e) + '\0';
    testing::write_file(out, dump);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ImportResult r;
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // A child that was killed by a signal has no exit status and gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string dump = testing::read_file(out);
  // Each round takes the text up to the next NUL. For "A=1", NUL, "B=2", NUL the first entry is
  // characters 0 to 2, the NUL is at 3 and the next start is 4.
  for (std::size_t start = 0, nul; (nul = dump.find('\0', start)) != std::string::npos; start = nul + 1) {
    const std::string entry = dump.substr(start, nul - start);
    // The split is at the first equals sign, so "NEW_VAR=a=b" gives the value "a=b".
    const auto eq = entry.find('=');
    r.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return r;
}

TEST(EnvironmentImport, AppliesTheShellsEnvironment) {
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The script first checks how it was called and ends with status 9 if the arguments differ;
  // nothing would then be imported and the expectations below would fail.
  auto r = import_in_child(
      R"(test "$1" = -ilc || exit 9
test "$2" = '/usr/bin/env -0 2>/dev/null || env -0' || exit 9
printf 'Welcome!\nGREETED=1\0NEW_VAR=a=b\nc\0HOME=/elsewhere\0PATH=/imported/bin\0PRESET_EMPTY=x\0NOEQUALS\0=novalue\0PATH=\0NEW_VAR=second\0')",
      std::chrono::seconds(5), {{"PRESET_EMPTY", ""}, {"HOME", "/kept"}});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.env["Welcome!\nGREETED"], "1");  // a greeting becomes part of the first name
  EXPECT_EQ(r.env["NEW_VAR"], "a=b\nc");        // the first occurrence wins
  // A variable the program already has is kept; PATH, two lines down, is the exception.
  EXPECT_EQ(r.env["HOME"], "/kept");
  EXPECT_EQ(r.env["PATH"], "/imported/bin");  // replaced; a later empty PATH changes nothing
  // Set to an empty value still counts as set, so the shell's "x" does not replace it.
  EXPECT_EQ(r.env["PRESET_EMPTY"], "");
  EXPECT_EQ(r.env.count("NOEQUALS"), 0u);
  EXPECT_EQ(r.env.count(""), 0u);
}

TEST(EnvironmentImport, NothingImportedOnFailureOrTimeout) {
  // The doubled backslash leaves \0 for the shell's printf, which turns it into the NUL that ends
  // the entry.
  const std::string marker = "printf 'IMPORTED_MARK=1\\0'";
  const struct {
    const char* name;
    std::string body;
    bool imported;
  } cases[] = {
      {"status 1", marker + "; exit 1", false},
      {"signal", marker + "; kill -9 $$", false},
      {"sleeper", marker + "; exec sleep 30", false},
      // The shell exits but leaves a daemon holding the pipe: what it printed counts, at the limit.
      {"daemon", "sleep 30 & " + marker + "; exit 0", true},
      {"over 4 MiB", "head -c 5000000 /dev/zero | tr '\\0' 'x'; " + marker, false},
  };
  for (const auto& c : cases) {
    auto r = import_in_child(c.body, std::chrono::milliseconds(1500));
    // This is the status of the forked test child, not of the fake shell: a failed import must
    // still return normally to its caller.
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.env.count("IMPORTED_MARK"), c.imported ? 1u : 0u) << c.name;
    // Half of the 30 seconds the sleepers would take, and ten times the limit, which leaves room
    // for a slow machine.
    EXPECT_LT(r.took, std::chrono::seconds(15)) << c.name;
  }
}

TEST(EnvironmentImport, BigEnvironmentIsReadWhileTheShellRuns) {
  // 1 MiB is far more than a pipe normally holds, so an import that waited for the shell to exit
  // before reading would block both sides. It is also below the 4 MiB at which output is refused.
  auto r = import_in_child("printf 'BIG='; head -c 1048576 /dev/zero | tr '\\0' 'y'; printf '\\0'",
                           std::chrono::seconds(5));
  EXPECT_EQ(r.env["BIG"].size(), 1048576u);
}

TEST(BoundedProcess, KillsTheWholeGroupAtTheLimit) {
  testing::TempDir dir;
  const fs::path pidfile = dir.path() / "child.pid";
  BoundedRun run;
  // The shell starts a second process and records its id. Killing the shell alone would leave that
  // sleep running for a minute.
  run.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > '" + pidfile.string() + "'; wait"};
  run.limit = std::chrono::milliseconds(300);
  const auto r = run_bounded(run);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  const pid_t child = std::stoi(testing::read_file(pidfile));
  // A killed process can still be found by kill with signal 0 until its new parent has collected
  // it, so its end is polled for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(child, 0), 0) << "the background sleep went with its group";
  // A program that cannot be executed is reported as not started, which keeps it apart from one
  // that ran and failed.
  EXPECT_FALSE(run_bounded({{"/nonexistent/program"}}).started);
}

}  // namespace
}  // namespace nimbolux::desktop
