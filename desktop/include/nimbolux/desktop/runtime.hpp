// The desktop's asynchronous runtime: an Asio io_context run by a few worker
// threads for tasks, and a separate pool for their blocking work, so a git
// run that blocks for minutes never holds a task thread.
//
//   Runtime rt;
//   rt.spawn_command([args = std::move(args)] { return run(args); },   // blocking pool
//                    [responder](CommandAnswer a) { responder(a); });  // a task thread
//   CommandAnswer a = rt.run_command(op);                            // the same, waited for
#pragma once

#include <utility>  // before Asio: GCC 12 with Boost 1.74 needs std::exchange declared

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "nimbolux/desktop/command.hpp"

namespace nimbolux::desktop {

struct RuntimeOptions {
  std::size_t task_threads = 2;
  std::size_t blocking_threads = 8;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Waits for queued work to finish, then joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs fn as a task on a worker thread.
  template <class F>
  void spawn(F&& fn) {
    boost::asio::post(io_, std::forward<F>(fn));
  }

  // One front-end command as one task: op runs on the blocking pool, then
  // respond gets its answer on a task thread. An exception escaping op is a
  // broken invariant: it is recorded in the crash log ("panic at command
  // `name`") and answered as an error rather than lost.
  void spawn_command(std::function<CommandAnswer()> op, std::function<void(CommandAnswer)> respond,
                     std::string name = "task");
  // The same, with the calling thread waiting for the answer (tools, tests).
  CommandAnswer run_command(std::function<CommandAnswer()> op);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace nimbolux::desktop
