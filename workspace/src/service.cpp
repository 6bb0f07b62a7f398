/*
 * Turns one workspace request into one response: it checks the project, then the deadline, then
 * the replay cache, and only then runs the operation against the file, git or shell service. The
 * answer is wrapped as a numbered response kind or as a wire error, and is kept under the
 * request's idempotency key unless it is a retryable failure. Progress events from remote git
 * operations take a separate path: they are numbered, queued under locks and announced by a bell,
 * and wait there until drained. The cache, its eviction queue and the event queue are shared
 * between threads, each under its own mutex.
 */
#include "nimbolux/workspace/service.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

namespace nimbolux::workspace {

namespace {

namespace op = protocol::request_op;
using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;
using protocol::WorkspaceResponse;

// The retryable flag also steers the cache: execute() keeps a non-retryable error for replay under
// the idempotency key and lets a retryable one run again.
WorkspaceError error(WorkspaceErrorCode code, std::string message, bool retryable) {
  return {code, std::move(message), retryable};
}

WorkspaceError shell_sync_refused() {
  return error(WorkspaceErrorCode::unsupported, "shell synchronization requires terminal_stream_v2", false);
}

template <std::size_t I, class T>
WorkspaceResponse response(T&& body) {
  return WorkspaceResponse(std::in_place_index<I>, std::forward<T>(body));
}

constexpr std::size_t kind(protocol::WorkspaceResponseKind k) { return static_cast<std::size_t>(k); }
using K = protocol::WorkspaceResponseKind;
// These constants serve as variant indexes, so the enumerators must stay in the same order as the
// alternatives of WorkspaceResponse. Reordering one side alone breaks the build or, where the body
// still converts, labels an answer with the wrong kind.
constexpr std::size_t kCapabilities = kind(K::capabilities);
constexpr std::size_t kDirectory = kind(K::directory);
constexpr std::size_t kFileSearch = kind(K::file_search);
constexpr std::size_t kFile = kind(K::file);
constexpr std::size_t kGitSummary = kind(K::git_summary);
constexpr std::size_t kGitStatus = kind(K::git_status);
constexpr std::size_t kGitDiff = kind(K::git_diff);
constexpr std::size_t kGitHistory = kind(K::git_history);
constexpr std::size_t kGitCommitDetail = kind(K::git_commit_detail);
constexpr std::size_t kGitRefs = kind(K::git_refs);
constexpr std::size_t kGitMutation = kind(K::git_mutation);
constexpr std::size_t kShellList = kind(K::shell_list);
constexpr std::size_t kShellCreated = kind(K::shell_created);
constexpr std::size_t kAck = kind(K::ack);

// The Ok side of a service call as the response kind I, or its error.
template <std::size_t I, class T>
protocol::WorkspaceResult answer(WorkspaceResult<T>&& r) {
  if (!r.ok()) return std::move(r).error().to_wire();
  return response<I>(std::move(r).value());
}

// A void result has no value to carry, so success becomes an empty acknowledgement; errors take
// the same route as in answer().
protocol::WorkspaceResult acknowledge(Result<void, WorkspaceServiceError>&& r) {
  if (!r.ok()) return std::move(r).error().to_wire();
  return response<kAck>(protocol::AckResponse{});
}

}  // namespace

// Converts to whole milliseconds, rounding down: 1.2345678 s splits into 1 s and 234567800 ns,
// which gives 234 extra ms and a result of 1234. A time before the epoch has no unsigned form and
// gives nullopt, while one too large gives the maximum.
std::optional<std::uint64_t> unix_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < nanoseconds::zero()) return std::nullopt;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = static_cast<std::uint64_t>(nanos) / 1000000;
  // The bound is rearranged so that the test itself cannot overflow. With extra = 615 the largest
  // s that passes is 18446744073709551, and s * 1000 + 615 is then exactly kMax; with extra = 616
  // the same s saturates.
  if (s > (kMax - extra) / 1000) return kMax;
  return s * 1000 + extra;
}

std::string_view remote_display_name(protocol::GitRemoteOperation kind) {
  switch (kind) {
    case protocol::GitRemoteOperation::fetch: return "Fetch";
    case protocol::GitRemoteOperation::pull: return "Pull";
    case protocol::GitRemoteOperation::push: return "Push";
  }
  // Reached only when kind holds a value outside the enumerators, such as one cast from an
  // integer; without it the function would end without returning.
  return "Fetch";
}

// Each line becomes one event and the last one doubles as the completion: three lines give
// summary, summary, completed. An empty list gives no events, so no completion either.
std::vector<protocol::GitProgressEvent> remote_success_events(const std::string& operation_id,
                                                              const std::vector<std::string>& lines) {
  std::vector<protocol::GitProgressEvent> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    protocol::GitProgressEvent e;
    e.operation_id = operation_id;
    e.phase = last ? "completed" : "summary";
    e.message = lines[i];
    if (last) {
      e.percent = 100;
      e.completed = true;
      e.success = true;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A failure also ends in phase "completed" at 100 percent, so a consumer waiting for the end sees
// it either way and must read success to tell the outcomes apart. A failed push reads "[Push]
// FAILED · " followed by the error's message.
protocol::GitProgressEvent remote_failure_event(const std::string& operation_id, protocol::GitRemoteOperation kind,
                                                const WorkspaceServiceError& err) {
  protocol::GitProgressEvent e;
  e.operation_id = operation_id;
  e.phase = "completed";
  e.message = "[" + std::string(remote_display_name(kind)) + "] FAILED · " + err.message;
  e.percent = 100;
  e.completed = true;
  e.success = false;
  return e;
}

protocol::WorkspaceCapabilities service_capabilities() {
  protocol::WorkspaceCapabilities c;
  c.files = true;
  c.git_read = true;
  c.git_write = true;
  c.shell = true;
  c.directory_page_size = kPageSizeLimit;
  // The wire field has 16 bits, so the constant must stay at or below 65535; 65536 would be
  // announced as 0.
  c.directory_entry_limit = static_cast<std::uint16_t>(kListingEntryLimit);
  c.git_history_page_size = kGitHistoryPageLimit;
  // The same limits are passed to read_with_limits() in dispatch(), which keeps the announced
  // preview sizes and the applied ones together.
  c.text_preview_limit = static_cast<std::uint32_t>(kWorkspacePreviewLimits.text_limit);
  c.image_preview_limit = static_cast<std::uint32_t>(kWorkspacePreviewLimits.image_limit);
  c.shell_limit = 3;
  return c;
}

// Members are initialized in the order the class declares them, whatever this list says. root_ and
// project_id_ must therefore be declared before files_, git_ and shells_, which are built from
// them.
WorkspaceService::WorkspaceService(std::filesystem::path root, std::string project_id, ServiceClocks clocks)
    : root_(std::move(root)),
      project_id_(std::move(project_id)),
      files_(ProjectRoot(root_), project_id_),
      git_(ProjectRoot(root_), project_id_),
      shells_(root_, project_id_),
      clocks_(std::move(clocks)) {}

protocol::WorkspaceResponseEnvelope WorkspaceService::execute(protocol::WorkspaceRequestEnvelope request) {
  // The request id is moved out here and is not read from the request again. The result starts as
  // a placeholder that the refusals, a cache hit, dispatch() or the catch below overwrite.
  protocol::WorkspaceResponseEnvelope out{std::move(request.request_id), project_id_,
                                          protocol::WorkspaceResult(std::in_place_index<1>)};
  // Tested first, so a request for another project neither reads the replay cache nor adds to it.
  if (request.project_id != project_id_) {
    out.result = WorkspaceServiceError::outside_project().to_wire();
    return out;
  }
  // A clock before 1970 lets every request through.
  if (const auto now = unix_millis(clocks_.system()); now && *now > request.deadline_unix_ms) {
    // The deadline itself still counts as in time: with a deadline of 5000, a clock at 5000 passes
    // and one at 5001 is refused. The early return also keeps the timeout out of the cache.
    out.result = error(WorkspaceErrorCode::timeout, "workspace request timed out", true);
    return out;
  }
  // A hit is answered under the new request's id without running anything. Only the key is
  // compared, not the operation, so a client must use a fresh key for each distinct operation.
  if (request.idempotency_key) {
    if (auto hit = cache_lookup(*request.idempotency_key)) {
      out.result = std::move(*hit);
      return out;
    }
  }
  try {
    out.result = dispatch(request.operation);
  } catch (const std::exception&) {
    // A library failure (allocation, file system) must not leave the service.
    out.result = error(WorkspaceErrorCode::internal, "workspace request failed", true);
  }
  // A retryable failure is not the answer to keep: the retry must run.
  const auto* failed = std::get_if<protocol::WorkspaceError>(&out.result);
  // A null failed means success. Successes and final errors are kept, so a checkout refused with
  // "invalid ref" is replayed, while a "workspace is busy" answer is not.
  if (request.idempotency_key && (failed == nullptr || !failed->retryable)) {
    cache_store(*request.idempotency_key, out.result);
  }
  return out;
}

// Every lookup first sweeps all aged entries from the map, then searches for the key. The sweep
// leaves idempotency_order_ alone, so that queue can hold keys the map no longer has;
// cache_store() copes with them.
std::optional<protocol::WorkspaceResult> WorkspaceService::cache_lookup(const std::string& key) {
  // Read before the lock is taken, so another thread may store an entry with a later time while
  // this one waits; its age then comes out negative.
  const auto now = clocks_.monotonic();
  std::lock_guard lock(cache_mutex_);
  for (auto it = idempotency_cache_.begin(); it != idempotency_cache_.end();) {
    // Whole seconds of age; an entry stored after now is kept.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored_at);
    // Age is cut to whole seconds before the test: with a lifetime of 10 s, an entry aged 9.9 s
    // counts as 9 and stays. erase() returns the next iterator, since the erased one is no longer
    // valid.
    if (age >= kIdempotencyTtl) it = idempotency_cache_.erase(it);
    else ++it;
  }
  const auto found = idempotency_cache_.find(key);
  if (found == idempotency_cache_.end()) return std::nullopt;
  // Returned as a copy, because another thread may erase the entry once the lock is released.
  return found->second.result;
}

// Keeps one rule: each key in the map stands exactly once in the queue, oldest insertion first.
// Bounding the queue therefore bounds the map too.
void WorkspaceService::cache_store(const std::string& key, const OpResult& result) {
  // Both locks are taken in the order cache, then queue; other code that needs both must follow it
  // or risk a deadlock.
  std::lock_guard cache_lock(cache_mutex_);
  std::lock_guard order_lock(order_mutex_);
  auto it = idempotency_cache_.find(key);
  if (it == idempotency_cache_.end()) {
    // A key aged out of the map may still hold its old place in the queue;
    // left there, it would evict the entry stored now when it came first.
    const auto old = std::find(idempotency_order_.begin(), idempotency_order_.end(), key);
    if (old != idempotency_order_.end()) idempotency_order_.erase(old);
    idempotency_order_.push_back(key);
    idempotency_cache_.emplace(key, CachedResult{clocks_.monotonic(), result});
  } else {
    // A replaced entry keeps its key's place in the queue.
    it->second = CachedResult{clocks_.monotonic(), result};
  }
  // With a limit of 2 and A, B queued, storing C drops A. Erasing a key that has already aged out
  // of the map does nothing. The erase must precede the pop, since front() refers to the string
  // being removed.
  while (idempotency_order_.size() > kIdempotencyMaxKeys) {
    idempotency_cache_.erase(idempotency_order_.front());
    idempotency_order_.pop_front();
  }
}

void WorkspaceService::push_event(protocol::GitProgressEvent event) {
  // Holding the sequence lock while appending keeps queue order equal to
  // sequence order.
  std::lock_guard seq_lock(seq_mutex_);
  // Stops at the maximum rather than wrapping to 0, so sequence numbers never go backwards.
  if (last_event_seq_ != std::numeric_limits<std::uint64_t>::max()) ++last_event_seq_;
  {
    std::lock_guard events_lock(events_mutex_);
    events_.push_back({project_id_, last_event_seq_, protocol::WorkspaceEvent(std::move(event))});
  }
  // The event is already queued, so whoever the bell wakes can drain it. The queue lock has been
  // released but the sequence lock is still held, so nothing run from here on this thread may push
  // another event.
  bell_.ring();
}

void WorkspaceService::set_event_bell(std::function<void()> ring) {
  // One callback serves git events and shell events alike. It is passed on as it is here and moved
  // only in the second call; the other order would hand this bell an emptied function.
  bell_.set(ring);
  shells_.set_event_bell(std::move(ring));
}

std::vector<protocol::WorkspaceEventEnvelope> WorkspaceService::drain_events() {
  std::lock_guard lock(events_mutex_);
  std::vector<protocol::WorkspaceEventEnvelope> out(std::make_move_iterator(events_.begin()),
                                                    std::make_move_iterator(events_.end()));
  // The envelopes were moved from above, so the queue must be emptied under the same lock; each
  // event is thus handed out once, in the order it was pushed.
  events_.clear();
  return out;
}

WorkspaceResult<protocol::ShellSnapshot> WorkspaceService::ensure_shell_snapshot(std::uint16_t cols,
                                                                                  std::uint16_t rows) {
  auto listed = shells_.list();
  // list() leaves out exited shells, so a dead one does not prevent a new one. If another thread
  // creates a shell between the two calls, create() answers with a retryable busy error.
  if (listed.empty()) return shells_.create(cols, rows);
  // An existing shell is answered as it stands: no bytes, its output so far
  // travels as terminal streams.
  protocol::ShellSnapshot snapshot;
  snapshot.descriptor = std::move(listed.front());
  // Equal bounds mark an empty range: a shell that has sent 17 chunks reports 17 and 17. Both are
  // read from the snapshot's descriptor because the listed one has just been moved from.
  snapshot.first_output_seq = snapshot.descriptor.last_output_seq;
  snapshot.last_output_seq = snapshot.descriptor.last_output_seq;
  return snapshot;
}

// A shell that is already running keeps its size; cols and rows count only when a new one is
// created.
WorkspaceResult<protocol::ShellDescriptor> WorkspaceService::ensure_workspace_shell(std::uint16_t cols,
                                                                                    std::uint16_t rows) {
  auto snapshot = ensure_shell_snapshot(cols, rows);
  if (!snapshot.ok()) return fail(std::move(snapshot).error());
  return std::move(snapshot).value().descriptor;
}

Result<void, WorkspaceServiceError> WorkspaceService::close_workspace_shell() {
  // With no live shell there is nothing to close and the call succeeds. Should another thread
  // close the shell after its id was read, close() reports it as not found.
  if (const auto id = shells_.active_shell_id()) return shells_.close(*id);
  return {};
}

// Events are pushed only once the git operation has returned, so they report its outcome rather
// than live progress. A push at 1700000000000 ms gets the id "Push-1700000000000"; a clock before
// 1970 gives "Push-0".
protocol::WorkspaceResult WorkspaceService::git_remote(protocol::GitRemoteOperation kind) {
  // The events' id is the operation's own; the answer carries the mutation
  // result's id, which differs.
  const std::string operation_id =
      std::string(remote_display_name(kind)) + "-" + std::to_string(unix_millis(clocks_.system()).value_or(0));
  auto outcome = git_.remote_operation(kind);
  if (!outcome.ok()) {
    // The event reads the error before the next line moves it away; the success path likewise
    // reads the lines before it moves the result out.
    push_event(remote_failure_event(operation_id, kind, outcome.error()));
    return std::move(outcome).error().to_wire();
  }
  for (auto& event : remote_success_events(operation_id, outcome->lines)) push_event(std::move(event));
  return response<kGitMutation>(std::move(outcome).value().result);
}

// The branch is picked at compile time for each operation type. Branches use answer() where the
// service can fail and response() where the value is already in hand.
protocol::WorkspaceResult WorkspaceService::dispatch(protocol::WorkspaceRequest& operation) {
  return std::visit(
      [this](auto& args) -> protocol::WorkspaceResult {
        using A = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<A, op::Capabilities>) {
          return response<kCapabilities>(service_capabilities());
        } else if constexpr (std::is_same_v<A, op::Cancel>) {
          return response<kAck>(protocol::AckResponse{});
        } else if constexpr (std::is_same_v<A, op::ListDirectory>) {
          return answer<kDirectory>(files_.list(args.path, args.offset, args.limit));
        } else if constexpr (std::is_same_v<A, op::SearchFiles>) {
          return answer<kFileSearch>(files_.search(args.query, args.limit));
        } else if constexpr (std::is_same_v<A, op::ReadFile>) {
          return answer<kFile>(files_.read_with_limits(args.path, args.max_bytes, args.image_variant,
                                                       kWorkspacePreviewLimits));
        } else if constexpr (std::is_same_v<A, op::GitSummary>) {
          return answer<kGitSummary>(git_.summary());
        } else if constexpr (std::is_same_v<A, op::GitStatus>) {
          return answer<kGitStatus>(git_.status());
        } else if constexpr (std::is_same_v<A, op::GitDiff>) {
          return answer<kGitDiff>(git_.diff(args.target, args.cursor, args.max_bytes));
        } else if constexpr (std::is_same_v<A, op::GitHistory>) {
          return answer<kGitHistory>(git_.history(args.query, args.author, std::optional<std::string>(args.reference),
                                                  args.cursor, args.limit));
        } else if constexpr (std::is_same_v<A, op::GitCommitDetail>) {
          return answer<kGitCommitDetail>(git_.commit_detail(args.oid, args.cursor, args.max_bytes));
        } else if constexpr (std::is_same_v<A, op::GitListRefs>) {
          return answer<kGitRefs>(git_.list_refs());
        } else if constexpr (std::is_same_v<A, op::GitStage>) {
          return answer<kGitMutation>(git_.mutate_paths({"add"}, args.paths));
        } else if constexpr (std::is_same_v<A, op::GitUnstage>) {
          return answer<kGitMutation>(git_.unstage(args.paths));
        } else if constexpr (std::is_same_v<A, op::GitDiscard>) {
          return answer<kGitMutation>(git_.discard(args.paths));
        } else if constexpr (std::is_same_v<A, op::GitApplyPatch>) {
          return answer<kGitMutation>(git_.apply_patch(args.patch, args.cached, args.reverse));
        } else if constexpr (std::is_same_v<A, op::GitCheckout>) {
          // Emptiness is tested first because front() needs at least one character. A leading dash
          // is refused since git would read the reference as an option instead of a name.
          if (args.reference.empty() || args.reference.front() == '-')
            return error(WorkspaceErrorCode::invalid_request, "invalid ref", false);
          return answer<kGitMutation>(git_.mutate({"switch", args.reference}));
        } else if constexpr (std::is_same_v<A, op::GitRenameBranch>) {
          if (auto valid = git_.validate_branch_name(args.name); !valid.ok()) return std::move(valid).error().to_wire();
          // Given a single name, git branch -m renames the current branch.
          return answer<kGitMutation>(git_.mutate({"branch", "-m", args.name}));
        } else if constexpr (std::is_same_v<A, op::GitDeleteBranch>) {
          if (auto valid = git_.validate_branch_name(args.name); !valid.ok()) return std::move(valid).error().to_wire();
          // With -d git refuses to delete a branch that is not fully merged; -D deletes it
          // regardless.
          return answer<kGitMutation>(git_.mutate({"branch", args.force ? "-D" : "-d", args.name}));
        } else if constexpr (std::is_same_v<A, op::GitCreateTag>) {
          // Both words are checked because either could turn into an option: the name "-d" with
          // the target "v1" would delete the tag v1 instead of creating one.
          if (args.name.empty() || args.target.empty() || args.name.front() == '-' || args.target.front() == '-')
            return error(WorkspaceErrorCode::invalid_request, "invalid tag", false);
          return answer<kGitMutation>(git_.mutate({"tag", args.name, args.target}));
        } else if constexpr (std::is_same_v<A, op::GitCreateBranch>) {
          return answer<kGitMutation>(git_.create_branch(args.name, std::optional<std::string>(args.start_point)));
        } else if constexpr (std::is_same_v<A, op::GitCommit>) {
          auto committed = git_.commit(args.message, args.amend);
          // A failed commit returns here, so nothing is pushed after it.
          if (!committed.ok() || !args.push_after) return answer<kGitMutation>(std::move(committed));
          // The push after a commit reports no events; a failed push leaves
          // the commit made.
          auto pushed = git_.remote_operation(protocol::GitRemoteOperation::push);
          if (!pushed.ok()) return std::move(pushed).error().to_wire();
          // After a successful push the client receives the push's result in place of the
          // commit's.
          return response<kGitMutation>(std::move(pushed).value().result);
        } else if constexpr (std::is_same_v<A, op::GitRemote>) {
          // Not wrapped in answer(), because git_remote() also queues progress events and builds
          // the finished result itself.
          return git_remote(args.kind);
        } else if constexpr (std::is_same_v<A, op::GitCommitAction>) {
          return answer<kGitMutation>(git_.commit_action(args.kind, args.oid));
        } else if constexpr (std::is_same_v<A, op::GitReset>) {
          return answer<kGitMutation>(git_.reset(args.oid, args.mode));
        } else if constexpr (std::is_same_v<A, op::ShellInput> || std::is_same_v<A, op::ShellResize> ||
                             std::is_same_v<A, op::ShellSnapshot>) {
          return shell_sync_refused();
        } else if constexpr (std::is_same_v<A, op::ShellList>) {
          return response<kShellList>(shells_.list());
        } else if constexpr (std::is_same_v<A, op::ShellCreate>) {
          // A live shell is reused, so this answer may describe one that existed before the
          // request, at its own size.
          return answer<kShellCreated>(ensure_shell_snapshot(args.cols, args.rows));
        } else if constexpr (std::is_same_v<A, op::ShellClose>) {
          return acknowledge(shells_.close(args.shell_id));
        } else {
          // Adding an operation type to the request variant without a branch above stops the build
          // here, instead of treating it as a request to close all shells.
          static_assert(std::is_same_v<A, op::ShellCloseAll>, "every operation is dispatched");
          // Shells are closed one after another, each with its own wait for the hang-up grace, so
          // this request can block for several of them.
          return acknowledge(shells_.close_all());
        }
      },
      operation);
}

}  // namespace nimbolux::workspace
