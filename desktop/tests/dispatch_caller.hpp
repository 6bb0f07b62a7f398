// The window's commands called as the page calls them: through the
// dispatcher, one answer awaited.
//
//   Caller c;
//   auto answer = c.call("git_workspace_status", R"({"project":"/p"})");
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "nimbolux/desktop/dispatcher.hpp"

namespace nimbolux::desktop::testing {

struct NullSink : EventSink {
  void emit(std::string_view, const Json&) override {}
};

// Dispatches one call and waits for its one answer; nullopt when unknown.
struct Caller {
  Runtime runtime{RuntimeOptions{2, 4}};
  SaveGrants grants;
  SessionManager sessions{std::make_shared<NullSink>()};
  CommandServices services;
  Caller() {
    services.runtime = &runtime;
    services.sessions = &sessions;
    services.save_grants = &grants;
    services.url_opener = "true";
  }

  std::optional<CommandAnswer> call(std::string name, std::string_view args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandAnswer> answer;
    int answers = 0;
    const bool handled = dispatch_command(services, std::move(name), payload(args), [&](CommandAnswer a) {
      std::lock_guard lock(m);
      answer = std::move(a);
      ++answers;
      cv.notify_all();
    });
    if (!handled) return std::nullopt;
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers > 0; }));
    EXPECT_EQ(answers, 1);
    return answer;
  }
};

}  // namespace nimbolux::desktop::testing
