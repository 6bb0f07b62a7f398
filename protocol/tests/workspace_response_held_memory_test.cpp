// A held body of millions of nils inside a 16 MiB message: reading it must
// stay within a small constant multiple of the input. Each case runs in a
// child process whose address space is capped at what it has plus 20 times
// the input; an allocation beyond that fails and the child dies.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "nimbolux/protocol/workspace_event.hpp"
#include "nimbolux/protocol/workspace_response.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBOLUX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NIMBOLUX_TEST_ASAN 1
#endif

namespace nimbolux::protocol {
namespace {

constexpr std::size_t kMessage = 16u << 20;  // the largest inflated message
constexpr std::size_t kMultiple = 20;

void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  out.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// prefix, then an array 32 of nils filling the message, then suffix.
std::vector<std::uint8_t> with_nils(const std::vector<std::uint8_t>& prefix, const std::vector<std::uint8_t>& suffix) {
  std::vector<std::uint8_t> out = prefix;
  const std::size_t n = kMessage - prefix.size() - suffix.size() - 5;
  out.push_back(0xdd);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), n, 0xc0);
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

std::size_t address_space_now() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs decode in a child under the address-space cap; returns the child's
// error text, or a description of how it died.
std::string decode_capped(const std::function<std::string()>& decode) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = address_space_now() + kMultiple * kMessage;
    setrlimit(RLIMIT_AS, &cap);
    // Nothing may leave the child but through _exit: an exception would
    // land in the test framework and run the rest of the suite twice.
    std::string text;
    try {
      text = decode();
    } catch (...) {
      _exit(3);
    }
    if (write(fds[1], text.data(), text.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return "allocation beyond the cap";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

template <class F>
std::function<std::string()> reading(const std::vector<std::uint8_t>& bytes, F read) {
  return [&bytes, read] {
    Reader r(bytes);
    auto res = read(r);
    return res.ok() ? std::string("ok") : res.error().text;
  };
}

TEST(WorkspaceResponseHeldMemory, MillionsOfNilsStayWithinASmallMultiple) {
#ifdef NIMBOLUX_TEST_ASAN
  GTEST_SKIP() << "an address-space cap does not mix with the sanitizer's shadow memory";
#endif
  auto response_value_first = [](std::string_view kind, std::string_view inner_key = {}) {
    std::vector<std::uint8_t> prefix = {0x82}, suffix;
    put_str(prefix, "value");
    if (!inner_key.empty()) {
      prefix.push_back(0x81);
      put_str(prefix, inner_key);
    }
    put_str(suffix, "kind");
    put_str(suffix, kind);
    return with_nils(prefix, suffix);
  };
  const auto refs = response_value_first("git_refs");
  const auto shells = response_value_first("shell_list");
  const auto diff = response_value_first("git_diff", "bytes");
  ASSERT_EQ(refs.size(), kMessage);

  EXPECT_EQ(decode_capped(reading(refs, decode_workspace_response)),
            "invalid type: unit value, expected struct GitRef");
  EXPECT_EQ(decode_capped(reading(shells, decode_workspace_response)),
            "invalid type: unit value, expected struct ShellDescriptor");
  EXPECT_EQ(decode_capped(reading(diff, decode_workspace_response)),
            "invalid type: unit value, expected u8");

  // The bytes of a shell_output event held before its kind.
  std::vector<std::uint8_t> prefix = {0x82}, suffix;
  put_str(prefix, "value");
  prefix.push_back(0x83);
  put_str(prefix, "shell_id");
  put_str(prefix, "s");
  put_str(prefix, "output_seq");
  prefix.push_back(0x00);
  put_str(prefix, "bytes");
  put_str(suffix, "kind");
  put_str(suffix, "shell_output");
  const auto output = with_nils(prefix, suffix);
  EXPECT_EQ(decode_capped(reading(output, decode_workspace_event)), "invalid type: unit value, expected u8");

  // An archive preview: its fields are always held.
  std::vector<std::uint8_t> file = {0x82};
  put_str(file, "kind");
  put_str(file, "file");
  put_str(file, "value");
  file.push_back(0x85);
  put_str(file, "kind");
  put_str(file, "archive");
  put_str(file, "path");
  put_str(file, "a.zip");
  put_str(file, "format");
  put_str(file, "zip");
  put_str(file, "has_more");
  file.push_back(0xc2);
  put_str(file, "entries");
  const auto archive = with_nils(file, {});
  EXPECT_EQ(decode_capped(reading(archive, decode_workspace_response)),
            "invalid type: unit value, expected struct ArchiveEntry");
}

}  // namespace
}  // namespace nimbolux::protocol
