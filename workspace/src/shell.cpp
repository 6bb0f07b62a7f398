#include "nimbolux/workspace/shell.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/workspace/pty_session.hpp"
#include "text.hpp"

namespace nimbolux::workspace {

using protocol::ShellDescriptor;
using protocol::WorkspaceErrorCode;

namespace {

// Shell numbers are unique for the whole process, so an id never names two
// shells, even across projects.
std::atomic<std::uint64_t> next_shell_number{1};

WorkspaceServiceError busy() { return {"workspace is busy", true, WorkspaceErrorCode::busy}; }
WorkspaceServiceError shell_not_found() { return {"shell was not found", false, WorkspaceErrorCode::not_found}; }
WorkspaceServiceError pty_failure(const Error& e) { return {e.chain(), true, WorkspaceErrorCode::internal}; }

std::uint16_t at_least_one(std::uint16_t v) { return v == 0 ? 1 : v; }

// The shell's $SHELL, or /bin/sh when it is unset, empty or not UTF-8.
std::string shell_program() {
  const char* value = ::getenv("SHELL");
  if (value == nullptr || *value == '\0' || text::lossy(value) != value) return "/bin/sh";
  return value;
}

// The status as a shell reports it in $?: the code, or 128 + the signal.
std::optional<std::int32_t> exit_code_of(const PtyExitStatus& st) {
  if (st.code) return *st.code;
  if (st.signal) return 128 + *st.signal;
  return std::nullopt;
}

}  // namespace

// The shell's queued output: the reader waits while it is full, so a shell
// nobody drains is held back by its terminal rather than losing output.
// Closing it drops what is queued and releases a waiting reader.
class ChunkQueue {
 public:
  // False once the queue is closed; the chunk is then dropped.
  bool send(std::vector<std::uint8_t> chunk) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || chunks_.size() < kShellOutputQueueChunks; });
    if (closed_) return false;
    chunks_.push_back(std::move(chunk));
    return true;
  }

  std::deque<std::vector<std::uint8_t>> take_all() {
    std::deque<std::vector<std::uint8_t>> out;
    {
      std::lock_guard lock(mu_);
      out.swap(chunks_);
    }
    room_.notify_all();
    return out;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      chunks_.clear();
    }
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  bool closed_ = false;
};

// Shells are forked from this one thread, which lives as long as the
// manager: a shell's parent-death signal comes when the thread that forked it
// ends, so a short-lived request thread would take its shell along. Started
// at the first job.
class ShellSpawnThread {
 public:
  ShellSpawnThread() = default;
  ShellSpawnThread(const ShellSpawnThread&) = delete;
  ShellSpawnThread& operator=(const ShellSpawnThread&) = delete;
  ~ShellSpawnThread() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Runs job on the thread and waits for it to finish.
  WorkspaceResult<void> run(const std::function<void()>& job) {
    std::lock_guard one_caller(call_mu_);
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error& e) {
        return fail(WorkspaceServiceError::io(e.code().value()));
      }
    }
    job_ = &job;
    finished_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return finished_; });
    return {};
  }

 private:
  void loop() {
    ::pthread_setname_np(::pthread_self(), "nimbolux-spawn");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || job_ != nullptr; });
      if (job_ == nullptr) return;
      const auto* job = std::exchange(job_, nullptr);
      lock.unlock();
      (*job)();
      lock.lock();
      finished_ = true;
      cv_.notify_all();
    }
  }

  std::mutex call_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool finished_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

struct Shell {
  Shell(std::string id_, PtySession session, PtyWriter writer_, UniqueFd stop_, ShellDescriptor d,
        std::shared_ptr<const EventBell> bell_)
      : id(std::move(id_)),
        writer(std::move(writer_)),
        master(std::move(session.master)),
        child(std::move(session.child)),
        stop(std::move(stop_)),
        descriptor(std::move(d)),
        bell(std::move(bell_)) {}

  const std::string id;
  ChunkQueue output;
  std::mutex writer_mu;
  PtyWriter writer;
  std::mutex master_mu;
  PtyMaster master;
  PtyChild child;  // locks itself
  // Readable once the shell is closed: its reader stops even while processes
  // the shell left behind keep the terminal open.
  UniqueFd stop;
  std::mutex descriptor_mu;
  ShellDescriptor descriptor;
  std::atomic<bool> announced{false};
  std::atomic<bool> exit_reported{false};
  // The manager's: rung for each chunk of output and at the end of output.
  const std::shared_ptr<const EventBell> bell;

  ShellDescriptor copy_descriptor() {
    std::lock_guard lock(descriptor_mu);
    return descriptor;
  }
  bool has_exited() {
    std::lock_guard lock(descriptor_mu);
    return descriptor.exited;
  }
  void request_stop() {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(stop.get(), &one, sizeof one);
    (void)ignored;
  }
};

struct ShellManager::State {
  State(std::filesystem::path r, std::string id) : root(std::move(r)), project_id(std::move(id)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The last handle is gone: nothing may outlive the manager.
  ~State() { (void)close_all(); }

  WorkspaceResult<void> close(std::string_view shell_id);
  WorkspaceResult<void> close_all();

  const std::filesystem::path root;
  const std::string project_id;
  ShellSpawnThread spawner;
  std::mutex shells_mu;
  std::map<std::string, std::shared_ptr<Shell>, std::less<>> shells;
  std::mutex pending_mu;
  std::deque<ShellTransportEvent> pending_events;
  const std::shared_ptr<EventBell> bell = std::make_shared<EventBell>();
};

namespace {

void name_reader_thread(const std::string& shell_id) {
  // Thread names are limited to 15 bytes; the rest is cut off.
  std::string name = "nimbolux-" + shell_id + "-reader";
  name.resize(std::min<std::size_t>(name.size(), 15));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

// After the end of output the shell has normally exited or is about to; its
// status is read when it comes within a short while, otherwise left out.
std::optional<std::int32_t> settled_exit_code(Shell& shell) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    auto st = shell.child.try_wait();
    if (!st.ok()) return std::nullopt;
    if (st->has_value()) return exit_code_of(**st);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void run_reader(std::shared_ptr<Shell> shell, PtyReader reader) {
  name_reader_thread(shell->id);
  std::vector<std::uint8_t> buf(kShellReadChunkBytes);
  bool stopped = false;
  for (;;) {
    pollfd fds[2] = {{reader.fd(), POLLIN, 0}, {shell->stop.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      stopped = true;
      break;
    }
    auto n = reader.read(buf);
    if (!n.ok() || *n == 0) break;
    {
      std::lock_guard lock(shell->descriptor_mu);
      auto& seq = shell->descriptor.last_output_seq;
      if (seq != std::numeric_limits<std::uint64_t>::max()) ++seq;
    }
    if (!shell->output.send(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)))) {
      stopped = true;
      break;
    }
    shell->bell->ring();
  }
  const auto code = stopped ? std::nullopt : settled_exit_code(*shell);
  {
    std::lock_guard lock(shell->descriptor_mu);
    shell->descriptor.exited = true;
    shell->descriptor.exit_code = code;
  }
  shell->bell->ring();
}

std::shared_ptr<Shell> find_shell(ShellManager::State& s, std::string_view shell_id) {
  std::lock_guard lock(s.shells_mu);
  auto it = s.shells.find(shell_id);
  return it == s.shells.end() ? nullptr : it->second;
}

std::optional<std::string> active_id_locked(ShellManager::State& s) {
  for (auto& [id, shell] : s.shells) {
    if (!shell->has_exited()) return id;
  }
  return std::nullopt;
}

}  // namespace

WorkspaceResult<void> ShellManager::State::close(std::string_view shell_id) {
  std::shared_ptr<Shell> shell;
  {
    std::lock_guard lock(shells_mu);
    auto it = shells.find(shell_id);
    if (it == shells.end()) return fail(shell_not_found());
    shell = std::move(it->second);
    shells.erase(it);
  }
  // Hung up first, as a closed terminal would be: the shell passes that on to
  // its background jobs, which sit in process groups of their own. What is
  // left of its session after the grace is killed, foreground jobs and all.
  (void)shell->child.hang_up();
  (void)shell->child.exits_within(kShellHangUpGrace);
  (void)shell->child.kill_session();
  (void)shell->child.kill_process_group();
  (void)shell->child.kill();
  // Nobody drains a forgotten shell: release its reader whether it waits for
  // room in the queue or for output that may never come.
  shell->output.close();
  shell->request_stop();
  if (!shell->exit_reported.exchange(true)) {
    {
      std::lock_guard lock(pending_mu);
      pending_events.push_back(ShellExited{shell->id, shell->copy_descriptor().exit_code});
    }
    bell->ring();
  }
  return {};
}

WorkspaceResult<void> ShellManager::State::close_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(shells_mu);
    for (const auto& entry : shells) ids.push_back(entry.first);
  }
  for (const auto& id : ids) NIMBOLUX_CHECK(close(id));
  return {};
}

ShellManager::ShellManager(std::filesystem::path root, std::string project_id)
    : state_(std::make_shared<State>(std::move(root), std::move(project_id))) {}

const std::filesystem::path& ShellManager::root() const { return state_->root; }
const std::string& ShellManager::project_id() const { return state_->project_id; }

WorkspaceResult<protocol::ShellSnapshot> ShellManager::create(std::uint16_t cols, std::uint16_t rows) {
  State& s = *state_;
  // Held throughout, so the live-shell check and the insertion are one step.
  std::lock_guard lock(s.shells_mu);
  for (auto& entry : s.shells) {
    if (!entry.second->has_exited()) return fail(busy());
  }
  const std::string id = "shell-" + std::to_string(next_shell_number.fetch_add(1));

  cli::TargetCommand target{shell_program(), {}, *cli::SessionKind::make("shell"), s.root, std::nullopt};
  // The desktop link's addresses and tokens stay with this process. A shell
  // gets the hang-up a closing terminal would give when the service dies
  // (passed on to its jobs), even while something else holds its terminal.
  std::optional<Result<PtySession>> session;
  NIMBOLUX_CHECK(s.spawner.run([&] {
    session.emplace(PtySession::spawn_with_envs(target, at_least_one(rows), at_least_one(cols),
                                                {{"TERM", "xterm-256color"}}, cli::gui_bridge::kLinkEnvVars,
                                                PtySpawnOptions{SIGHUP}));
  }));
  if (!session->ok()) return fail(pty_failure(session->error()));
  auto reader = (*session)->master.try_clone_reader();
  if (!reader.ok()) return fail(pty_failure(reader.error()));
  auto writer = (*session)->master.take_writer();
  if (!writer.ok()) return fail(pty_failure(writer.error()));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return fail(WorkspaceServiceError::io(errno));

  ShellDescriptor descriptor{id, "Shell 1", cols, rows, 0, false, std::nullopt};
  // A failure from here on drops the shell, which kills and reaps its process.
  auto shell = std::make_shared<Shell>(id, std::move(*session).value(), std::move(writer).value(), std::move(stop),
                                       descriptor, s.bell);
  try {
    std::thread(run_reader, shell, std::move(reader).value()).detach();
  } catch (const std::system_error& e) {
    return fail(WorkspaceServiceError::io(e.code().value()));
  }
  s.shells.emplace(id, std::move(shell));
  s.bell->ring();  // the next drain announces it
  return protocol::ShellSnapshot{std::move(descriptor), 0, 0, {}, false};
}

std::vector<ShellDescriptor> ShellManager::list() const {
  std::vector<ShellDescriptor> out;
  {
    std::lock_guard lock(state_->shells_mu);
    for (auto& entry : state_->shells) {
      auto d = entry.second->copy_descriptor();
      if (!d.exited) out.push_back(std::move(d));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.title < b.title; });
  return out;
}

WorkspaceResult<void> ShellManager::close(std::string_view shell_id) { return state_->close(shell_id); }

WorkspaceResult<void> ShellManager::close_all() { return state_->close_all(); }

WorkspaceResult<void> ShellManager::resize(std::string_view shell_id, std::uint16_t cols, std::uint16_t rows) {
  auto shell = find_shell(*state_, shell_id);
  if (!shell) return fail(shell_not_found());
  cols = at_least_one(cols);
  rows = at_least_one(rows);
  {
    std::lock_guard lock(shell->master_mu);
    auto r = shell->master.resize(rows, cols);
    if (!r.ok()) return fail(pty_failure(r.error()));
  }
  std::lock_guard lock(shell->descriptor_mu);
  shell->descriptor.cols = cols;
  shell->descriptor.rows = rows;
  return {};
}

std::optional<std::string> ShellManager::active_shell_id() const {
  std::lock_guard lock(state_->shells_mu);
  return active_id_locked(*state_);
}

WorkspaceResult<void> ShellManager::write_active(std::span<const std::uint8_t> bytes) {
  auto id = active_shell_id();
  if (!id) return fail(shell_not_found());
  auto shell = find_shell(*state_, *id);
  if (!shell) return fail(shell_not_found());
  std::lock_guard lock(shell->writer_mu);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(shell->writer.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(WorkspaceServiceError::io(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

WorkspaceResult<void> ShellManager::write_active(std::string_view text) {
  return write_active(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

WorkspaceResult<void> ShellManager::resize_active(std::uint16_t cols, std::uint16_t rows) {
  auto id = active_shell_id();
  if (!id) return fail(shell_not_found());
  return resize(*id, cols, rows);
}

void ShellManager::set_event_bell(std::function<void()> ring) { state_->bell->set(std::move(ring)); }

std::vector<ShellTransportEvent> ShellManager::drain_transport_events() {
  State& s = *state_;
  std::vector<ShellTransportEvent> out;
  {
    std::lock_guard lock(s.pending_mu);
    for (auto& e : s.pending_events) out.push_back(std::move(e));
    s.pending_events.clear();
  }

  // Exited shells first, then announced ones, then new ones; the map's order
  // within each group.
  std::vector<std::pair<int, std::shared_ptr<Shell>>> shells;
  {
    std::lock_guard lock(s.shells_mu);
    for (auto& entry : s.shells) shells.emplace_back(0, entry.second);
  }
  for (auto& [key, shell] : shells) key = shell->has_exited() ? 0 : shell->announced.load() ? 1 : 2;
  std::stable_sort(shells.begin(), shells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> gone;
  for (auto& [key, shell] : shells) {
    // Copied before the output is taken: when the copy says exited, every
    // chunk the reader sent is already queued.
    ShellDescriptor d = shell->copy_descriptor();
    if (!shell->announced.exchange(true)) out.push_back(ShellOpened{d});
    for (auto& chunk : shell->output.take_all()) out.push_back(ShellOutput{shell->id, std::move(chunk)});
    if (d.exited) {
      if (!shell->exit_reported.exchange(true)) out.push_back(ShellExited{shell->id, d.exit_code});
      gone.push_back(shell->id);
    }
  }

  if (!gone.empty()) {
    std::lock_guard lock(s.shells_mu);
    for (const auto& id : gone) {
      auto it = s.shells.find(id);
      if (it != s.shells.end() && it->second->exit_reported.load() && it->second->has_exited()) s.shells.erase(it);
    }
  }
  return out;
}

}  // namespace nimbolux::workspace
