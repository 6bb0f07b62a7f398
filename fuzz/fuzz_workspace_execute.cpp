// Arbitrary bytes as a workspace request, executed against a small project
// made once in a temporary directory: no crash, the response names the
// request and the service's project, and it survives its own wire form.
// Operations that start shells or run git are answered without running:
// the fuzzer must neither spawn processes without bound nor write anywhere.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "nimbolux/protocol/workspace_request.hpp"
#include "nimbolux/protocol/workspace_response.hpp"
#include "nimbolux/workspace/service.hpp"

namespace {

namespace fs = std::filesystem;
namespace op = nimbolux::protocol::request_op;
using namespace nimbolux;

constexpr const char* kProject = "0123456789abcdef0123456789abcdef";

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  fs::path root;
  std::unique_ptr<workspace::WorkspaceService> service;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "nimbolux-fuzz-ws-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    root = fs::canonical(tmpl);
    auto write = [this](const std::string& rel, const std::string& content) {
      fs::create_directories((root / rel).parent_path());
      std::ofstream(root / rel, std::ios::binary) << content;
    };
    write("README.md", "# fixture\nsome text\n");
    write("src/main.rs", "fn main() { println!(\"hi\"); }\n");
    write("src/lib/util.py", "def f():\n    return 1\n");
    write("data/table.csv", "a,b\n1,2\n");
    write("data/blob.bin", std::string("\0\1\2\3\xff", 5));
    write("image.png", "\x89PNG\r\n\x1a\n not really");
    write("node_modules/pkg/index.js", "module.exports = 1;\n");
    write("build", "a file named like a skipped directory\n");
    std::error_code ec;
    fs::create_directory_symlink("src", root / "inner", ec);
    fs::create_directory_symlink("/", root / "outside", ec);
    fs::create_symlink("missing", root / "dangling", ec);
    service = std::make_unique<workspace::WorkspaceService>(root, kProject);
  }
  ~Fixture() {
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// True for the operations that would run git or start a shell.
bool runs_a_process(const protocol::WorkspaceRequest& operation) {
  return std::visit(
      [](const auto& args) {
        using A = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<A, op::GitCheckout>) {
          // Refused before git: empty or dashed references.
          return !(args.reference.empty() || args.reference.front() == '-');
        } else if constexpr (std::is_same_v<A, op::GitCreateTag>) {
          return !(args.name.empty() || args.target.empty() || args.name.front() == '-' ||
                   args.target.front() == '-');
        } else if constexpr (std::is_same_v<A, op::ShellCreate>) {
          return true;
        } else {
          constexpr bool git = std::is_same_v<A, op::GitSummary> || std::is_same_v<A, op::GitStatus> ||
                               std::is_same_v<A, op::GitDiff> || std::is_same_v<A, op::GitHistory> ||
                               std::is_same_v<A, op::GitCommitDetail> || std::is_same_v<A, op::GitListRefs> ||
                               std::is_same_v<A, op::GitStage> || std::is_same_v<A, op::GitUnstage> ||
                               std::is_same_v<A, op::GitDiscard> || std::is_same_v<A, op::GitApplyPatch> ||
                               std::is_same_v<A, op::GitCreateBranch> || std::is_same_v<A, op::GitRenameBranch> ||
                               std::is_same_v<A, op::GitDeleteBranch> || std::is_same_v<A, op::GitCommit> ||
                               std::is_same_v<A, op::GitRemote> || std::is_same_v<A, op::GitCommitAction> ||
                               std::is_same_v<A, op::GitReset>;
          return git;
        }
      },
      operation);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = protocol::decode_workspace_request_envelope(protocol::Bytes(data, size));
  if (!decoded.ok()) return 0;
  protocol::WorkspaceRequestEnvelope request = std::move(decoded).value();
  if (runs_a_process(request.operation)) return 0;
  Fixture& f = fixture();
  // Reach past the project and deadline checks most of the time, but keep
  // both refusals reachable.
  if (request.request_id.size() % 2 == 0) request.project_id = kProject;
  if (request.deadline_unix_ms % 2 == 0) request.deadline_unix_ms = UINT64_MAX;
  const std::string request_id = request.request_id;

  const auto response = f.service->execute(std::move(request));
  check(response.request_id == request_id);
  check(response.project_id == kProject);
  const auto bytes = protocol::encode_workspace_response_envelope(response);
  check(protocol::workspace_response_envelope_encoded_len(response) == bytes.size());
  protocol::Reader r(bytes);
  auto back = protocol::decode_workspace_response_envelope(r);
  check(back.ok() && *back == response);
  check(f.service->drain_events().empty());
  return 0;
}
