/*
 * Runs commands away from the caller's thread and returns their answers on the io_context. A
 * command goes through spawn to the blocking pool, runs there, and its answer is posted back to
 * io_, where the responder is called. The destructor relies on this path when it winds down the
 * two pools in order.
 */
#include "nimbolux/desktop/runtime.hpp"

#include <exception>
#include <future>

#include "nimbolux/desktop/startup.hpp"

namespace nimbolux::desktop {

Runtime::Runtime(RuntimeOptions options)
    : work_(boost::asio::make_work_guard(io_)), blocking_(options.blocking_threads ? options.blocking_threads : 1) {
  // A count of zero becomes one, because with no thread in io_.run() nothing posted to io_ would
  // run.
  std::size_t n = options.task_threads ? options.task_threads : 1;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  // Blocking work first: its completions are posted back to the io_context,
  // which keeps running until they are delivered.
  blocking_.join();
  work_.reset();
  for (auto& t : threads_) t.join();
}

void Runtime::spawn_command(std::function<CommandAnswer()> op, std::function<void(CommandAnswer)> respond,
                            std::string name) {
  spawn([this, op = std::move(op), respond = std::move(respond), name = std::move(name)]() mutable {
    boost::asio::post(blocking_, [this, op = std::move(op), respond = std::move(respond), name = std::move(name)]() mutable {
      CommandAnswer answer;
      try {
        answer = op();
      } catch (...) {
        const std::string text = exception_text(std::current_exception());
        write_crash_record("command `" + name + "`", text);
        try {
          // Rethrows the exception still being handled so that its type picks the answer: what()
          // for a std::exception, a fixed text otherwise.
          throw;
        } catch (const std::exception& e) {
          answer = CommandAnswer::reject(e.what());
        } catch (...) {
          answer = CommandAnswer::reject("command failed");
        }
      }
      boost::asio::post(io_, [respond = std::move(respond), answer = std::move(answer)]() mutable {
        respond(std::move(answer));
      });
    });
  });
}

// Blocks until the responder has run on an io_ thread, so calling it from the only such thread
// would wait forever.
CommandAnswer Runtime::run_command(std::function<CommandAnswer()> op) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  spawn_command(std::move(op), [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
  return future.get();
}

}  // namespace nimbolux::desktop
